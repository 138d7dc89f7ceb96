#pragma once
// The page-data loaders: each reads what one page shows before it is rendered. A
// loader gives no page data when its main query cannot be run; the page then renders
// with the common values alone.
#include <optional>
#include <string>
#include <vector>

#include "pagedata/records.hpp"
#include "pagedata/reused_page_data.hpp"

#include "db/database.hpp"
#include "pages/page_data.hpp"

namespace zarvo::pagedata {

// "branches": the provinces of the branch directory ("Provinces").
std::optional<pages::PageData> loadProvinces(db::Database& db);

// "backend_setting/main_promotion": the promotions, newest first ("Promotions").
std::optional<pages::PageData> loadPromotionList(db::Database& db);

// "backend_setting/main_news": status codes, type codes and news rows ("NewsGroups",
// "NewsTypes", "Promotions"). Never fails as a whole: a read that cannot run leaves
// its list empty.
std::optional<pages::PageData> loadNewsAdmin(db::Database& db);

// "backend_setting/main_motorcycle_fuel": the catalogue rows, grouped by brand and
// family, and the brand list ("Motorcycles", "BrandGroups", "Brands").
std::optional<pages::PageData> loadMotorcycleCatalogue(db::Database& db);
// The same, giving the page data kept in `reused` while the database is unchanged (its
// log lines as a read would write them) and keeping a complete read there.
std::optional<pages::PageData> loadMotorcycleCatalogue(db::Database& db, ReusedPageData& reused);

// The catalogue's page data from its rows and brand list: "Motorcycles" (the rows in
// order), "BrandGroups" (grouped as groupCatalogue does) and "Brands". Each row is one
// template record that both lists share.
pages::PageData cataloguePageData(std::vector<MotorcycleFuel> motorcycles, std::vector<std::string> brandNames);

}  // namespace zarvo::pagedata
