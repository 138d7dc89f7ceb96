#pragma once
// The page data of the public pages that show what staff publish: the open promotions
// on the home page and the open news items on the news page. Only items switched open
// ('O') are read; a picture whose stored file is gone is shown as the site's placeholder.
#include <boost/describe.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "pages/page_data.hpp"

namespace zarvo::pagedata {

// The picture shown for a stored upload: its URL, or the placeholder's when the file
// is missing (`Missing` true).
struct PublicPicture {
  std::string Src;
  bool Missing = false;
};
BOOST_DESCRIBE_STRUCT(PublicPicture, (), (Src, Missing))

// One open promotion as the home page shows it.
struct PublicPromotion {
  std::int64_t PN_ID = 0;
  std::string PN_NAME;
  PublicPicture Picture;
  std::string PN_DATE;   // Thai date text, or empty
  std::string DateISO;   // the same date as YYYY-MM-DD for <time datetime>, or empty
};
BOOST_DESCRIBE_STRUCT(PublicPromotion, (), (PN_ID, PN_NAME, Picture, PN_DATE, DateISO))

// One open news item as the news page shows it.
struct PublicNews {
  std::int64_t PN_ID = 0;
  std::string PN_NAME, PN_DETAIL, PN_DATE, DateISO, PNS_STATUSNAME;
  std::vector<PublicPicture> Pictures;  // the stored images in order; empty names left out
  std::vector<std::string> Paragraphs;  // the non-empty full-text paragraphs in order
};
BOOST_DESCRIBE_STRUCT(PublicNews, (),
                      (PN_ID, PN_NAME, PN_DETAIL, PN_DATE, DateISO, PNS_STATUSNAME, Pictures, Paragraphs))

// The site's placeholder picture.
inline constexpr std::string_view kPlaceholderPicture = "/assets/img/no-picture.svg";

// The picture of the stored file `name` of the upload folder `folder` ("promotions" or
// "news") under `imagesDir`: "/images/<folder>/<name>" with the name percent-encoded when
// that is an existing regular file, else the placeholder. Only a bare file name is looked
// up: one holding a path separator, a NUL, or naming "." or "..", or an empty one, gets
// the placeholder without touching the file system.
PublicPicture publicPicture(const std::filesystem::path& imagesDir, std::string_view folder, std::string_view name);

// "index": the open promotions, newest first ("Promotions"). No page data when the
// statement cannot be run: the page then shows no promotions.
std::optional<pages::PageData> loadOpenPromotions(db::Database& db);

// "news": the open news items, newest first ("News"). No page data when the statement
// cannot be run.
std::optional<pages::PageData> loadOpenNews(db::Database& db);

}  // namespace zarvo::pagedata
