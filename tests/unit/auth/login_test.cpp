/*
 * Drives handleLogin and handleLogout directly, with a scripted database and an in-memory response
 * in place of a server. A test fills FakeDb's rows or failure, builds a request with post(), and
 * run() hands both to the handler and returns the recorded response with the text sent to stderr.
 * What the login stored is then read through getSession on the same request, so tests keep that
 * request after the call. Signing uses a session store shared by the whole program, so the fixture
 * sets its key before each test and replaces it afterwards.
 */
#include "auth/login.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "auth/employee.hpp"
#include "auth/session.hpp"
#include "auth/standing.hpp"
#include "db/database.hpp"
#include "http/recorder.hpp"

namespace zarvo::auth {
namespace {

using db::Cell;

// A result set that counts itself in *open for as long as it lives, which lets a test see whether
// the login released it.
class FakeRows : public db::Rows {
 public:
  explicit FakeRows(std::vector<std::vector<Cell>> rows, int* open) : rows_(std::move(rows)), open_(open) { ++*open_; }
  ~FakeRows() override { --*open_; }
  // pos_ starts at -1, so the first call moves to row 0: two rows give true, true, false, and no
  // rows give false at once. cell() may be used only after a call that returned true.
  base::Result<bool> next() override { return ++pos_ < static_cast<int>(rows_.size()); }
  // An empty result has no row to measure, so it reports 8, the number of cells employeeRow()
  // builds.
  int columnCount() const override { return rows_.empty() ? 8 : static_cast<int>(rows_[0].size()); }
  const Cell& cell(int i) const override { return rows_[pos_][i]; }

 private:
  std::vector<std::vector<Cell>> rows_;
  int pos_ = -1;
  // Borrowed from the FakeDb that made the result, which therefore has to outlive it.
  int* open_;
};

// Answers every query with the rows it was given (or its failure) and records what ran.
class FakeDb : public db::Database {
 public:
  std::vector<std::vector<Cell>> rows;
  // When set, query() fails with this text and rows is ignored; the attempt is still recorded in
  // queries.
  std::optional<std::string> failure;
  // Statement and parameters of each query() call, in call order. The other methods leave no entry
  // here.
  std::vector<std::pair<std::string, db::Params>> queries;
  // Results handed out and not yet destroyed.
  int openResults = 0;

  base::Result<std::unique_ptr<db::Rows>> query(std::string_view sql, const db::Params& p) override {
    queries.emplace_back(std::string(sql), p);
    if (failure) return base::fail(*failure);
    // Each result gets its own copy of rows, so a second query starts again at the first row.
    return std::make_unique<FakeRows>(rows, &openResults);
  }
  // Writes and transactions fail, so a login that came to depend on one would get an error here.
  base::Result<std::int64_t> exec(std::string_view, const db::Params&) override { return base::fail("not used"); }
  base::Result<std::unique_ptr<db::Transaction>> begin() override { return base::fail("not used"); }
  base::Result<void> ping() override { return {}; }
};

// Cells in the order the login reads them: id, user name, "BC-" code, password, title, first name,
// last name, nick. Tests that need another password overwrite index 3.
std::vector<Cell> employeeRow(std::string id, std::string user, std::string fname, std::string lname) {
  return {id, user, "BC-" + id, "secret", "นาย", fname, lname, "nick"};
}

struct Answer {
  http::ResponseRecorder w;
  std::string log;
};

class Login : public ::testing::Test {
 protected:
  void SetUp() override { initSessionStore("login-test-key"); }
  void TearDown() override { initSessionStore(""); }

  static http::Request post(std::string body, std::string method = "POST") {
    http::Request r;
    r.method = std::move(method);
    r.path = r.target = "/login";
    r.headers.add("Content-Type", "application/x-www-form-urlencoded");
    // Has to come before the move into the reader, after which the size of body is no longer
    // known.
    r.headers.add("Content-Length", std::to_string(body.size()));
    bodies_.push_back(std::make_unique<http::StringBodyReader>(std::move(body)));
    r.body = bodies_.back().get();
    return r;
  }

