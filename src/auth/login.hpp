#pragma once
// "/login" and "/logout" of the staff back office.
#include <cstdint>
#include <functional>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace zarvo::db {
class Database;  // db/database.hpp; declared here so that this header does not make db's headers visible
}

namespace zarvo::auth {

// The employee lookup of the login: the active employees ('NM') whose user name or
// barcode is @p1/@p2. The password is compared by the login itself, byte for byte
// (standing.hpp): the database's collation would match it in any letter case.
inline constexpr std::string_view kLoginLookup =
    "SELECT EMP_ID, US_NAME, BARCODE, US_PASSWD, TNAME, FNAME, LNAME, NICK "
    "FROM ZARVODB.dbo.EMPLOYEE "
    "WHERE EM_STATUS = 'NM' AND (US_NAME = @p1 OR BARCODE = @p2)";

// The body of the answer to a login refused by the throttle (throttle.hpp), written after
// the status 429 and Retry-After: the login page with the wait in seconds. Without one,
// a plain-text line says the same.
using ThrottledPage = std::function<void(http::Request&, http::ResponseWriter&, std::int64_t seconds)>;

// The Thai words of a refused login: "ลองใหม่อีกครั้งใน <seconds> วินาที".
std::string retryMessage(std::int64_t seconds);

// POST with the form fields USER (user name or barcode) and PASS. On success the session
// gets user_id, user_name and full_name and the browser goes to the back office's main
// page; a wrong password goes back to the login page with ?error=invalid; a database
// failure is a 500 "Database error". Any other method goes back to the login page.
// Before the password is looked at, the process's login throttle is asked: a client
// address (or user name at that address) with too many recent failures gets 429 with
// Retry-After at once; the result of the lookup is reported back to the throttle.
void handleLogin(http::Request& r, http::ResponseWriter& w, db::Database& db, const ThrottledPage& throttledPage = {});

// Any method: ends the request's session on the server (revocation.hpp) when the list is
// on, makes the browser drop the session cookie (the cookie sent for that carries no
// values) and goes to the login page.
void handleLogout(http::Request& r, http::ResponseWriter& w);

}  // namespace zarvo::auth
