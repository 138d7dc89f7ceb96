#include "pagedata/loaders.hpp"

#include "base/log.hpp"
#include "pagedata/catalogue_grouping.hpp"
#include "pagedata/records.hpp"
#include "pagedata/row_reading.hpp"
#include "pagedata/schedule.hpp"
#include "pagedata/statements.hpp"
#include "tmpl/value.hpp"

namespace zarvo::pagedata {

using pages::PageData;

std::optional<PageData> loadProvinces(db::Database& db) {
  base::logLine("Fetching provinces for branches page...");
  std::vector<Province> provinces;
  auto read = forEachRow(db, sql::kProvinces, {}, [&](const db::Rows& rows) {
    RowReader row(rows);
    Province p{row.requiredText(0), row.requiredText(1)};
    if (row.ok()) provinces.push_back(std::move(p));
  });
  if (!read) {
    base::logf("❌ Error querying provinces: {}", read.error().message);
    return std::nullopt;
  }
  base::logf("✅ Found {} provinces for branches page", provinces.size());
  return PageData{{"Provinces", tmpl::toValue(provinces)}};
}

namespace {

// The nine columns of the promotion list, into a Promotion; nullopt when unreadable.
std::optional<Promotion> readPromotionRow(const db::Rows& rows) {
  RowReader row(rows);
  Promotion p;
  p.PN_ID = row.int32(0);
  p.PN_NAME = row.text(1);
  p.PN_IMG_1 = row.text(2);
  auto date = row.dateTime(3);
  auto time = row.dateTime(4);
  p.PN_STATUS = row.text(5);
  p.PN_STATUSCLOSE = row.text(6);
  p.US_NAME = row.text(7);
  p.FNAME = row.text(8);
  if (!row.ok()) return std::nullopt;
  p.PN_DATE = thaiDateText(date);
  p.PN_TIME = thaiTimeText(time);
  return p;
}

// The 25 columns of the news list, into a Promotion; nullopt when unreadable.
std::optional<Promotion> readNewsRow(const db::Rows& rows) {
  RowReader row(rows);
  Promotion p;
  p.PN_ID = row.int32(0);
  p.PN_NAME = row.text(1);
  p.PN_DETAIL = row.text(2);
  p.PN_IMG_1 = row.text(3);
  auto date = row.dateTime(4);
  auto time = row.dateTime(5);
  p.PN_ALLDETAIL_1 = row.text(6);
  p.PN_STATUS = row.text(7);
  p.PN_TYPE = row.text(8);
  p.PN_IMG_2 = row.text(9);
  p.PN_IMG_3 = row.text(10);
  p.PN_IMG_4 = row.text(11);
  p.PN_ALLDETAIL_2 = row.text(12);
  p.PN_ALLDETAIL_3 = row.text(13);
  p.PN_ALLDETAIL_4 = row.text(14);
  p.PN_STATUSCLOSE = row.text(15);
  p.US_NAME = row.text(16);
  row.text(17);  // T3.PNS_STATUS: read, not kept
  p.PNS_STATUSNAME = row.text(18);
  row.text(19);  // T4.PNT_TYPE: read, not kept
  p.PNT_TYPENAME = row.text(20);
  p.FNAME = row.text(21);
  p.US_NAMEEDIT = row.text(22);
  p.PN_DATEEDIT = row.text(23);
  p.PN_TIMEEDIT = row.text(24);
  if (!row.ok()) return std::nullopt;
  p.PN_DATE = thaiDateText(date);
  p.PN_TIME = thaiTimeText(time);
  return p;
}

// Reads every row of a statement with `read`, leaving out the rows it cannot read.
// Fails when the statement cannot be run.
template <class Read>
auto readAll(db::Database& db, std::string_view statement, Read read)
    -> base::Result<std::vector<typename std::invoke_result_t<Read, const db::Rows&>::value_type>> {
  std::vector<typename std::invoke_result_t<Read, const db::Rows&>::value_type> out;
  auto ran = forEachRow(db, statement, {}, [&](const db::Rows& rows) {
    if (auto record = read(rows)) out.push_back(std::move(*record));
  });
  if (!ran) return std::unexpected(ran.error());
  return out;
}

template <class Code>
std::optional<Code> readCodeRow(const db::Rows& rows) {
  RowReader row(rows);
  Code c{row.requiredText(0), row.requiredText(1)};
  if (!row.ok()) return std::nullopt;
  return c;
}

}  // namespace

std::optional<PageData> loadPromotionList(db::Database& db) {
  base::logLine("Fetching promotions for main_promotion page...");
  auto promotions = readAll(db, sql::kPromotionList, readPromotionRow);
  if (!promotions) {
    base::logf("❌ Error querying promotions: {}", promotions.error().message);
    return std::nullopt;
  }
  base::logf("✅ Found {} promotions", promotions->size());
  // Each row's state, dates and description by its id, for the list and its edit dialog.
  auto schedules = loadSchedules(db, true);
  return PageData{{"Promotions", tmpl::toValue(*promotions)},
                  {"Schedules", tmpl::toValue(schedules.value_or(std::map<std::string, ItemSchedule>{}))}};
}

std::optional<PageData> loadNewsAdmin(db::Database& db) {
  base::logLine("Fetching news data for main_news page...");
  // Each read stands alone: one that cannot run leaves its list empty, silently.
  auto groups = readAll(db, sql::kNewsStatusCodes, readCodeRow<NewsGroup>);
  auto types = readAll(db, sql::kNewsTypeCodes, readCodeRow<NewsType>);
  auto news = readAll(db, sql::kNewsList, readNewsRow);
  return PageData{
      {"NewsGroups", tmpl::toValue(groups.value_or(std::vector<NewsGroup>{}))},
      {"NewsTypes", tmpl::toValue(types.value_or(std::vector<NewsType>{}))},
      {"Promotions", tmpl::toValue(news.value_or(std::vector<Promotion>{}))},
      // Lets the page tell a news list that could not be read from one that is empty,
      // so staff do not take an outage for "no news yet".
      {"NewsLoadFailed", tmpl::Value(!news.has_value())},
      {"Schedules", tmpl::toValue(loadSchedules(db, false).value_or(std::map<std::string, ItemSchedule>{}))},
  };
}

std::optional<PageData> loadMotorcycleCatalogue(db::Database& db) {
  ReusedPageData none;
  return loadMotorcycleCatalogue(db, none);
}

std::optional<PageData> loadMotorcycleCatalogue(db::Database& db, ReusedPageData& reused) {
  base::logLine("Fetching motorcycle fuel data...");
  // Taken before the read: a commit while it runs moves the stamp past what is kept.
  const std::optional<std::uint64_t> stamp = db.dataStamp();
  if (stamp) {
    if (auto kept = reused.find(*stamp)) {
      base::logf("✅ Found {} motorcycle fuel records", kept->rows);
      return std::move(kept->data);
    }
  }
  bool complete = true;  // every row read and the brand list with them: worth keeping
  std::vector<MotorcycleFuel> motorcycles;
  auto read = forEachRow(db, sql::kCatalogue, {}, [&](const db::Rows& rows) {
    RowReader row(rows);
    MotorcycleFuel m;
    row.text(0);  // d.PRODUCT_TECHNAME: not kept
    m.Count = row.int32(1);
    row.int32(2);  // the summed PRODUCT_NUM: read, not used
    m.BrandNo = row.text(3);
    m.BrandName = row.text(4);
    row.text(5);  // a.SERIE_NO
    row.text(6);  // a.FML_NO
    m.ModelFName = row.text(7);
    m.ProductTechName = row.text(8);
    m.ModelName = row.text(9);
    m.Price = row.number(10);
    if (!row.ok()) {
      base::logf("❌ Scan error: {}", row.error().message);
      complete = false;
      return;
    }
    motorcycles.push_back(std::move(m));
  });
  if (!read) {
    base::logf("❌ Error querying motorcycle fuel: {}", read.error().message);
    return std::nullopt;
  }
  base::logf("✅ Found {} motorcycle fuel records", motorcycles.size());

  auto brands = readAll(db, sql::kBrandList, [](const db::Rows& r) -> std::optional<std::string> {
    RowReader row(r);
    row.text(0);
    std::string name = row.text(1);
    if (!row.ok()) return std::nullopt;
    return name;
  });
  if (!brands) complete = false;
  std::vector<std::string> brandNames = brands.value_or(std::vector<std::string>{});
  const std::size_t rows = motorcycles.size();
  PageData data = cataloguePageData(std::move(motorcycles), std::move(brandNames));
  if (stamp && complete) reused.keep(*stamp, {data, rows});
  return data;
}

PageData cataloguePageData(std::vector<MotorcycleFuel> motorcycles, std::vector<std::string> brandNames) {
  const CatalogueLayout layout = layoutCatalogue(motorcycles, brandNames);

  // Each row becomes one template record, shared by "Motorcycles" and its family.
  tmpl::Value::List rows;
  rows.reserve(motorcycles.size());
  for (auto& m : motorcycles) rows.push_back(tmpl::toValue(std::move(m)));

  const auto& familyFields = tmpl::detail::fieldNames<FamilyGroup>();
  std::vector<tmpl::Value> families;
  families.reserve(layout.families.size());
  for (const auto& family : layout.families) {
    tmpl::Value::List members;
    members.reserve(family.rows.size());
    for (std::size_t r : family.rows) members.push_back(rows[r]);
    families.emplace_back(tmpl::Record(
        familyFields, {tmpl::Value(family.name), tmpl::Value(family.totalCount), tmpl::Value(std::move(members))}));
  }

  const auto& brandFields = tmpl::detail::fieldNames<BrandGroup>();
  tmpl::Value::List groups;
  groups.reserve(layout.brands.size());
  for (const auto& brand : layout.brands) {
    tmpl::Value::List ofBrand;
    ofBrand.reserve(brand.families.size());
    for (std::size_t f : brand.families) ofBrand.push_back(families[f]);
    groups.emplace_back(tmpl::Record(brandFields, {tmpl::Value(brand.name), tmpl::Value(std::move(ofBrand))}));
  }

  return PageData{
      {"Motorcycles", tmpl::Value(std::move(rows))},
      {"BrandGroups", tmpl::Value(std::move(groups))},
      {"Brands", tmpl::toValue(std::move(brandNames))},
  };
}

}  // namespace zarvo::pagedata