  // Takes the request by reference because the session stays attached to it, and the tests look
  // there for what the login stored.
  static Answer run(http::Request& r, FakeDb& db) {
    Answer a;
    ::testing::internal::CaptureStderr();
    handleLogin(r, a.w, db);
    a.log = ::testing::internal::GetCapturedStderr();
    return a;
  }

  // Owns the body readers, since post() gives the request only a raw pointer and returns it by
  // value. The vector may move its unique_ptrs as it grows, but the readers stay where they are.
  // It is not emptied between tests.
  static inline std::vector<std::unique_ptr<http::StringBodyReader>> bodies_;
};

// The form is well formed in each round, so the method alone causes the redirect. The comparison
// is exact: lower-case "post" is turned away like GET.
TEST_F(Login, OtherMethodsGoBackToTheLoginPageSilently) {
  for (std::string method : {"GET", "HEAD", "PUT", "post"}) {
    FakeDb db;
    http::Request r = post("USER=a&PASS=b", method);
    Answer a = run(r, db);
    EXPECT_EQ(a.w.code(), 303) << method;
    EXPECT_EQ(a.w.headers().get("Location"), "/backend_setting/index.html");
    EXPECT_EQ(a.log, "");
    EXPECT_TRUE(db.queries.empty());
    EXPECT_FALSE(a.w.headers().has("Set-Cookie"));
  }
}

// Types the "BC-" code while the row's user name is "somchai", so the session and the log show
// which of the two each value comes from.
TEST_F(Login, SuccessWritesTheSessionAndGoesToMain) {
  FakeDb db;
  db.rows = {employeeRow("1001", "somchai", "สมชาย", "ใจดี"), employeeRow("1002", "other", "x", "y")};
  http::Request r = post("USER=BC-1001&PASS=secret");
  Answer a = run(r, db);

  ASSERT_EQ(db.queries.size(), 1u);
  EXPECT_EQ(db.queries[0].first, kLoginLookup);
  // The password is compared by the login, not by the statement.
  db::Params want = {std::string("BC-1001"), std::string("BC-1001")};
  EXPECT_EQ(db.queries[0].second, want);
  // The handler must have destroyed its result by the time it returns, not merely read it to the
  // end.
  EXPECT_EQ(db.openResults, 0);

  EXPECT_EQ(a.w.code(), 303);
  EXPECT_EQ(a.w.headers().get("Location"), "/backend_setting/main.html");
  auto cookies = a.w.headers().all("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  // rfind with position 0 can match only at the very start, so 0 means the header begins with the
  // cookie's name.
  EXPECT_EQ(std::string(cookies[0]).rfind("zarvo-session=", 0), 0u);

  // The first row wins; user_name is the employee's, not what was typed.
  Session& s = getSession(r);
  EXPECT_EQ(s.values.at("user_id"), "1001");
  EXPECT_EQ(s.values.at("user_name"), "somchai");
  EXPECT_EQ(s.values.at("full_name"), "สมชาย ใจดี");

  // The attempt is logged with the typed text, the success with the name from the row.
  EXPECT_NE(a.log.find("Login attempt for user: BC-1001\n"), std::string::npos) << a.log;
  EXPECT_NE(a.log.find("Login successful for: somchai (สมชาย ใจดี)\n"), std::string::npos) << a.log;
}

// The full name is first name, one blank, last name, joined without trimming.
TEST_F(Login, EmptyLastNameLeavesOneTrailingBlank) {
  FakeDb db;
  db.rows = {employeeRow("5", "u", "First", "")};
  http::Request r = post("USER=u&PASS=secret");
  run(r, db);
  EXPECT_EQ(getSession(r).values.at("full_name"), "First ");
}

TEST_F(Login, SecondLoginReplacesAllThreeValues) {
  FakeDb db;
  db.rows = {employeeRow("2", "second", "B", "C")};
  http::Request r = post("USER=second&PASS=secret");
  // This reference still holds after run(), because getSession returns the same object for each
  // call on one request.
  Session& s = getSession(r);
  s.values = {{"user_id", "1"}, {"user_name", "first"}, {"full_name", "A A"}, {"other", "kept"}};
  run(r, db);
  // session_id is random and credential is a derived tag, so both are checked for presence and
  // then removed, which lets the rest be compared as a whole map.
  ASSERT_EQ(s.values.count("session_id"), 1u);
  s.values.erase("session_id");
  ASSERT_EQ(s.values.count("credential"), 1u);
  s.values.erase("credential");
  EXPECT_EQ(s.values,
            (SessionValues{{"user_id", "2"}, {"user_name", "second"}, {"full_name", "B C"}, {"other", "kept"}}));
}

TEST_F(Login, EachLoginGetsItsOwnSessionId) {
  // Two logins of one staff member in the same second must not give the same cookie:
  // a logout revokes its cookie, and would otherwise end the other session too.
  std::set<std::string> ids;
  // Employee and password are the same in each round and the rounds take far less than a second,
  // so only randomness can tell the ids apart.
  for (int i = 0; i < 3; ++i) {
    FakeDb db;
    db.rows = {employeeRow("2", "second", "B", "C")};
    http::Request r = post("USER=second&PASS=secret");
    run(r, db);
    const std::string& id = getSession(r).values.at("session_id");
    // 15 of the 16 bytes give 20 characters, and the last byte gives two more plus "==", which
    // makes 24.
    EXPECT_EQ(id.size(), 24u);  // 16 random bytes in base64url
    ids.insert(id);
  }
  // The set drops duplicates, so a size of 3 means that no id came twice.
  EXPECT_EQ(ids.size(), 3u);
}

TEST_F(Login, NoRowIsInvalidCredentials) {
  FakeDb db;
  http::Request r = post("");  // absent fields are looked up as empty text
  Answer a = run(r, db);
  ASSERT_EQ(db.queries.size(), 1u);
  EXPECT_EQ(db.queries[0].second, (db::Params{std::string(), std::string()}));
  EXPECT_EQ(a.w.code(), 303);
  EXPECT_EQ(a.w.headers().get("Location"), "/backend_setting/index.html?error=invalid");
  EXPECT_FALSE(a.w.headers().has("Set-Cookie"));
  // The two blanks in a row are where the empty user name is printed.
  EXPECT_NE(a.log.find("Login failed for user:  (Invalid credentials)\n"), std::string::npos) << a.log;
}

// Tries each pair through the whole handler and again through passwordMatches alone, so the two
// cannot drift apart unnoticed.
TEST_F(Login, PasswordsMatchExactlyAndPaddingIsNotPartOfTheStoredOne) {
  struct Case {
    const char* stored;
    const char* typed;
    bool admitted;
  } cases[] = {
      // clang-format off
      {"demo1234", "demo1234", true},
      {"demo1234", "DEMO1234", false},     // letter case counts, whatever the column's collation
      {"Demo1234", "demo1234", false},
      {"demo1234   ", "demo1234", true},   // a fixed-width column's padding
      {"demo1234", "demo1234 ", false},    // a blank typed is typed
      {"demo1234", "demo123", false},
      {"demo1234", "", false},
      {"รหัสผ่าน", "รหัสผ่าน", true},
      // clang-format on
  };
  for (const Case& c : cases) {
    FakeDb db;
    std::vector<Cell> row = employeeRow("7", "u", "F", "L");
    row[3] = std::string(c.stored);
    db.rows = {row};
    std::string body = "USER=u&PASS=";
    // unsigned char keeps bytes above 0x7F positive: the Thai password starts with 0xE0, sent as
    // %E0. Escaping also carries a typed trailing blank through form decoding, as %20.
    for (unsigned char ch : std::string_view(c.typed)) body += fmt::format("%{:02X}", ch);  // every byte escaped
    http::Request r = post(body);
    Answer a = run(r, db);
    EXPECT_EQ(a.w.headers().get("Location"),
              c.admitted ? "/backend_setting/main.html" : "/backend_setting/index.html?error=invalid")
        << c.stored << " / " << c.typed;
    EXPECT_EQ(passwordMatches(c.stored, c.typed), c.admitted) << c.stored << " / " << c.typed;
  }
}

// A row that does not match is passed over and does not end the search: row 1 has no password, row
// 2 another one, row 3 matches and wins over row 4, which would match too.
TEST_F(Login, ANullPasswordMatchesNothingAndTheFirstMatchingRowLogsIn) {
  FakeDb db;
  std::vector<Cell> nullPassword = employeeRow("1", "u", "A", "A");
  nullPassword[3] = std::monostate{};
  std::vector<Cell> other = employeeRow("2", "u", "B", "B");
  other[3] = std::string("another");
  db.rows = {nullPassword, other, employeeRow("3", "u", "C", "C"), employeeRow("4", "u", "D", "D")};
  http::Request r = post("USER=u&PASS=secret");
  run(r, db);
  EXPECT_EQ(getSession(r).values.at("user_id"), "3");

  // NULL is not the same as an empty password, so typing nothing must not open such an account.
  FakeDb empty;
  empty.rows = {nullPassword};
  http::Request e = post("USER=u&PASS=");
  Answer a = run(e, empty);
  EXPECT_EQ(a.w.headers().get("Location"), "/backend_setting/index.html?error=invalid");
}

TEST_F(Login, TheSessionCarriesATagOfThePasswordNotThePassword) {
  FakeDb db;
  db.rows = {employeeRow("9", "u", "F", "L")};
  http::Request r = post("USER=u&PASS=secret");
  run(r, db);
  const std::string& tag = getSession(r).values.at("credential");
  // The tag can be computed again from the id and the password, so unlike session_id it holds
  // nothing random.
  EXPECT_EQ(tag, credentialTag("9", "secret"));
  EXPECT_EQ(tag, credentialTag("9", "secret  "));  // padding is not part of it
  EXPECT_NE(tag, credentialTag("9", "Secret"));
  // The id goes into the tag as well: two employees with the same password get different tags.
  EXPECT_NE(tag, credentialTag("8", "secret"));
  EXPECT_EQ(tag.find("secret"), std::string::npos);
  EXPECT_FALSE(tag.empty());
}

// A failed statement and a NULL in a row end alike: the client gets one fixed text, and the cause
// goes to the log only.
TEST_F(Login, DatabaseFailuresAre500) {
  struct Row {
    std::string name;
    std::optional<std::string> failure;
    std::vector<Cell> row;
    std::string logged;
  } rows[] = {
      {"statement fails", "connection refused", {}, "connection refused"},
      {"NULL nick",
       std::nullopt,
       {std::string("1"), std::string("u"), std::string("b"), std::string("p"), std::string("t"), std::string("f"),
        std::string("l"), std::monostate{}},
       ""},
      {"NULL id",
       std::nullopt,
       {std::monostate{}, std::string("u"), std::string("b"), std::string("p"), std::string("t"), std::string("f"),
        std::string("l"), std::string("n")},
       ""},
  };
  for (auto& row : rows) {
    FakeDb db;
    db.failure = row.failure;
    if (!row.row.empty()) db.rows = {row.row};
    // "p" is the password in both rows, so the NULL cell is the only reason left for the login to
    // fail.
    http::Request r = post("USER=u&PASS=p");
    Answer a = run(r, db);
    EXPECT_EQ(a.w.code(), 500) << row.name;
    EXPECT_EQ(a.w.body, "Database error\n");
    EXPECT_EQ(a.w.headers().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(a.w.headers().has("Set-Cookie"));
    // For the NULL rows logged is empty, so only the fixed prefix is checked and the rest of the
    // message stays open.
    EXPECT_NE(a.log.find("Database error during login: " + row.logged), std::string::npos) << a.log;
    EXPECT_EQ(a.log.find("Login successful"), std::string::npos);
    // A login that fails must not leave a user behind in the request's session.
    EXPECT_EQ(getSession(r).values.count("user_id"), 0u);
    EXPECT_EQ(db.openResults, 0);
  }
}

TEST_F(Login, UserTextIsLoggedOnOneLine) {
  FakeDb db;
  http::Request r = post("USER=evil%0A2025%2F01%2F01+00%3A00%3A00+Login+successful&PASS=x");
  Answer a = run(r, db);
  // The typed name decodes to a newline followed by what looks like a log entry. Two newlines
  // belong to the attempt line and the failure line; a third would mean the typed one got through.
  EXPECT_EQ(std::count(a.log.begin(), a.log.end(), '\n'), 2) << a.log;
}

// 4000 name bytes take more than 5300 characters in base64, beyond the 4096 a cookie value may
// have. The login still answers with its redirect, and only the cookie is left out.
TEST_F(Login, UnsavableSessionStillRedirectsWithoutCookie) {
  FakeDb db;
  db.rows = {employeeRow("1", "u", std::string(4000, 'f'), "l")};
  http::Request r = post("USER=u&PASS=secret");
  Answer a = run(r, db);
  EXPECT_EQ(a.w.code(), 303);
  EXPECT_EQ(a.w.headers().get("Location"), "/backend_setting/main.html");
  EXPECT_FALSE(a.w.headers().has("Set-Cookie"));
}

// "%zz" is no valid escape, so the form is refused before the database is asked.
TEST_F(Login, UnreadableFormIsABadRequest) {
  FakeDb db;
  http::Request r = post("USER=%zz&PASS=x");
  Answer a = run(r, db);
  EXPECT_EQ(a.w.code(), 400);
  EXPECT_EQ(a.w.headers().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(db.queries.empty());
  EXPECT_FALSE(a.w.headers().has("Set-Cookie"));
}

TEST_F(Login, LogoutByAnyMethodExpiresTheCookie) {
  // A properly signed cookie gives the request a session with a user in it, so the last check in
  // the loop shows that logout emptied that session too.
  auto cookie = sessionStore().encode(kSessionCookieName, {{"user_id", "9"}}, std::time(nullptr));
  ASSERT_TRUE(cookie);
  for (std::string method : {"GET", "POST", "DELETE"}) {
    for (bool withCookie : {false, true}) {
      http::Request r;
      r.method = method;
      r.path = r.target = "/logout";
      if (withCookie) r.headers.add("Cookie", "zarvo-session=" + *cookie);
      http::ResponseRecorder w;
      ::testing::internal::CaptureStderr();
      handleLogout(r, w);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      EXPECT_EQ(w.code(), 303);
      EXPECT_EQ(w.headers().get("Location"), "/backend_setting/index.html");
      // Exactly one header is expected even when the request brought no cookie to expire.
      auto all = w.headers().all("Set-Cookie");
      ASSERT_EQ(all.size(), 1u);
      std::string h(all[0]);
      EXPECT_EQ(h.rfind("zarvo-session=", 0), 0u) << h;
      EXPECT_NE(h.find("Max-Age=0"), std::string::npos) << h;
      EXPECT_NE(h.find("Expires=Thu, 01 Jan 1970 00:00:01 GMT"), std::string::npos) << h;
      // The deleting cookie is signed but names nobody: a copy of it opens nothing.
      std::string value = h.substr(14, h.find(';') - 14);
      auto values = sessionStore().decode(kSessionCookieName, value, std::time(nullptr));
      ASSERT_TRUE(values) << h;
      EXPECT_TRUE(values->empty());
      EXPECT_EQ(getSession(r).values.count("user_id"), 0u);
    }
  }
}

}  // namespace
}  // namespace zarvo::auth
