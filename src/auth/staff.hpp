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

// The part of the staff check that needs nothing but the request: its session cookie
// verifies and names a staff member (a non-empty user_id). Writes nothing, logs nothing,
// never waits: it may run before the request's body is read. A cookie that passes may
// still have been ended by a logout, which only checkStaffSession sees.
bool signedStaffSession(http::Request& r);

// The back-office access check. True when the request's session has a non-empty user_id
// and its cookie was not ended by a logout (revocation.hpp; this asks the database, so
// it runs where waiting is allowed); otherwise it logs the attempt, answers 303 to the
// login page and returns false, and the caller must write nothing more. When the
// database cannot say, the answer is 500 "Database error" and false.
bool checkStaffSession(http::Request& r, http::ResponseWriter& w);

}  // namespace zarvo::auth
