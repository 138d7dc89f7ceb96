#include "pagedata/public_loaders.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include <system_error>

#include "base/log.hpp"
#include "pagedata/row_reading.hpp"
#include "tmpl/value.hpp"

namespace zarvo::pagedata {

using pages::PageData;

namespace sql {

// Promotions switched open; @p1 the promotion status code, @p2 the open code.
inline constexpr std::string_view kOpenPromotions =
    "SELECT T1.PN_ID, T1.PN_NAME, T1.PN_IMG_1, T1.PN_DATE "
    "FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS AS T1 "
    "WHERE T1.PN_STATUS = @p1 AND T1.PN_STATUSCLOSE = @p2 "
    "ORDER BY T1.PN_ID DESC";

// News items switched open; @p1 to @p3 the news status codes, @p4 the open code.
inline constexpr std::string_view kOpenNews =
    "SELECT T1.PN_ID, T1.PN_NAME, T1.PN_DETAIL, T1.PN_DATE, T3.PNS_STATUSNAME, "
    "T1.PN_IMG_1, T1.PN_IMG_2, T1.PN_IMG_3, T1.PN_IMG_4, "
    "T1.PN_ALLDETAIL_1, T1.PN_ALLDETAIL_2, T1.PN_ALLDETAIL_3, T1.PN_ALLDETAIL_4 "
    "FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS AS T1 "
    "LEFT JOIN CONFIG.dbo.NEWQZT_PN_STATUS AS T3 ON T1.PN_STATUS = T3.PNS_STATUS "
    "WHERE T1.PN_STATUS IN (@p1, @p2, @p3) AND T1.PN_STATUSCLOSE = @p4 "
    "ORDER BY T1.PN_ID DESC";

}  // namespace sql

namespace {

constexpr std::string_view kPromotionStatus = "P";
constexpr std::string_view kNewsStatuses[] = {"PN", "S", "ON"};
constexpr std::string_view kOpen = "O";

// Where the uploads lie, relative to the working directory the pages are rendered in.
const std::filesystem::path kImagesDir = "images";

bool isBareFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) ==
                                                               std::string_view::npos;
}

std::string isoDate(const std::optional<db::DateTime>& value) {
  if (!value || value->year <= 1) return {};
  return fmt::format("{:04}-{:02}-{:02}", value->year, value->month, value->day);
}

}  // namespace

PublicPicture publicPicture(const std::filesystem::path& imagesDir, std::string_view folder, std::string_view name) {
  PublicPicture placeholder{std::string(kPlaceholderPicture), true};
  if (!isBareFileName(name)) return placeholder;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(imagesDir / folder / name, ec)) return placeholder;
  return {fmt::format("/images/{}/{}", folder, boost::urls::encode(name, boost::urls::unreserved_chars)), false};
}

std::optional<PageData> loadOpenPromotions(db::Database& db) {
  base::logLine("Fetching open promotions for home page...");
  std::vector<PublicPromotion> promotions;
  auto read = forEachRow(db, sql::kOpenPromotions, {std::string(kPromotionStatus), std::string(kOpen)},
                         [&](const db::Rows& rows) {
                           RowReader row(rows);
                           PublicPromotion p;
                           p.PN_ID = row.int32(0);
                           p.PN_NAME = row.text(1);
                           std::string image = row.text(2);
                           auto date = row.dateTime(3);
                           if (!row.ok()) return;  // an unreadable row is left out
                           p.Picture = publicPicture(kImagesDir, "promotions", image);
                           p.PN_DATE = thaiDateText(date);
                           p.DateISO = isoDate(date);
                           promotions.push_back(std::move(p));
                         });
  if (!read) {
    base::logf("❌ Error querying open promotions: {}", read.error().message);
    return std::nullopt;
  }
  base::logf("✅ Found {} open promotions", promotions.size());
  return PageData{{"Promotions", tmpl::toValue(promotions)}};
}

std::optional<PageData> loadOpenNews(db::Database& db) {
  base::logLine("Fetching open news for news page...");
  std::vector<PublicNews> news;
  db::Params params;
  for (auto code : kNewsStatuses) params.emplace_back(std::string(code));
  params.emplace_back(std::string(kOpen));
  auto read = forEachRow(db, sql::kOpenNews, params, [&](const db::Rows& rows) {
    RowReader row(rows);
    PublicNews n;
    n.PN_ID = row.int32(0);
    n.PN_NAME = row.text(1);
    n.PN_DETAIL = row.text(2);
    auto date = row.dateTime(3);
    n.PNS_STATUSNAME = row.text(4);
    std::string images[4], paragraphs[4];
    for (int i = 0; i < 4; ++i) images[i] = row.text(5 + i);
    for (int i = 0; i < 4; ++i) paragraphs[i] = row.text(9 + i);
    if (!row.ok()) return;  // an unreadable row is left out
    for (const auto& image : images)
      if (!image.empty()) n.Pictures.push_back(publicPicture(kImagesDir, "news", image));
    for (auto& paragraph : paragraphs)
      if (!paragraph.empty()) n.Paragraphs.push_back(std::move(paragraph));
    n.PN_DATE = thaiDateText(date);
    n.DateISO = isoDate(date);
    news.push_back(std::move(n));
  });
  if (!read) {
    base::logf("❌ Error querying open news: {}", read.error().message);
    return std::nullopt;
  }
  base::logf("✅ Found {} open news items", news.size());
  return PageData{{"News", tmpl::toValue(news)}};
}

}  // namespace zarvo::pagedata
