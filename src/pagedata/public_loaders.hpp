#pragma once
// The page data of the public pages that show what staff publish: the newest open
// promotions on the home page, all of them on the promotions page, the open news items
// on the news page (a page at a time), and one open item on its own page. Only items
// switched open ('O') are read; a picture whose stored file is gone is shown as the
// site's placeholder. When a statement cannot be run the page still gets page data,
// with a flag that tells it so ("PromotionsLoadFailed", "NewsLoadFailed"), so that
// visitors see a notice rather than a page that looks empty.
#include <boost/describe.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "pages/item_page.hpp"
#include "pages/page_data.hpp"

namespace zarvo::pagedata {

// The picture shown for a stored upload. `Src` is the stored file's URL, or the
// placeholder's when the file is missing (`Missing` true). When the sized copies of the
// picture exist, `Width`/`Height` give its upright size, `WebpSrcset`/`JpegSrcset` the
// copies for srcset, `JpegSrc` the copy an <img> falls back on, and `ShareSrc` the copy
// (1200 px wide where the original allows) that share previews use, with its size;
// without copies these hold the stored file and zero sizes.
struct PublicPicture {
  std::string Src;
  bool Missing = false;
  std::string Alt;     // the text alternative; empty for the placeholder
  bool Eager = false;  // shown at the top of its page: fetched at once, not when scrolled near
  int Width = 0, Height = 0;
  std::string WebpSrcset, JpegSrcset, JpegSrc;
  // The `sizes` of the picture fitted whole into a card's 4:3 frame and into a small
  // thumbnail's: a portrait picture fills only part of the frame's width, so the browser
  // can take a narrower copy.
  std::string CardSizes, ThumbSizes;
  std::string ShareSrc;
  int ShareWidth = 0, ShareHeight = 0;
  // The whole picture for a link that opens it: the widest sized copy (never the
  // original, which is not linked from any page), or empty.
  std::string WholeSrc;
};
BOOST_DESCRIBE_STRUCT(PublicPicture, (),
                      (Src, Missing, Alt, Eager, Width, Height, WebpSrcset, JpegSrcset, JpegSrc, CardSizes, ThumbSizes,
                       ShareSrc, ShareWidth, ShareHeight, WholeSrc))

// One open promotion as the cards and its own page show it. `Path` is its page's URL path.
struct PublicPromotion {
  std::int64_t PN_ID = 0;
  std::string PN_NAME;
  std::string PN_DETAIL;  // the promotion's description, or empty
  PublicPicture Picture;
  std::string PN_DATE;     // Thai date text, or empty
  std::string DateISO;     // the same date as YYYY-MM-DD for <time datetime>, or empty
  std::string DateEndISO;  // the last day it is shown, YYYY-MM-DD, or empty: no end
  std::string Path;
};
BOOST_DESCRIBE_STRUCT(PublicPromotion, (), (PN_ID, PN_NAME, PN_DETAIL, Picture, PN_DATE, DateISO, DateEndISO, Path))

// One open news item as the news page and its own page show it.
struct PublicNews {
  std::int64_t PN_ID = 0;
  std::string PN_NAME, PN_DETAIL, PN_DATE, DateISO, PNS_STATUSNAME;
  std::vector<PublicPicture> Pictures;  // the stored images in order; empty names left out
  std::vector<std::string> Paragraphs;  // the non-empty full-text paragraphs in order
  std::string Path;
};
BOOST_DESCRIBE_STRUCT(PublicNews, (),
                      (PN_ID, PN_NAME, PN_DETAIL, PN_DATE, DateISO, PNS_STATUSNAME, Pictures, Paragraphs, Path))

// Where a list page stands: page `Page` of `Pages` (both from 1), and the URLs of the
// pages before and after it (empty at either end).
struct Pagination {
  int Page = 1, Pages = 1;
  std::string PrevURL, NextURL;
};
BOOST_DESCRIBE_STRUCT(Pagination, (), (Page, Pages, PrevURL, NextURL))

// The site's placeholder picture.
inline constexpr std::string_view kPlaceholderPicture = "/assets/img/no-picture.svg";

// URL paths of the item pages: "/promotions/ID" and "/news-items/ID".
inline constexpr std::string_view kPromotionPagePrefix = "/promotions/";
inline constexpr std::string_view kNewsPagePrefix = "/news-items/";

// How many promotions the home page shows, and how many items a list page holds.
inline constexpr std::size_t kHomePromotions = 6;
inline constexpr std::size_t kPromotionsPerPage = 12;
inline constexpr std::size_t kNewsPerPage = 5;

// The picture of the stored file `name` of the upload folder `folder` ("promotions" or
// "news") under `imagesDir`: "/images/<folder>/<name>" with the name percent-encoded when
// that is an existing regular file, else the placeholder. Only a bare file name is looked
// up: one holding a path separator, a NUL, or naming "." or "..", or an empty one, gets
// the placeholder without touching the file system. The sized copies are looked up
// relative to the working directory.
PublicPicture publicPicture(const std::filesystem::path& imagesDir, std::string_view folder, std::string_view name);

// One condition of a `sizes` list: from a viewport `minWidth` px wide on (0: any), the
// picture's slot is `slotPx` px wide, or `slotCss` (a CSS length) when slotPx is 0.
struct SizesEntry {
  int minWidth = 0;
  int slotPx = 0;
  std::string_view slotCss;
};

// The `sizes` attribute of a `width`×`height` picture fitted whole into slots of
// aspect ratio 4:3 as wide as `slots` says: each width scaled by the part of the slot's
// width the picture fills (1 for a picture at least as wide as 4:3).
std::string fittedSizes(int width, int height, std::span<const SizesEntry> slots);

// "index": the newest open promotions, at most kHomePromotions ("Promotions"), and
// whether there are more ("MorePromotions").
std::optional<pages::PageData> loadOpenPromotions(db::Database& db);

// "promotions/index": page `page` of all open promotions, newest first ("Promotions",
// "Pagination").
std::optional<pages::PageData> loadOpenPromotionsPage(db::Database& db, int page);

// "news": page `page` of the open news items, newest first ("News", "Pagination").
std::optional<pages::PageData> loadOpenNews(db::Database& db, int page);

// One promotion ("Promotion") or news item ("Item") by its id while visitors see it
// (open, started and not ended), with the texts of its share tags ("ShareTitle",
// "ShareDescription": the item's own description, "ShareImage"). For `staff` an item
// visitors do not see is found too, as a preview: "Preview" true and "PreviewState" the
// Thai word for its state.
pages::ItemLoad loadPromotionItem(db::Database& db, std::int64_t id, bool staff);
pages::ItemLoad loadNewsItem(db::Database& db, std::int64_t id, bool staff);

// Every open promotion and news item, for the site map; fails when a statement cannot run.
base::Result<std::vector<pages::SitemapEntry>> loadSitemapEntries(db::Database& db);

}  // namespace zarvo::pagedata
