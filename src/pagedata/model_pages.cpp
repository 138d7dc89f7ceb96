/*
 * Turns the catalogue's page data into public model pages: an index of brands and families, one
 * page per family, and their sitemap entries. publicBrands reads the template records through
 * small field helpers and builds typed brands, families and models, which the handler and the
 * sitemap both use. Links carry the percent-encoded Path, while requests are matched against
 * decodedPath, so both must be built from the same names.
 */
#include "pagedata/model_pages.hpp"

#include <fmt/format.h>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <cmath>
#include <unordered_set>

#include "base/percent.hpp"
#include "pagedata/loaders.hpp"
#include "pages/render.hpp"
#include "pages/thai_format.hpp"
#include "tmpl/value.hpp"

namespace zarvo::pagedata {

namespace {

constexpr std::string_view kInStock = "มีสินค้า";
constexpr std::string_view kAskBranch = "สอบถามสาขา";

// Null when v is not a record, which lets the helpers below fall back to empty text, no list or 0
// instead of failing.
const tmpl::Value* field(const tmpl::Value& v, std::string_view name) {
  if (v.kind() != tmpl::Kind::Record) return nullptr;
  return v.asRecord().find(name);
}

std::string textField(const tmpl::Value& v, std::string_view name) {
  const tmpl::Value* f = field(v, name);
  return f && f->kind() == tmpl::Kind::String ? f->asString() : std::string();
}

// The pointer leads into v itself, so it is good only while the page data is alive and unchanged.
const tmpl::Value::List* listField(const tmpl::Value& v, std::string_view name) {
  const tmpl::Value* f = field(v, name);
  return f && f->kind() == tmpl::Kind::List ? &f->asList() : nullptr;
}

// Takes both number kinds, since a record may hold a whole number, such as a count, or a fraction,
// such as a price.
double numberField(const tmpl::Value& v, std::string_view name) {
  const tmpl::Value* f = field(v, name);
  if (!f) return 0;
  if (f->kind() == tmpl::Kind::Double) return f->asDouble();
  if (f->kind() == tmpl::Kind::Int) return static_cast<double>(f->asInt());
  return 0;
}

PublicModel publicModel(const tmpl::Value& row) {
  PublicModel m;
  m.Name = textField(row, "ModelName");
  m.TechName = textField(row, "ProductTechName");
  double price = numberField(row, "Price");
  // A missing price reads as 0, so it is treated like a negative, infinite or NaN one: the row
  // asks the visitor to enquire, and PriceValue is not filled.
  m.HasPrice = std::isfinite(price) && price > 0;
  if (m.HasPrice) {
    m.PriceText = priceText(price);
    m.PriceValue = fmt::format("{:.2f}", price);
  } else {
    m.PriceText = "สอบถามราคา";
  }
  m.InStock = numberField(row, "Count") > 0;
  m.Availability = std::string(m.InStock ? kInStock : kAskBranch);
  return m;
}

// Builds the family with its models, and sums them up on the way: it is in stock as soon as one
// model is, and its starting price is the lowest usable one.
PublicFamily publicFamily(std::string_view brand, const tmpl::Value& group) {
  PublicFamily f;
  std::string name = textField(group, "FamilyName");
  f.Name = familyTitle(name);
  f.BrandName = std::string(brand);
  f.Path = familyPath(brand, name);
  // The same path as familyPath gives, before encoding, with the same "-" for a family without a
  // name. Brand "A B" with no family name gives "A B/-" here and "A%20B/-" in Path, each after the
  // prefix. The request is compared with this form, so a change to one must be made to the other.
  f.decodedPath = std::string(kModelPagePrefix) + std::string(brand) + "/" + (name.empty() ? "-" : name);
  double lowest = 0;
  if (const auto* rows = listField(group, "Motorcycles")) {
    for (const tmpl::Value& row : *rows) {
      PublicModel m = publicModel(row);
      double price = numberField(row, "Price");
      // Here 0 means no price found yet. Prices 52000, 0 and 45900 set lowest to 52000, skip the
      // second and end at 45900.
      if (m.HasPrice && (lowest == 0 || price < lowest)) lowest = price;
      f.InStock = f.InStock || m.InStock;
      f.Models.push_back(std::move(m));
    }
  }
  f.ModelCount = static_cast<std::int64_t>(f.Models.size());
  if (lowest > 0) f.FromPriceText = priceText(lowest);
  return f;
}

}  // namespace

std::string priceText(double price) {
  std::string text = pages::formatNumber(price);
  // Only an ending of ".00" is cut, so other decimals stay in the text.
  if (text.ends_with(".00")) text.resize(text.size() - 3);
  return text + " บาท";
}

std::string familyTitle(std::string_view family) {
  return family.empty() ? std::string("รุ่นอื่น ๆ") : std::string(family);
}

// Each name is encoded on its own, so a slash inside a name becomes %2F and cannot be taken for
// the separator between brand and family.
std::string familyPath(std::string_view brand, std::string_view family) {
  return std::string(kModelPagePrefix) + base::encodePercent(brand, boost::urls::unreserved_chars) + "/" +
         (family.empty() ? std::string("-") : base::encodePercent(family, boost::urls::unreserved_chars));
}

std::vector<PublicBrand> publicBrands(const pages::PageData& catalogue) {
  std::vector<PublicBrand> out;
  auto groups = catalogue.find("BrandGroups");
  // A missing list, or a value of another kind, gives no brands instead of an error.
  if (groups == catalogue.end() || groups->second.kind() != tmpl::Kind::List) return out;
  std::unordered_set<std::string> seen;
  for (const tmpl::Value& group : groups->second.asList()) {
    std::string name = textField(group, "BrandName");
    if (!seen.insert(name).second) continue;  // a name listed twice holds the same families
    PublicBrand brand{name, {}};
    if (const auto* families = listField(group, "Families"))
      for (const tmpl::Value& family : *families) brand.Families.push_back(publicFamily(name, family));
    if (!brand.Families.empty()) out.push_back(std::move(brand));
  }
  return out;
}

std::vector<pages::SitemapEntry> modelSitemapEntries(db::Database& db) {
  auto catalogue = loadMotorcycleCatalogue(db);
  // When the catalogue cannot be read, even the index page is left out of the entries.
  if (!catalogue) return {};
  std::vector<pages::SitemapEntry> entries{{std::string(kModelPagePrefix), {}}};
  for (const PublicBrand& b : publicBrands(*catalogue))
    for (const PublicFamily& f : b.Families) entries.push_back({f.Path, {}});
  return entries;
}

void handleModelPages(http::Request& r, http::ResponseWriter& w, db::Database& db, const pages::SiteAddress& address) {
  std::string_view path = r.path;
  if (!path.starts_with(kModelPagePrefix)) {
    pages::renderNotFound(r, w);
    return;
  }
  auto catalogue = loadMotorcycleCatalogue(db);
  if (!catalogue) {
    pages::renderNotFound(r, w, true);
    return;
  }
  // Must outlive the family pointer taken further down, which points into this vector.
  std::vector<PublicBrand> brands = publicBrands(*catalogue);
  std::string origin = pages::siteOrigin(r, address);
  pages::PageData data{{"SiteOrigin", tmpl::Value(origin)}, {"Section", tmpl::Value("models")}};

  if (path == kModelPagePrefix) {
    data.insert_or_assign("PageURL", tmpl::Value(origin + std::string(kModelPagePrefix)));
    data.insert_or_assign("ShareTitle", tmpl::Value("รุ่นรถจักรยานยนต์และราคา | ซาร์โว มอเตอร์"));
    data.insert_or_assign("ShareDescription",
                          tmpl::Value("รุ่นรถจักรยานยนต์ทุกแบรนด์ที่ซาร์โว มอเตอร์จำหน่าย พร้อมราคาและสาขาที่มีสินค้า"));
    // Moving brands away is fine only because this branch returns before the family lookup, which
    // needs them.
    data.insert_or_assign("ModelBrands", tmpl::toValue(std::move(brands)));
    pages::renderPage(r, w, "models/index", std::move(data));
    return;
  }
  const PublicFamily* family = nullptr;
  for (const PublicBrand& b : brands)
    for (const PublicFamily& f : b.Families)
      if (!family && f.decodedPath == path) family = &f;
  if (!family) {
    pages::renderNotFound(r, w);
    return;
  }
  // Uses the encoded Path rather than the request's own path, so the page states the same address
  // as the sitemap.
  std::string url = origin + family->Path;
  data.insert_or_assign("PageURL", tmpl::Value(url));
  data.insert_or_assign("ShareTitle", tmpl::Value(family->BrandName + " " + family->Name + " ราคาและรุ่นย่อย"));
  std::string description = fmt::format("{} {} {} รุ่น", family->BrandName, family->Name, family->ModelCount);
  // The starting price is empty when no model has a usable price, and the phrase is then left out
  // of the description.
  if (!family->FromPriceText.empty()) description += " ราคาเริ่มต้น " + family->FromPriceText;
  description += " ที่ซาร์โว มอเตอร์";
  data.insert_or_assign("ShareDescription", tmpl::Value(description));
  data.insert_or_assign("Family", tmpl::toValue(*family));
  pages::renderPage(r, w, "models/family", std::move(data));
}

}  // namespace zarvo::pagedata
