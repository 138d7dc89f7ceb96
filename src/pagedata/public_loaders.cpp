#include "pagedata/public_loaders.hpp"

#include <fmt/format.h>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>

#include "base/log.hpp"
#include "images/images.hpp"
#include "pagedata/row_reading.hpp"
#include "pagedata/schedule.hpp"
#include "tmpl/value.hpp"

namespace zarvo::pagedata {

using pages::ItemLoad;
using pages::PageData;

namespace sql {

// Every statement comes in two forms: [0] for a content table without PN_DATE_END (read
// as no end), [1] with it. The dates and the open code are looked at by the loaders.
#define ZARVO_PROMOTION_COLUMNS(END)                                                            \
  "SELECT T1.PN_ID, T1.PN_NAME, T1.PN_IMG_1, T1.PN_DATE, T1.PN_DETAIL, T1.PN_STATUSCLOSE, " END \
  " FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS AS T1 "

// Promotions switched open; @p1 the promotion status code, @p2 the open code.
#define ZARVO_OPEN_PROMOTIONS(END) \
  ZARVO_PROMOTION_COLUMNS(END) "WHERE T1.PN_STATUS = @p1 AND T1.PN_STATUSCLOSE = @p2 ORDER BY T1.PN_ID DESC"
inline constexpr std::string_view kOpenPromotions[] = {ZARVO_OPEN_PROMOTIONS("NULL"),
                                                       ZARVO_OPEN_PROMOTIONS("T1.PN_DATE_END")};

// One promotion, open or not; @p1 its id, @p2 the promotion status code.
#define ZARVO_PROMOTION(END) ZARVO_PROMOTION_COLUMNS(END) "WHERE T1.PN_ID = @p1 AND T1.PN_STATUS = @p2"
inline constexpr std::string_view kPromotion[] = {ZARVO_PROMOTION("NULL"), ZARVO_PROMOTION("T1.PN_DATE_END")};

#define ZARVO_NEWS_COLUMNS(END)                                                  \
  "SELECT T1.PN_ID, T1.PN_NAME, T1.PN_DETAIL, T1.PN_DATE, T3.PNS_STATUSNAME, "   \
  "T1.PN_IMG_1, T1.PN_IMG_2, T1.PN_IMG_3, T1.PN_IMG_4, "                         \
  "T1.PN_ALLDETAIL_1, T1.PN_ALLDETAIL_2, T1.PN_ALLDETAIL_3, T1.PN_ALLDETAIL_4, " \
  "T1.PN_STATUSCLOSE, " END                                                      \
  " "                                                                            \
  "FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS AS T1 "                                 \
  "LEFT JOIN CONFIG.dbo.NEWQZT_PN_STATUS AS T3 ON T1.PN_STATUS = T3.PNS_STATUS "

// News items switched open; @p1 to @p3 the news status codes, @p4 the open code.
#define ZARVO_OPEN_NEWS(END) \
  ZARVO_NEWS_COLUMNS(END) "WHERE T1.PN_STATUS IN (@p1, @p2, @p3) AND T1.PN_STATUSCLOSE = @p4 ORDER BY T1.PN_ID DESC"
inline constexpr std::string_view kOpenNews[] = {ZARVO_OPEN_NEWS("NULL"), ZARVO_OPEN_NEWS("T1.PN_DATE_END")};

// One news item, open or not; @p1 its id, @p2 to @p4 the news status codes.
#define ZARVO_NEWS_ITEM(END) ZARVO_NEWS_COLUMNS(END) "WHERE T1.PN_ID = @p1 AND T1.PN_STATUS IN (@p2, @p3, @p4)"
inline constexpr std::string_view kNewsItem[] = {ZARVO_NEWS_ITEM("NULL"), ZARVO_NEWS_ITEM("T1.PN_DATE_END")};

// Every open item: @p1 the promotion code, @p2 to @p4 the news codes, @p5 the open code.
#define ZARVO_OPEN_ITEMS(END)                                               \
  "SELECT T1.PN_ID, T1.PN_STATUS, T1.PN_DATE, " END                         \
  " "                                                                       \
  "FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS AS T1 "                            \
  "WHERE T1.PN_STATUS IN (@p1, @p2, @p3, @p4) AND T1.PN_STATUSCLOSE = @p5 " \
  "ORDER BY T1.PN_ID DESC"
inline constexpr std::string_view kOpenItems[] = {ZARVO_OPEN_ITEMS("NULL"), ZARVO_OPEN_ITEMS("T1.PN_DATE_END")};

#undef ZARVO_PROMOTION_COLUMNS
#undef ZARVO_OPEN_PROMOTIONS
#undef ZARVO_PROMOTION
#undef ZARVO_NEWS_COLUMNS
#undef ZARVO_OPEN_NEWS
#undef ZARVO_NEWS_ITEM
#undef ZARVO_OPEN_ITEMS

// The form of a statement for the content table as it is.
std::string_view pick(const std::string_view (&forms)[2]) { return forms[dateEndColumn() ? 1 : 0]; }

}  // namespace sql

namespace {

constexpr std::string_view kPromotionStatus = "P";
constexpr std::string_view kNewsStatuses[] = {"PN", "S", "ON"};
constexpr std::string_view kOpen = "O";
// The copy an <img> falls back on when the browser picks none of the srcset: the widest
// one up to this width.
constexpr int kFallbackWidth = 640;
// The width of the copy share previews use.
constexpr int kShareWidth = 1200;

// The widths of a card's picture frame and of a news thumbnail's, by viewport width
// (the site's grid: container widths of 540/720/960/1140/1320 px, cards in one, two or
// three columns, gutters of 24 px).
constexpr SizesEntry kCardSlots[] = {
    {1400, 416, {}}, {1200, 356, {}}, {992, 296, {}}, {768, 336, {}}, {576, 246, {}}, {0, 0, "(100vw - 24px)"},
};
constexpr SizesEntry kThumbSlots[] = {{992, 160, {}}, {0, 0, "30vw"}};

// Where the uploads lie, relative to the working directory the pages are rendered in.
const std::filesystem::path kImagesDir = "images";

bool isBareFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A picture file of a format the sized copies are made from (a drawing such as the
// demo's SVG pictures is shown as it is).
bool isPhoto(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char head[16] = {};
  in.read(head, sizeof head);
  return images::looksLikePicture(std::string_view(head, static_cast<std::size_t>(in.gcount())));
}

std::string isoDate(const std::optional<db::DateTime>& value) {
  if (!value || value->year <= 1) return {};
  return fmt::format("{:04}-{:02}-{:02}", value->year, value->month, value->day);
}

std::string itemPath(std::string_view prefix, std::int64_t id) { return fmt::format("{}{}", prefix, id); }

db::Params newsParams() {
  db::Params params;
  for (auto code : kNewsStatuses) params.emplace_back(std::string(code));
  params.emplace_back(std::string(kOpen));
  return params;
}

// The slice of `all` that page `page` shows, and where that page stands; a page past
// the last shows the last.
template <class T>
std::vector<T> pageOf(std::vector<T> all, std::size_t perPage, int page, std::string_view baseUrl,
                      std::string_view pageUrlPrefix, pages::PageData& data) {
  int pagesCount = std::max<int>(1, static_cast<int>((all.size() + perPage - 1) / perPage));
  page = std::clamp(page, 1, pagesCount);
  auto urlOf = [&](int n) { return n == 1 ? std::string(baseUrl) : fmt::format("{}{}", pageUrlPrefix, n); };
  Pagination p{page, pagesCount, page > 1 ? urlOf(page - 1) : std::string(),
               page < pagesCount ? urlOf(page + 1) : std::string()};
  data.insert_or_assign("Pagination", tmpl::toValue(p));
  std::size_t begin = std::min(all.size(), static_cast<std::size_t>(page - 1) * perPage);
  std::size_t end = std::min(all.size(), begin + perPage);
  return std::vector<T>(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(begin)),
                        std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end)));
}

