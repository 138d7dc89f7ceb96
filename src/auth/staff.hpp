#pragma once
// Who is asking: the back-office access check and the logged-in staff member, both read
// from the request's session (session.hpp).
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace zarvo::auth {

// The logged-in staff member as pages and content rows name them; all empty for a
// visitor.
struct StaffMember {
  std::string UserID, UserName, FullName;
};
BOOST_DESCRIBE_STRUCT(StaffMember, (), (UserID, UserName, FullName))

// The staff member of the request's session: the three values when user_id is present.
StaffMember sessionUser(http::Request& r);

// A back-office path that needs a staff session: under "/backend_setting/", not ending in
// "index.html", and not holding "/css/", "/js/" or "/images/" (the back office's own style
// sheets, scripts and pictures).
bool isGuardedPath(std::string_view urlPath);

// The part of the staff check that never waits: the request's session cookie verifies
// and names a staff member (a non-empty user_id), the cookie is not on this process's
// copy of the logout list, and the employee was not last seen resigned or with another
// password (standing.hpp). Writes nothing, logs nothing: it may run before the request's
// body is read. A cookie that passes may still be refused by checkStaffSession, which
// asks the database.
bool signedStaffSession(http::Request& r);

// The refusal of the staff check: logs the attempt and answers 303 to the login page.
void refuseStaffSession(http::Request& r, http::ResponseWriter& w);

// The back-office access check. True when the request's session has a non-empty user_id,
// its cookie was not ended by a logout (revocation.hpp) and its employee is still active
// with the password the session logged in with (standing.hpp; both ask the database, so
// this runs where waiting is allowed); otherwise it refuses (refuseStaffSession) and
// returns false, and the caller must write nothing more. When the database cannot say,
// the session is let in (the page or save then fails on the same database) and the
// failure is logged.
bool checkStaffSession(http::Request& r, http::ResponseWriter& w);

}  // namespace zarvo::auth
