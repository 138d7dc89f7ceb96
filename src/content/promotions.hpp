#pragma once
// The promotion endpoints of the back office: saving uploaded promotion images (one
// content row per image), switching a promotion open or closed, deleting rows.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "http/form.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace zarvo::content {

inline constexpr std::string_view kInsertPromotionSql =
    "INSERT INTO CONFIG.dbo.NEWQZT_PROMOTION_NEWS "
    "(PN_NAME, PN_IMG_1, PN_DATE, PN_TIME, PN_STATUS, PN_STATUSCLOSE, US_NAME) "
    "VALUES (@p1, @p2, @p3, @p4, @p5, @p6, @p7)";
inline constexpr std::string_view kToggleStatusSql =
    "UPDATE CONFIG.dbo.NEWQZT_PROMOTION_NEWS SET PN_STATUSCLOSE = @p1 WHERE PN_ID = @p2";
inline constexpr std::string_view kDeletePromotionSql =
    "DELETE FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS WHERE PN_ID = @p1";

// The form values every row of one promotion save shares.
struct PromotionFields {
  std::string PN_NAME, PN_DATE, PN_TIME, PN_STATUS, PN_STATUSCLOSE;
};

// POST /api/promotion/save: multipart form with PN_NAME, PN_DATE, PN_TIME, PN_STATUS,
// PN_STATUSCLOSE and the images under "PN_IMAGES" (else "PN_IMAGES[]").
void handlePromotionSave(http::Request& r, http::ResponseWriter& w, db::Database& db);

// Stores image `index` of the request in `dir` and inserts its row; adds one to
// `savedCount` when the row is inserted. Failures are logged and end only this image.
void savePromotionImage(db::Database& db, const std::filesystem::path& dir, const PromotionFields& fields,
                        std::string_view userName, std::size_t index, const http::FilePart& part, int& savedCount);

// POST /api/promotion/toggle-status: {"id": N, "status": "O" | "C"}.
void handlePromotionToggleStatus(http::Request& r, http::ResponseWriter& w, db::Database& db);

// POST /api/promotion/delete: {"ids": [...]} or {"id": N}; all in one transaction.
void handlePromotionDelete(http::Request& r, http::ResponseWriter& w, db::Database& db);

// The ids as the log shows them: "[3 5 8]".
std::string idListText(const std::vector<std::int64_t>& ids);

}  // namespace zarvo::content