// A promotion row as read, before its picture is looked up.
struct PromotionRow {
  PublicPromotion promotion;
  std::string image;
  ItemState state = ItemState::closed;
};

std::optional<PromotionRow> readPromotion(const db::Rows& rows) {
  RowReader row(rows);
  PromotionRow out;
  PublicPromotion& p = out.promotion;
  p.PN_ID = row.int32(0);
  p.PN_NAME = row.text(1);
  out.image = row.text(2);
  auto date = row.dateTime(3);
  p.PN_DETAIL = row.text(4);
  bool open = row.text(5) == kOpen;
  auto end = row.dateTime(6);
  if (!row.ok()) return std::nullopt;  // an unreadable row is left out
  out.state = itemState(open, date, end, today());
  p.PN_DATE = thaiDateText(date);
  p.DateISO = isoDate(date);
  p.DateEndISO = isoDate(end);
  p.Path = itemPath(kPromotionPagePrefix, p.PN_ID);
  return out;
}

PublicPromotion withPicture(PromotionRow row) {
  row.promotion.Picture = publicPicture(kImagesDir, "promotions", row.image);
  if (!row.promotion.Picture.Missing) row.promotion.Picture.Alt = "ภาพโปรโมชั่น " + row.promotion.PN_NAME;
  return std::move(row.promotion);
}

