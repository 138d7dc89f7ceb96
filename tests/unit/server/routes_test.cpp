// The wiring of the catch-all route: the back office's guard runs before any loader or
// template.
#include "server/routes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "auth/session.hpp"
#include "http/recorder.hpp"
#include "pages/render.hpp"

namespace zarvo::server {
namespace {

namespace fs = std::filesystem;

// Only ping succeeds here, so a page that renders with this database got there without any data.
class NoDb : public db::Database {
 public:
  base::Result<std::unique_ptr<db::Rows>> query(std::string_view, const db::Params&) override {
    return base::fail("no database");
  }
  base::Result<std::int64_t> exec(std::string_view, const db::Params&) override { return base::fail("no"); }
  base::Result<std::unique_ptr<db::Transaction>> begin() override { return base::fail("no"); }
  base::Result<void> ping() override { return {}; }
};

class PageRoute : public ::testing::Test {
 protected:
  // The test writes and serves files by relative path, so the working directory moves to a folder
  // of its own. The process id keeps parallel runs apart, and remove_all clears what an earlier
  // process with the same id left. The shared templates are written empty, so a response body
  // holds just the page's own text.
  void SetUp() override {
    auth::initSessionStore("routes-test-key");
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("zarvo-routes-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    for (std::string_view f : pages::kSharedTemplateFiles) write(std::string(f), "");
  }
  // The old working directory comes back first, because the folder being deleted is the current
  // one until then.
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
    auth::initSessionStore("");
  }
  static void write(const std::string& file, std::string_view text) {
    fs::path p(file);
    if (!p.parent_path().empty()) fs::create_directories(p.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  // Null values mean a request without a Cookie header. Otherwise the cookie is encoded by the
  // store that SetUp initialised, stamped with the present time.
  static http::Request request(std::string path, const auth::SessionValues* values = nullptr) {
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
  fs::path old_, dir_;
};

TEST_F(PageRoute, GuardedPageWithoutSessionRunsNothing) {
  write("backend_setting/main_news.html", "secret");
  int calls = 0;
  // The loader counts its calls and returns an empty optional, which still lets the page render,
  // as the signed-in request shows.
  pages::LoaderTable loaders{{"backend_setting/main_news", [&](db::Database&, const http::Request&) {
                                ++calls;
                                return std::optional<pages::PageData>();
                              }}};
  NoDb db;
  http::Handler route = pageRoute(db, loaders);
  http::Request r = request("/backend_setting/main_news.html");
  http::ResponseRecorder w;
  ::testing::internal::CaptureStderr();
  route(r, w);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status(), 303);
  EXPECT_EQ(w.headers().get("Location"), "/backend_setting/index.html");
  EXPECT_EQ(w.body.find("secret"), std::string::npos);
  EXPECT_EQ(calls, 0);
  EXPECT_NE(log.find("Unauthorized access attempt to: /backend_setting/main_news.html"), std::string::npos);

  // Same route, path and loader table as before: the session cookie is the only difference, so it
  // alone must account for the page and the single loader call.
  auth::SessionValues staff = {{"user_id", "1"}, {"user_name", "u"}, {"full_name", "f l"}};
  http::Request ok = request("/backend_setting/main_news.html", &staff);
  http::ResponseRecorder w2;
  route(ok, w2);
  EXPECT_EQ(w2.body, "secret");
  EXPECT_EQ(calls, 1);

  // The login page itself is open.
  write("backend_setting/index.html", "login");
  // This request has no cookie and its page has no entry in the loader table, yet the file is
  // rendered.
  http::Request login = request("/backend_setting/index.html");
  http::ResponseRecorder w3;
  route(login, w3);
  EXPECT_EQ(w3.body, "login");
}

}  // namespace
}  // namespace zarvo::server
