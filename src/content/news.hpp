#pragma once
// The news endpoints of the back office: creating a news item with up to four images,
// and editing one, replacing the images for which new files are sent.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace zarvo::content {

inline constexpr std::string_view kInsertNewsSql =
    "INSERT INTO CONFIG.dbo.NEWQZT_PROMOTION_NEWS "
    "(PN_NAME, PN_DETAIL, PN_IMG_1, PN_DATE, PN_TIME, PN_ALLDETAIL_1, PN_STATUS, PN_TYPE, "
    "PN_IMG_2, PN_IMG_3, PN_IMG_4, PN_ALLDETAIL_2, PN_ALLDETAIL_3, PN_ALLDETAIL_4, PN_STATUSCLOSE, US_NAME) "
    "VALUES (@p1, @p2, @p3, @p4, @p5, @p6, @p7, @p8, @p9, @p10, @p11, @p12, @p13, @p14, @p15, @p16)";

// The eleven assignments every news update makes.
inline constexpr std::string_view kUpdateNewsFixedSql =
    "UPDATE CONFIG.dbo.NEWQZT_PROMOTION_NEWS SET PN_NAME=@p1, PN_DETAIL=@p2, PN_STATUS=@p3, PN_TYPE=@p4, "
    "PN_ALLDETAIL_1=@p5, PN_ALLDETAIL_2=@p6, PN_ALLDETAIL_3=@p7, PN_ALLDETAIL_4=@p8, US_NAMEEDIT=@p9, "
    "PN_DATEEDIT=@p10, PN_TIMEEDIT=@p11";

inline constexpr std::size_t kNewsTitleLimit = 255;  // bytes

// The reply when an image of a news save or update could not be stored: the picture
// could not be saved, please try again.
inline constexpr std::string_view kImageNotStoredMessage = "ไม่สามารถบันทึกรูปภาพได้ กรุณาลองใหม่อีกครั้ง";
inline constexpr std::size_t kMaxNewsImages = 4;
// The image slots of a news row, PN_IMG_1 to PN_IMG_4, as they are numbered in the form.
inline constexpr int kNewsImageSlots = static_cast<int>(kMaxNewsImages);

// POST /api/news/save: one content row from a multipart form with up to four images.
// When any image cannot be stored, nothing is kept: no row, no file.
void handleNewsSave(http::Request& r, http::ResponseWriter& w, db::Database& db);

// POST /api/news/update: rewrites a news row's texts and replaces the images of the
// slots PN_IMG_1 to PN_IMG_4 for which a new file is sent. When any of those files
// cannot be stored, the row is left unchanged and no new file stays.
void handleNewsUpdate(http::Request& r, http::ResponseWriter& w, db::Database& db);

// The parameters of kUpdateNewsFixedSql, @p1 to @p11; the images' follow.
inline constexpr std::size_t kNewsUpdateFixedParams = 11;

// The eleven texts of a news update, in parameter order @p1 to @p11.
struct NewsUpdateTexts {
  std::string PN_NAME, PN_DETAIL, PN_STATUS, PN_TYPE, PN_ALLDETAIL_1, PN_ALLDETAIL_2, PN_ALLDETAIL_3, PN_ALLDETAIL_4,
      US_NAMEEDIT, PN_DATEEDIT, PN_TIMEEDIT;
};

struct Statement {
  std::string sql;
  db::Params params;
};

// The update statement: the fixed assignments, then ", PN_IMG_n=@pk" for each slot that
// has a stored image (k from 12 on), then " WHERE PN_ID=@p<next>". Only fixed pieces and
// parameter numbers enter the text; every value is a parameter.
Statement buildNewsUpdate(const NewsUpdateTexts& texts,
                          const std::array<std::optional<std::string>, kMaxNewsImages>& storedImages, std::int64_t id);

// PN_ID of the update form: an optional sign and decimal digits; anything else gives 0,
// a number beyond 64 bits the nearest bound.
std::int64_t parseNewsId(std::string_view text);

}  // namespace zarvo::content
