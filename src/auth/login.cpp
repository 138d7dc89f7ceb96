#include "auth/login.hpp"

#include <fmt/format.h>

#include <openssl/rand.h>

#include <chrono>

#include "auth/employee.hpp"
#include "auth/revocation.hpp"
#include "auth/session.hpp"
#include "auth/standing.hpp"
#include "auth/throttle.hpp"
#include "base/log.hpp"
#include "db/database.hpp"
#include "db/kinds.hpp"
#include "http/cookies.hpp"
#include "http/form.hpp"
#include "http/status.hpp"

namespace zarvo::auth {

namespace {

constexpr std::string_view kLoginPage = "/backend_setting/index.html";
constexpr std::string_view kLoginFailedPage = "/backend_setting/index.html?error=invalid";
constexpr std::string_view kMainPage = "/backend_setting/main.html";

// The first row of the login lookup whose password is the submitted one: nullopt when
// there is none; an error when the statement fails or that row holds a NULL in one of
// its eight columns. Every row's password is compared, so the time taken does not
// tell which of them matched.
base::Result<std::optional<Employee>> findEmployee(db::Database& db, const std::string& user,
                                                   const std::string& password) {
  auto rows = db.query(kLoginLookup, {user, user});
  if (!rows) return std::unexpected(rows.error());
  std::optional<Employee> found;
  for (;;) {
    auto more = (*rows)->next();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if ((*rows)->columnCount() < 8) return base::fail("login lookup returned fewer than 8 columns");
    // A NULL password matches nothing, not even an empty one.
    const db::Cell& cell = (*rows)->cell(3);
    auto stored = db::readText(cell);
    if (!stored) return std::unexpected(stored.error());
    bool matches = passwordMatches(*stored, password) && !std::holds_alternative<std::monostate>(cell);
    if (found || !matches) continue;

    Employee e;
    // Column order of the statement; every column is required text.
    std::string* byColumn[] = {&e.EMP_ID, &e.US_NAME, &e.BARCODE, &e.US_PASSWD, &e.TNAME, &e.FNAME, &e.LNAME, &e.NICK};
    for (int i = 0; i < 8; ++i) {
      auto text = db::readRequiredText((*rows)->cell(i));
      if (!text) return std::unexpected(text.error());
      *byColumn[i] = std::move(*text);
    }
    found = std::move(e);
  }
  return found;
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string retryMessage(std::int64_t seconds) { return fmt::format("ลองใหม่อีกครั้งใน {} วินาที", seconds); }

void handleLogin(http::Request& r, http::ResponseWriter& w, db::Database& db, const ThrottledPage& throttledPage) {
  if (r.method != "POST") {
    http::redirect(r, w, kLoginPage, http::status::seeOther);
    return;
  }

  auto form = http::parseForm(r);
  if (!form) {
    http::errorReply(w, http::status::badRequest, "Bad Request: " + form.error().message);
    return;
  }
  std::string user = form->get("USER");
  std::string password = form->get("PASS");

  LoginThrottle& throttle = loginThrottle();
  std::string address = throttleAddress(r.clientAddress);
  if (std::int64_t wait = throttle.retryAfter(address, user, LoginThrottle::Clock::now()); wait > 0) {
    // One line per address, whatever the name tried: repeated, it is counted, not repeated.
    base::logf("Login refused for client {}: too many failed attempts", base::clip(address));
    w.headers().set("Retry-After", std::to_string(wait));
    if (throttledPage) {
      w.writeHeader(http::status::tooManyRequests);
      throttledPage(r, w, wait);
    } else {
      http::errorReply(w, http::status::tooManyRequests, retryMessage(wait));
    }
    return;
  }
  base::logf("Login attempt for user: {}", base::clip(user));

  auto employee = findEmployee(db, user, password);
  if (!employee) {
    base::logf("Database error during login: {}", employee.error().message);
    http::errorReply(w, http::status::internalServerError, "Database error");
    return;
  }
  if (!*employee) {
    throttle.failed(address, user, LoginThrottle::Clock::now());
    base::logf("Login failed for user: {} (Invalid credentials)", base::clip(user));
    http::redirect(r, w, kLoginFailedPage, http::status::seeOther);
    return;
  }

  throttle.succeeded(address, user);
  const Employee& e = **employee;
  base::logf("Login successful for: {} ({} {})", e.US_NAME, e.FNAME, e.LNAME);
  Session& session = getSession(r);
  session.values[kSessionUserId] = e.EMP_ID;
  session.values[kSessionUserName] = e.US_NAME;
  session.values[kSessionFullName] = e.FNAME + " " + e.LNAME;
  unsigned char id[16];
  if (RAND_bytes(id, sizeof id) != 1) {
    // Without a unique id this cookie could be revoked by another session's logout.
    base::logf("Login failed for user: {} (no random bytes for the session)", base::clip(user));
    http::errorReply(w, http::status::internalServerError, "Internal Server Error");
    return;
  }
  session.values[kSessionId] = base64UrlEncode(std::string_view(reinterpret_cast<const char*>(id), sizeof id));
  // The staff check admits the session only while this password stays the employee's.
  session.values[kSessionCredential] = credentialTag(e.EMP_ID, e.US_PASSWD);
  if (StaffStanding* standing = staffStanding())
    standing->remember(e.EMP_ID, session.values[kSessionCredential], StaffStanding::Clock::now());
  // A session that cannot be saved leaves the browser without a cookie: the back
  // office then sends it back to the login page.
  (void)saveSession(r, w, session);
  http::redirect(r, w, kMainPage, http::status::seeOther);
}

void handleLogout(http::Request& r, http::ResponseWriter& w) {
  Session& session = getSession(r);
  if (const RevocationList* revoked = revocationList(); revoked && revoked->enabled()) {
    // Only a cookie that opens something needs ending; a forged one is not stored.
    if (auto value = http::cookieValue(r, kSessionCookieName); value && !session.values.empty()) {
      std::int64_t now = nowSeconds();
      if (auto done = revoked->revoke(*value, now + kSessionMaxAge, now); !done)
        base::logf("Database error during logout: {}", done.error().message);
    }
  }
  // The deleting cookie is signed like any other: it must name nobody.
  session.values.clear();
  session.cookie.maxAge = -1;
  (void)saveSession(r, w, session);
  http::redirect(r, w, kLoginPage, http::status::seeOther);
}

}  // namespace zarvo::auth