// A news row as read, before its pictures are looked up.
struct NewsRow {
  PublicNews news;
  std::vector<std::string> images;
  ItemState state = ItemState::closed;
};

std::optional<NewsRow> readNews(const db::Rows& rows) {
  RowReader row(rows);
  NewsRow out;
  PublicNews& n = out.news;
  n.PN_ID = row.int32(0);
  n.PN_NAME = row.text(1);
  n.PN_DETAIL = row.text(2);
  auto date = row.dateTime(3);
  n.PNS_STATUSNAME = row.text(4);
  std::string images[4], paragraphs[4];
  for (int i = 0; i < 4; ++i) images[i] = row.text(5 + i);
  for (int i = 0; i < 4; ++i) paragraphs[i] = row.text(9 + i);
  bool open = row.text(13) == kOpen;
  auto end = row.dateTime(14);
  if (!row.ok()) return std::nullopt;  // an unreadable row is left out
  out.state = itemState(open, date, end, today());
  for (auto& image : images)
    if (!image.empty()) out.images.push_back(std::move(image));
  for (auto& paragraph : paragraphs)
    if (!paragraph.empty()) n.Paragraphs.push_back(std::move(paragraph));
  n.PN_DATE = thaiDateText(date);
  n.DateISO = isoDate(date);
  n.Path = itemPath(kNewsPagePrefix, n.PN_ID);
  return out;
}

PublicNews withPictures(NewsRow row) {
  for (const auto& image : row.images) {
    PublicPicture p = publicPicture(kImagesDir, "news", image);
    if (!p.Missing) p.Alt = fmt::format("รูปที่ {} ของข่าว {}", row.news.Pictures.size() + 1, row.news.PN_NAME);
    row.news.Pictures.push_back(std::move(p));
  }
  return std::move(row.news);
}

// The texts of an item page's share tags.
void addShareTags(PageData& data, std::string_view title, std::string_view description, const PublicPicture* picture) {
  data.insert_or_assign("ShareTitle", tmpl::Value(std::string(title)));
  data.insert_or_assign("ShareDescription", tmpl::Value(std::string(description)));
  PublicPicture share;
  if (picture && !picture->Missing) share = *picture;
  data.insert_or_assign("ShareImage", tmpl::toValue(share));
}

