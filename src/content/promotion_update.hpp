#pragma once
// Editing a promotion in place: its id, and so every link already shared, stays.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace zarvo::content {

// Whether the content table has the end date column (PN_DATE_END); set once at start.
// Without it an edit that sets an end date is refused with a message saying why.
void setDateEndColumn(bool present);

// POST /api/promotion/update: multipart form with PN_ID, PN_NAME, PN_DETAIL, PN_DATE
// (the first day it is shown, YYYY-MM-DD), PN_TIME (HH:MM, may be empty), PN_DATE_END
// (the last day, YYYY-MM-DD, empty for none), PN_STATUSCLOSE ("O" or "C") and at most one
// new picture under PN_IMG_1. Rewrites the row of that promotion (a news row is never
// touched), stamps the editor and the edit's date and time, and takes the picture it
// replaces off the site. Replies as the news update does: plain text for a wrong method
// or a form that does not parse, the JSON envelope for the rest; nothing is stored when
// a value is refused.
void handlePromotionUpdate(http::Request& r, http::ResponseWriter& w, db::Database& db);

bool dateEndColumn();

// What is wrong with an item's start (required) and end (empty for none) as a form sends
// them, in Thai; nullopt when both may be stored.
std::optional<std::string_view> datesRefusal(std::string_view start, std::string_view end);

// A calendar date written YYYY-MM-DD; nullopt for anything else (31 February too).
std::optional<std::string> isoDateText(std::string_view text);
// A time of day written HH:MM or HH:MM:SS; nullopt for anything else.
std::optional<std::string> timeText(std::string_view text);

}  // namespace zarvo::content
