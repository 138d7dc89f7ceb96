#pragma once
// "/login" and "/logout" of the staff back office.
#include <string_view>

#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace zarvo::auth {

// The employee lookup of the login: an active employee ('NM') whose user name or barcode
// is @p1/@p2 and whose password is @p3.
inline constexpr std::string_view kLoginLookup =
    "SELECT EMP_ID, US_NAME, BARCODE, US_PASSWD, TNAME, FNAME, LNAME, NICK "
    "FROM ZARVODB.dbo.EMPLOYEE "
    "WHERE EM_STATUS = 'NM' AND (US_NAME = @p1 OR BARCODE = @p2) AND US_PASSWD = @p3";

// POST with the form fields USER (user name or barcode) and PASS. On success the session
// gets user_id, user_name and full_name and the browser goes to the back office's main
// page; a wrong password goes back to the login page with ?error=invalid; a database
// failure is a 500 "Database error". Any other method goes back to the login page.
void handleLogin(http::Request& r, http::ResponseWriter& w, db::Database& db);

// Any method: makes the browser drop the session cookie and goes to the login page.
void handleLogout(http::Request& r, http::ResponseWriter& w);

}  // namespace zarvo::auth