// At most `limit` bytes of `text`, cut at a character boundary, with "…" when cut.
std::string shortened(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

}  // namespace

std::string fittedSizes(int width, int height, std::span<const SizesEntry> slots) {
  double part = 1.0;
  if (width > 0 && height > 0)
    part = std::min(1.0, (static_cast<double>(width) * 3.0) / (static_cast<double>(height) * 4.0));
  std::string out;
  for (const SizesEntry& slot : slots) {
    if (!out.empty()) out += ", ";
    if (slot.minWidth > 0) out += fmt::format("(min-width: {}px) ", slot.minWidth);
    if (slot.slotPx > 0) {
      out += fmt::format("{}px", std::max(1L, std::lround(slot.slotPx * part)));
    } else if (part >= 1.0) {
      out +=
          slot.slotCss.starts_with('(') ? fmt::format("calc{}", slot.slotCss) : fmt::format("calc({})", slot.slotCss);
    } else {
      out += fmt::format("calc({} * {:.3f})", slot.slotCss, part);
    }
  }
  return out;
}

PublicPicture publicPicture(const std::filesystem::path& imagesDir, std::string_view folder, std::string_view name) {
  PublicPicture placeholder;
  placeholder.Src = placeholder.JpegSrc = std::string(kPlaceholderPicture);
  placeholder.Missing = true;
  if (!isBareFileName(name)) return placeholder;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(imagesDir / folder / name, ec)) return placeholder;
  PublicPicture p;
  p.Src = fmt::format("/images/{}/{}", folder, boost::urls::encode(name, boost::urls::unreserved_chars));
  p.JpegSrc = p.ShareSrc = p.Src;
  auto copies = images::describe(folder, name);
  if (!copies || copies->widths.empty() || copies->width <= 0 || copies->height <= 0) {
    // A picture stored before copies were made, or put in place by hand: its copies are
    // made in the background, and the pages show them from then on. A photo is shown
    // through a copy even now (made when first asked for): pages never link an original.
    images::makeLater(folder, name);
    if (isPhoto(imagesDir / folder / name)) {
      p.Src = p.JpegSrc = p.ShareSrc = images::sizedUrl(folder, name, kFallbackWidth, "jpg");
      p.WholeSrc = images::sizedUrl(folder, name, images::kWidths.back(), "jpg");
    }
    return p;
  }
  p.WholeSrc = images::sizedUrl(folder, name, copies->widths.back(), "jpg");
  p.Width = copies->width;
  p.Height = copies->height;
  p.CardSizes = fittedSizes(p.Width, p.Height, kCardSlots);
  p.ThumbSizes = fittedSizes(p.Width, p.Height, kThumbSlots);
  int fallback = copies->widths.front();
  for (int w : copies->widths) {
    if (!p.WebpSrcset.empty()) {
      p.WebpSrcset += ", ";
      p.JpegSrcset += ", ";
    }
    p.WebpSrcset += fmt::format("{} {}w", images::sizedUrl(folder, name, w, "webp"), w);
    p.JpegSrcset += fmt::format("{} {}w", images::sizedUrl(folder, name, w, "jpg"), w);
    if (w <= kFallbackWidth) fallback = w;
  }
  p.JpegSrc = images::sizedUrl(folder, name, fallback, "jpg");
  auto share = std::find(copies->widths.begin(), copies->widths.end(), kShareWidth);
  p.ShareWidth = share != copies->widths.end() ? kShareWidth : copies->widths.back();
  p.ShareHeight = static_cast<int>(std::lround(static_cast<double>(p.Height) * p.ShareWidth / p.Width));
  p.ShareSrc = images::sizedUrl(folder, name, p.ShareWidth, "jpg");
  return p;
}

