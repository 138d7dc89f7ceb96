#pragma once
// The public model pages: "/models/" lists the brands and the model families that have
// products, and "/models/<brand>/<family>" lists a family's models with their prices
// and whether a branch has them in stock. Both are built from the page data of the
// back office's catalogue loader (loadMotorcycleCatalogue): the same rows under the
// same reading rules, regrouped for visitors. Stock counts stay in the back office:
// visitors see only "in stock" or "ask a branch".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "pages/item_page.hpp"
#include "pages/page_data.hpp"

namespace zarvo::pagedata {

inline constexpr std::string_view kModelPagePrefix = "/models/";

// One model as visitors see it. `PriceText` is "45,900 บาท" (two decimals only when the
// price has satang); `InStock` is whether the stock count is positive, and
// `Availability` says so in Thai.
struct PublicModel {
  std::string Name, TechName, PriceText, PriceValue;
  bool HasPrice = false;
  bool InStock = false;
  std::string Availability;
};
BOOST_DESCRIBE_STRUCT(PublicModel, (), (Name, TechName, PriceText, PriceValue, HasPrice, InStock, Availability))

// One family of one brand: its page's URL path, its models, and the lowest price among them.
struct PublicFamily {
  std::string Name, BrandName, Path, FromPriceText;
  std::int64_t ModelCount = 0;
  bool InStock = false;  // some model of the family is in stock
  std::vector<PublicModel> Models;
  // The URL path as the router hands it over (percent-decoded), to find the family by.
  std::string decodedPath;
};
BOOST_DESCRIBE_STRUCT(PublicFamily, (), (Name, BrandName, Path, FromPriceText, ModelCount, InStock, Models))

struct PublicBrand {
  std::string Name;
  std::vector<PublicFamily> Families;
};
BOOST_DESCRIBE_STRUCT(PublicBrand, (), (Name, Families))

// "45,900 บาท" for 45900, "39,900.50 บาท" for 39900.5 (Thai grouping of formatNumber).
std::string priceText(double price);

// The shown name of a family: its name, or "รุ่นอื่น ๆ" for the products without one.
std::string familyTitle(std::string_view family);

// The URL path of a family's page: "/models/" + brand + "/" + family, each element
// percent-encoded; a family without a name is written "-".
std::string familyPath(std::string_view brand, std::string_view family);

// The brands of the catalogue's page data ("BrandGroups") with their families, in the
// catalogue's order; a brand listed twice appears once. Empty when the page data has none.
std::vector<PublicBrand> publicBrands(const pages::PageData& catalogue);

// The URL paths of every model page ("/models/" first) for the site map; empty when the
// catalogue cannot be read.
std::vector<pages::SitemapEntry> modelSitemapEntries(db::Database& db);

// The handler of the "/models/" subtree: the list at the prefix, a family's page below it,
// the "not found" page for anything else, and 503 with the Thai notice when the catalogue
// cannot be read.
void handleModelPages(http::Request& r, http::ResponseWriter& w, db::Database& db, const pages::SiteAddress& address);

}  // namespace zarvo::pagedata
