#include "auth/login.hpp"

#include "auth/session.hpp"
#include "base/log.hpp"
#include "db/kinds.hpp"
#include "auth/employee.hpp"
#include "http/form.hpp"

namespace zarvo::auth {

namespace {

constexpr std::string_view kLoginPage = "/backend_setting/index.html";
constexpr std::string_view kLoginFailedPage = "/backend_setting/index.html?error=invalid";
constexpr std::string_view kMainPage = "/backend_setting/main.html";

// The first row of the login lookup: nullopt when there is none; an error when the
// statement fails or the row holds a NULL in one of its eight columns.
base::Result<std::optional<Employee>> findEmployee(db::Database& db, const std::string& user,
                                                       const std::string& password) {
  auto rows = db.query(kLoginLookup, {user, user, password});
  if (!rows) return std::unexpected(rows.error());
  auto more = (*rows)->next();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<Employee>();
  if ((*rows)->columnCount() < 8) return base::fail("login lookup returned fewer than 8 columns");

  Employee e;
  // Column order of the statement; every column is required text.
  std::string* byColumn[] = {&e.EMP_ID, &e.US_NAME, &e.BARCODE, &e.US_PASSWD,
                             &e.TNAME, &e.FNAME, &e.LNAME, &e.NICK};
  for (int i = 0; i < 8; ++i) {
    auto text = db::readRequiredText((*rows)->cell(i));
    if (!text) return std::unexpected(text.error());
    *byColumn[i] = std::move(*text);
  }
  return std::optional<Employee>(std::move(e));
}

}  // namespace

void handleLogin(http::Request& r, http::ResponseWriter& w, db::Database& db) {
  if (r.method != "POST") {
    http::redirect(r, w, kLoginPage, 303);
    return;
  }

  auto form = http::parseForm(r);
  if (!form) {
    http::errorReply(w, 400, "Bad Request: " + form.error().message);
    return;
  }
  std::string user = form->get("USER");
  std::string password = form->get("PASS");
  base::logf("Login attempt for user: {}", user);

  auto employee = findEmployee(db, user, password);
  if (!employee) {
    base::logf("Database error during login: {}", employee.error().message);
    http::errorReply(w, 500, "Database error");
    return;
  }
  if (!*employee) {
    base::logf("Login failed for user: {} (Invalid credentials)", user);
    http::redirect(r, w, kLoginFailedPage, 303);
    return;
  }

  const Employee& e = **employee;
  base::logf("Login successful for: {} ({} {})", e.US_NAME, e.FNAME, e.LNAME);
  Session& session = getSession(r);
  session.values[kSessionUserId] = e.EMP_ID;
  session.values[kSessionUserName] = e.US_NAME;
  session.values[kSessionFullName] = e.FNAME + " " + e.LNAME;
  // A session that cannot be saved leaves the browser without a cookie: the back
  // office then sends it back to the login page.
  (void)saveSession(r, w, session);
  http::redirect(r, w, kMainPage, 303);
}

void handleLogout(http::Request& r, http::ResponseWriter& w) {
  Session& session = getSession(r);
  session.cookie.maxAge = -1;
  (void)saveSession(r, w, session);
  http::redirect(r, w, kLoginPage, 303);
}

}  // namespace zarvo::auth