namespace {

base::Result<std::vector<PromotionRow>> readOpenPromotions(db::Database& db) {
  std::vector<PromotionRow> rows;
  auto read = forEachRow(db, sql::pick(sql::kOpenPromotions), {std::string(kPromotionStatus), std::string(kOpen)},
                         [&](const db::Rows& r) {
                           // Not yet started, or ended: not shown.
                           if (auto row = readPromotion(r); row && shownToVisitors(row->state))
                             rows.push_back(std::move(*row));
                         });
  if (!read) return std::unexpected(read.error());
  return rows;
}

}  // namespace

std::optional<PageData> loadOpenPromotions(db::Database& db) {
  base::logLine("Fetching open promotions for home page...");
  auto rows = readOpenPromotions(db);
  if (!rows) {
    base::logf("❌ Error querying open promotions: {}", rows.error().message);
    return PageData{{"PromotionsLoadFailed", tmpl::Value(true)}};
  }
  base::logf("✅ Found {} open promotions", rows->size());
  std::vector<PublicPromotion> promotions;
  for (std::size_t i = 0; i < rows->size() && i < kHomePromotions; ++i)
    promotions.push_back(withPicture(std::move((*rows)[i])));
  return PageData{{"Promotions", tmpl::toValue(promotions)},
                  {"MorePromotions", tmpl::Value(rows->size() > kHomePromotions)},
                  {"PromotionsLoadFailed", tmpl::Value(false)}};
}

std::optional<PageData> loadOpenPromotionsPage(db::Database& db, int page) {
  base::logLine("Fetching open promotions for promotions page...");
  auto rows = readOpenPromotions(db);
  if (!rows) {
    base::logf("❌ Error querying open promotions: {}", rows.error().message);
    return PageData{{"PromotionsLoadFailed", tmpl::Value(true)}};
  }
  base::logf("✅ Found {} open promotions", rows->size());
  PageData data{{"PromotionsLoadFailed", tmpl::Value(false)}};
  std::vector<PublicPromotion> promotions;
  for (auto& row : pageOf(std::move(*rows), kPromotionsPerPage, page, kPromotionPagePrefix,
                          std::string(kPromotionPagePrefix) + "?page=", data))
    promotions.push_back(withPicture(std::move(row)));
  data.insert_or_assign("Promotions", tmpl::toValue(promotions));
  return data;
}

std::optional<PageData> loadOpenNews(db::Database& db, int page) {
  base::logLine("Fetching open news for news page...");
  std::vector<NewsRow> rows;
  auto read = forEachRow(db, sql::pick(sql::kOpenNews), newsParams(), [&](const db::Rows& r) {
    if (auto row = readNews(r); row && shownToVisitors(row->state)) rows.push_back(std::move(*row));
  });
  if (!read) {
    base::logf("❌ Error querying open news: {}", read.error().message);
    return PageData{{"NewsLoadFailed", tmpl::Value(true)}};
  }
  base::logf("✅ Found {} open news items", rows.size());
  PageData data{{"NewsLoadFailed", tmpl::Value(false)}};
  std::vector<PublicNews> news;
  for (auto& row : pageOf(std::move(rows), kNewsPerPage, page, "/news.html", "/news.html?page=", data))
    news.push_back(withPictures(std::move(row)));
  // The first item's first picture is at the top of the page.
  if (!news.empty() && !news.front().Pictures.empty()) news.front().Pictures.front().Eager = true;
  data.insert_or_assign("News", tmpl::toValue(news));
  return data;
}

namespace {

// What an item page shows of an item that visitors do not see: only staff get it, as a
// preview with the item's state.
void markPreview(PageData& data, ItemState state) {
  data.insert_or_assign("Preview", tmpl::Value(true));
  data.insert_or_assign("PreviewState", tmpl::Value(std::string(stateText(state))));
}

// The text share previews and search results show: the item's own words.
std::string ownDescription(std::string_view detail, std::string_view fallback) {
  std::string_view text = !detail.empty() ? detail : fallback;
  return shortened(text, 300);
}

}  // namespace

