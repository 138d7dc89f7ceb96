#include "pages/page_router.hpp"

#include <gtest/gtest.h>

#include "auth/session.hpp"
#include "http/recorder.hpp"

namespace zarvo::pages {
namespace {

TEST(PageRouter, PageNameAndKindOfUrlPaths) {
  struct Row {
    std::string_view path;
    std::string_view name;       // page name
    std::string_view extension;  // of the path
    bool page;
  } rows[] = {
      {"/", "index", "", true},
      {"/index", "index", "", true},
      {"/index.html", "index", ".html", true},
      {"/index/", "index", "", true},
      {"/.html", "index", ".html", true},
      {"/branches", "branches", "", true},
      {"/branches.html", "branches", ".html", true},
      {"/branches/", "branches", "", true},
      {"/backend_setting/main_news.html", "backend_setting/main_news", ".html", true},
      {"/backend_setting/", "backend_setting", "", true},
      {"/backend_setting/index.html", "backend_setting/index", ".html", true},
      {"/templates/navbar.html", "templates/navbar", ".html", true},
      {"/news.2024/list", "news.2024/list", "", true},
      {"/a\\b", "a\\b", "", true},
      {"/a.b\\c", "a.b\\c", "", true},
      {"/about", "about", "", true},
      {"/index.HTML", "index.HTML", ".HTML", false},
      {"/data.json", "data.json", ".json", false},
      {"/favicon.ico", "favicon.ico", ".ico", false},
      {"/backend_setting/css/style.css", "backend_setting/css/style.css", ".css", false},
      {"/x.html.bak", "x.html.bak", ".bak", false},
      {"/dir.d/", "dir.d", "", true},
      {"/x.html/", "x.html", "", true},  // only one ending is removed: the "/"
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(pageNameOf(r.path), r.name);
    EXPECT_EQ(extensionOf(r.path), r.extension);
    EXPECT_EQ(isPageRequest(r.path), r.page);
  }
}

TEST(PageRouter, GuardedPaths) {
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
  void SetUp() override { auth::initSessionStore("guard-test-key"); }
  void TearDown() override { auth::initSessionStore(""); }

  static http::Request request(std::string path, const auth::SessionValues* values) {
    http::Request r;
    r.method = "GET";
    r.path = r.target = std::move(path);
    if (values) {
      auto c = auth::sessionStore().encode(auth::kSessionCookieName, *values, std::time(nullptr));
      EXPECT_TRUE(c);
      r.headers.add("Cookie", "zarvo-session=" + c.value_or(""));
    }
    return r;
  }
};

TEST_F(Guard, AdmitsOnlyANonEmptyUserId) {
  const auth::SessionValues staff = {{"user_id", "1001"}, {"user_name", "u"}, {"full_name", "F L"}};
  const auth::SessionValues emptyId = {{"user_id", ""}, {"user_name", "u"}};
  const auth::SessionValues noId = {{"user_name", "u"}};
  struct Row {
    std::string name;
    const auth::SessionValues* values;
    bool admitted;
  } rows[] = {{"staff", &staff, true}, {"no cookie", nullptr, false}, {"empty id", &emptyId, false},
              {"no id", &noId, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    http::Request r = request("/backend_setting/main_news.html", row.values);
    http::ResponseRecorder w;
    ::testing::internal::CaptureStderr();
    bool ok = checkStaffSession(r, w);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, row.admitted);
    if (row.admitted) {
      EXPECT_FALSE(w.headerWritten());
      EXPECT_EQ(log, "");
    } else {
      EXPECT_EQ(w.status(), 303);
      EXPECT_EQ(w.headers().get("Location"), "/backend_setting/index.html");
      EXPECT_NE(log.find("Unauthorized access attempt to: /backend_setting/main_news.html\n"),
                std::string::npos)
          << log;
    }
  }
}

TEST_F(Guard, ForgedOrExpiredCookieIsRefused) {
  auto old = auth::sessionStore().encode(auth::kSessionCookieName, {{"user_id", "1"}},
                                         std::time(nullptr) - auth::kSessionMaxAge - 2);
  auth::SessionStore other("another key");
  auto forged = other.encode(auth::kSessionCookieName, {{"user_id", "1"}}, std::time(nullptr));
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

}  // namespace
}  // namespace zarvo::pages
