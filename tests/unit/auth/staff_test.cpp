/*
 * Checks which paths need a staff session, when checkStaffSession lets a request pass, and what
 * sessionUser takes from the session. Requests carry real cookies signed by the shared store, so
 * the fixture has to install a key before request() can build one.
 */
#include "auth/staff.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "auth/session.hpp"
#include "http/recorder.hpp"

namespace zarvo::auth {
namespace {

// Below /backend_setting/ a path is guarded unless it ends in index.html or lies in a css, js or
// images directory. The directory decides, not the file type: logo.png is open under images/ but
// guarded directly under the root. The prefix counts only at the start and with its slash, so
// /backend_settings/ is outside.
TEST(Staff, GuardedPaths) {
  struct Row {
    std::string_view path;
    bool guarded;
  } rows[] = {
      {"/backend_setting/main_news.html", true},
      {"/backend_setting/main.html", true},
      {"/backend_setting/", true},
      {"/backend_setting/logo.png", true},
      {"/backend_setting/fonts/a.woff", true},
      {"/backend_setting/templates/backend_menu.html", true},
      {"/backend_setting/main_news", true},
      {"/backend_setting/index.html", false},
      {"/backend_setting/sub/index.html", false},
      {"/backend_setting/css/style.css", false},
      {"/backend_setting/js/app.js", false},
      {"/backend_setting/images/logo.png", false},
      {"/backend_setting/deep/css/x.css", false},
      {"/backend_setting", false},  // the router redirects it to the subtree root first
      {"/backend_settings/main.html", false},
      {"/index.html", false},
      {"/", false},
      {"/css/backend_setting/main.html", false},
  };
  for (const auto& r : rows) EXPECT_EQ(isGuardedPath(r.path), r.guarded) << r.path;
}

class Guard : public ::testing::Test {
 protected:
  void SetUp() override { initSessionStore("guard-test-key"); }
  void TearDown() override { initSessionStore(""); }

  // A null values means no Cookie header at all, which is a different case from a signed session
  // that lacks a user id.
  static http::Request request(std::string path, const SessionValues* values) {
    http::Request r;
    r.method = "GET";
    r.path = r.target = std::move(path);
    if (values) {
      auto c = sessionStore().encode(kSessionCookieName, *values, std::time(nullptr));
      // ASSERT_TRUE works only in functions returning void, so a failed encode is reported here
      // and value_or keeps the next line from reading a missing value.
      EXPECT_TRUE(c);
      r.headers.add("Cookie", "zarvo-session=" + c.value_or(""));
    }
    return r;
  }
};

// Only user_id counts, and it must not be empty; a user name alone admits nobody.
TEST_F(Guard, AdmitsOnlyANonEmptyUserId) {
  const SessionValues staff = {{"user_id", "1001"}, {"user_name", "u"}, {"full_name", "F L"}};
  const SessionValues emptyId = {{"user_id", ""}, {"user_name", "u"}};
  const SessionValues noId = {{"user_name", "u"}};
  struct Row {
    std::string name;
    const SessionValues* values;
    bool admitted;
  } rows[] = {
      {"staff", &staff, true}, {"no cookie", nullptr, false}, {"empty id", &emptyId, false}, {"no id", &noId, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    http::Request r = request("/backend_setting/main_news.html", row.values);
    http::ResponseRecorder w;
    ::testing::internal::CaptureStderr();
    bool ok = checkStaffSession(r, w);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, row.admitted);
    if (row.admitted) {
      // An admitted request must come back with its response unwritten, because the page's handler
      // still has to answer it. A refused one already has its redirect, so the caller must stop
      // there.
      EXPECT_FALSE(w.headerWritten());
      EXPECT_EQ(log, "");
    } else {
      EXPECT_EQ(w.status(), 303);
      EXPECT_EQ(w.headers().get("Location"), "/backend_setting/index.html");
      EXPECT_NE(log.find("Unauthorized access attempt to: /backend_setting/main_news.html\n"), std::string::npos)
          << log;
    }
  }
}

// The old cookie has the right key and the forged one the right time, so each has a single reason
// to be refused.
TEST_F(Guard, ForgedOrExpiredCookieIsRefused) {
  auto old = sessionStore().encode(kSessionCookieName, {{"user_id", "1"}}, std::time(nullptr) - kSessionMaxAge - 2);
  SessionStore other("another key");
  auto forged = other.encode(kSessionCookieName, {{"user_id", "1"}}, std::time(nullptr));
  for (const std::string& value : {*old, *forged}) {
    http::Request r;
    r.method = "GET";
    r.path = "/backend_setting/main.html";
    r.headers.add("Cookie", "zarvo-session=" + value);
    http::ResponseRecorder w;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(checkStaffSession(r, w));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.status(), 303);
  }
}

// sessionUser asks only whether user_id is present, so an empty one still yields the names.
// Without the key it returns an empty member, even though the names are set. checkStaffSession is
// stricter and refuses the empty id.
TEST_F(Guard, UserOfASessionWithAnEmptyIdIsTakenAsItIs) {
  auth::SessionValues emptyId = {{"user_id", ""}, {"user_name", "n"}, {"full_name", "f"}};
  http::Request r = request("/", &emptyId);
  StaffMember u = sessionUser(r);
  EXPECT_EQ(u.UserID, "");
  EXPECT_EQ(u.UserName, "n");
  EXPECT_EQ(u.FullName, "f");
  auth::SessionValues noId = {{"user_name", "n"}, {"full_name", "f"}};
  http::Request r2 = request("/", &noId);
  StaffMember v = sessionUser(r2);
  EXPECT_EQ(v.UserName, "");
  EXPECT_EQ(v.FullName, "");
}

}  // namespace
}  // namespace zarvo::auth