ItemLoad loadPromotionItem(db::Database& db, std::int64_t id, bool staff) {
  std::optional<PromotionRow> found;
  auto read = forEachRow(db, sql::pick(sql::kPromotion), {id, std::string(kPromotionStatus)}, [&](const db::Rows& r) {
    if (!found) found = readPromotion(r);
  });
  if (!read) {
    base::logf("❌ Error querying promotion {}: {}", id, read.error().message);
    return {ItemLoad::Outcome::failed, {}};
  }
  if (!found || (!shownToVisitors(found->state) && !staff)) return {ItemLoad::Outcome::missing, {}};
  ItemState state = found->state;
  PublicPromotion p = withPicture(std::move(*found));
  p.Picture.Eager = true;
  PageData data;
  std::string fallback = p.PN_DATE.empty() ? "โปรโมชั่น " + p.PN_NAME + " จากซาร์โว มอเตอร์"
                                           : "โปรโมชั่น " + p.PN_NAME + " จากซาร์โว มอเตอร์ วันที่ " + p.PN_DATE;
  addShareTags(data, p.PN_NAME, ownDescription(p.PN_DETAIL, fallback), &p.Picture);
  data.insert_or_assign("Promotion", tmpl::toValue(p));
  if (!shownToVisitors(state)) markPreview(data, state);
  return {ItemLoad::Outcome::found, std::move(data)};
}

ItemLoad loadNewsItem(db::Database& db, std::int64_t id, bool staff) {
  std::optional<NewsRow> found;
  db::Params params{id};
  for (auto code : kNewsStatuses) params.emplace_back(std::string(code));
  auto read = forEachRow(db, sql::pick(sql::kNewsItem), params, [&](const db::Rows& r) {
    if (!found) found = readNews(r);
  });
  if (!read) {
    base::logf("❌ Error querying news item {}: {}", id, read.error().message);
    return {ItemLoad::Outcome::failed, {}};
  }
  if (!found || (!shownToVisitors(found->state) && !staff)) return {ItemLoad::Outcome::missing, {}};
  ItemState state = found->state;
  PublicNews n = withPictures(std::move(*found));
  if (!n.Pictures.empty()) n.Pictures.front().Eager = true;
  PageData data;
  std::string_view text = !n.PN_DETAIL.empty()    ? std::string_view(n.PN_DETAIL)
                          : !n.Paragraphs.empty() ? std::string_view(n.Paragraphs.front())
                                                  : std::string_view("ข่าวสารและกิจกรรมจากซาร์โว มอเตอร์");
  addShareTags(data, n.PN_NAME, shortened(text, 300), n.Pictures.empty() ? nullptr : &n.Pictures.front());
  data.insert_or_assign("Item", tmpl::toValue(n));
  if (!shownToVisitors(state)) markPreview(data, state);
  return {ItemLoad::Outcome::found, std::move(data)};
}

base::Result<std::vector<pages::SitemapEntry>> loadSitemapEntries(db::Database& db) {
  db::Params params{std::string(kPromotionStatus)};
  for (auto& p : newsParams()) params.push_back(std::move(p));
  std::vector<pages::SitemapEntry> entries;
  Day on = today();
  auto read = forEachRow(db, sql::pick(sql::kOpenItems), params, [&](const db::Rows& rows) {
    RowReader row(rows);
    std::int64_t id = row.int32(0);
    std::string status = row.text(1);
    auto date = row.dateTime(2);
    auto end = row.dateTime(3);
    if (!row.ok() || !shownToVisitors(itemState(true, date, end, on))) return;
    entries.push_back(
        {itemPath(status == kPromotionStatus ? kPromotionPagePrefix : kNewsPagePrefix, id), isoDate(date)});
  });
  if (!read) {
    base::logf("❌ Error querying the site map: {}", read.error().message);
    return std::unexpected(read.error());
  }
  return entries;
}

}  // namespace zarvo::pagedata
