#include "auth/staff.hpp"

#include "auth/revocation.hpp"
#include "auth/session.hpp"
#include "auth/standing.hpp"
#include "base/log.hpp"
#include "http/cookies.hpp"
#include "http/status.hpp"

namespace zarvo::auth {

namespace {

constexpr std::string_view kLoginPage = "/backend_setting/index.html";

}  // namespace

StaffMember sessionUser(http::Request& r) {
  const Session& s = getSession(r);
  StaffMember user;
  if (const std::string* id = s.find(kSessionUserId)) {
    user.UserID = *id;
    if (const std::string* name = s.find(kSessionUserName)) user.UserName = *name;
    if (const std::string* full = s.find(kSessionFullName)) user.FullName = *full;
  }
  return user;
}

bool isGuardedPath(std::string_view p) {
  return p.starts_with("/backend_setting/") && !p.ends_with("index.html") &&
         p.find("/css/") == std::string_view::npos && p.find("/js/") == std::string_view::npos &&
         p.find("/images/") == std::string_view::npos;
}

namespace {

std::string_view sessionTag(const Session& s) {
  const std::string* tag = s.find(kSessionCredential);
  return tag ? std::string_view(*tag) : std::string_view();
}

}  // namespace

bool signedStaffSession(http::Request& r) {
  const Session& s = getSession(r);
  const std::string* id = s.find(kSessionUserId);
  if (!id || id->empty()) return false;
  if (const RevocationList* revoked = revocationList(); revoked && revoked->enabled()) {
    auto value = http::cookieValue(r, kSessionCookieName);
    if (value && revoked->knownRevoked(*value)) return false;
  }
  if (const StaffStanding* standing = staffStanding(); standing && !standing->mayStand(*id, sessionTag(s)))
    return false;
  return true;
}

void refuseStaffSession(http::Request& r, http::ResponseWriter& w) {
  base::logf("Unauthorized access attempt to: {}", base::clip(r.path));
  // The guard's redirect is never kept by the browser: after a logout, Back must not
  // show a staff page from its cache.
  w.headers().set("Cache-Control", "no-store");
  http::redirect(r, w, kLoginPage, http::status::seeOther);
}

bool checkStaffSession(http::Request& r, http::ResponseWriter& w) {
  Session& s = getSession(r);
  if (const std::string* id = s.find(kSessionUserId); id && !id->empty()) {
    bool admitted = true;
    if (const RevocationList* revoked = revocationList(); revoked && revoked->enabled()) {
      auto value = http::cookieValue(r, kSessionCookieName);
      auto found = value ? revoked->isRevoked(*value) : base::Result<bool>(false);
      // The list lives in the database the back office works on: while it cannot be
      // read, no page can load its data and no save can be made, so a revoked cookie
      // gains nothing. The pages then say that they could not load, as without it.
      if (!found)
        base::logf("Database error during session check: {}", found.error().message);
      else
        admitted = !*found;
    }
    if (StaffStanding* standing = staffStanding(); admitted && standing) {
      auto stands = standing->stands(*id, sessionTag(s), StaffStanding::Clock::now());
      if (!stands)
        base::logf("Database error during session check: {}", stands.error().message);
      else
        admitted = *stands;
    }
    if (admitted) return true;
    // A session that was ended is no session: later readers of this request see none.
    s.values.clear();
  }
  refuseStaffSession(r, w);
  return false;
}

}  // namespace zarvo::auth
