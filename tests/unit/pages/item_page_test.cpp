/*
 * Public item pages are tested from small parsers up to whole answers. Item id, page number and
 * site origin are checked as plain functions; then a route with a fake loader runs against
 * template files in a temporary working directory, and a recorder captures status, headers and
 * body. The same directory serves the sitemap, robots and asset version tests. Since those files
 * are found by relative names, the fixture changes the current directory of the process and
 * restores it afterwards.
 */
#include "pages/item_page.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "auth/session.hpp"
#include "http/recorder.hpp"
#include "pages/asset_versions.hpp"
#include "pages/render.hpp"

namespace zarvo::pages {
namespace {

namespace fs = std::filesystem;

// An id must be written in its one plain form, from 1 to 2147483647. Signs, leading zeros, blanks,
// trailing characters and non-ASCII digits are refused, so one item does not answer under several
// addresses.
TEST(ItemId, OnlyPlainIdsInTheReadRange) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> id;
  } cases[] = {
      {"1", 1},
      {"42", 42},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"0", std::nullopt},
      {"007", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1a", std::nullopt},
      {"1 ", std::nullopt},
      {"12345678901", std::nullopt},
      {"1/", std::nullopt},
      {"๑", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(itemIdOf(c.text), c.id) << c.text;
}

// Unlike an item id, a bad page number is no error: it falls back to page 1. The largest accepted
// value is 999999, so 1000000 gives 1 as well.
TEST(PageNumber, PositiveNumbersElseOne) {
  struct Case {
    std::optional<std::string> text;
    int page;
  } cases[] = {{std::nullopt, 1}, {"", 1},   {"1", 1},  {"2", 2}, {"999999", 999999}, {"1000000", 1}, {"0", 1},
               {"-3", 1},         {"02", 1}, {"2x", 1}, {"x", 1}};
  for (const auto& c : cases) EXPECT_EQ(pageNumberOf(c.text), c.page) << c.text.value_or("(none)");
}

// A configured address wins over the request. Otherwise the Host header is used if it is a plain
// host with an optional port. Since the origin is written into pages, a path, markup, user part or
// 300-character name is not echoed but replaced by localhost.
TEST(SiteOrigin, ConfiguredElseTheRequestsPlainHost) {
  struct Case {
    std::string configured;
    bool tls;
    std::string host;
    std::string origin;
  } cases[] = {
      {"https://www.example.co.th", false, "other.example", "https://www.example.co.th"},
      {"", false, "shop.example:8080", "http://shop.example:8080"},
      {"", true, "shop.example", "https://shop.example"},
      {"", false, "[::1]:9900", "http://[::1]:9900"},
      {"", false, "", "http://localhost"},
      {"", false, "a.example/evil", "http://localhost"},
      {"", false, "a.example\"><script>", "http://localhost"},
      {"", false, "user@a.example", "http://localhost"},
      {"", false, std::string(300, 'a'), "http://localhost"},
  };
  for (const auto& c : cases) {
    http::Request r;
    // The empty case sends no Host header at all, rather than an empty one.
    if (!c.host.empty()) r.headers.add("Host", c.host);
    EXPECT_EQ(siteOrigin(r, SiteAddress{c.configured, c.tls}), c.origin) << c.host;
  }
}

// A working directory with the shared template files, a "not found" page and an item page.
class ItemRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auth::initSessionStore("item-page-test-key");
    old_ = fs::current_path();
    // The process id and the test name make the directory unique, so test processes running side
    // by side do not share files.
    dir_ = fs::temp_directory_path() / ("zarvo-item-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "backend_setting" / "templates");
    fs::create_directories(dir_ / "templates");
    fs::create_directories(dir_ / "things");
    // Must come before the writes below, which use relative names, and after the directories
    // exist, because ofstream creates none.
    fs::current_path(dir_);
    // Empty files are enough for the shared templates: they have to be present, but add nothing to
    // the expected bodies.
    for (std::string_view f : kSharedTemplateFiles) write(std::string(f), "");
    write("templates/not_found.html", "<p>not found {{.LoadFailed}}</p>");
    write("things/item.html", "<p>{{.Name}} {{.PageURL}}</p>");
    write("things/index.html", "<p>list {{.Page}}</p>");
  }
  void TearDown() override {
    // Leaves the directory before deleting it, so the process is not left in one that no longer
    // exists.
    fs::current_path(old_);
    fs::remove_all(dir_);
    auth::initSessionStore("");
  }
  static void write(const std::string& file, std::string_view text) { std::ofstream(file) << text; }

  // The loader replaces the database: id 7 is found, 9 fails and the rest are missing, which
  // covers its three outcomes. The fixed site address makes the page URLs predictable.
  static ItemRoute route() {
    return ItemRoute{
        "/things/",
        "things/item",
        [](std::int64_t id) -> ItemLoad {
          if (id == 7) return {ItemLoad::Outcome::found, {{"Name", tmpl::Value("seven")}}};
          if (id == 9) return {ItemLoad::Outcome::failed, {}};
          return {ItemLoad::Outcome::missing, {}};
        },
        "things/index",
        [](int page) {
          return std::optional<PageData>(PageData{{"Page", tmpl::Value(page)}});
        },
        SiteAddress{"https://site.example", false},
    };
  }

  fs::path old_, dir_;
};

// A failed load answers 503 and a missing item 404, with the same template telling them apart by
// LoadFailed. An id that does not parse, or one with a trailing slash, is answered like a missing
// item. The bare prefix leads to the list, on page 1 unless the query names another.
TEST_F(ItemRouteTest, AnswersByWhatTheLoaderFound) {
  struct Case {
    std::string path, query;
    int status;
    std::string body;
  } cases[] = {
      {"/things/7", "", 200, "<p>seven https://site.example/things/7</p>"},
      {"/things/8", "", 404, "<p>not found false</p>"},
      {"/things/9", "", 503, "<p>not found true</p>"},
      {"/things/x", "", 404, "<p>not found false</p>"},
      {"/things/7/", "", 404, "<p>not found false</p>"},
      {"/things/", "", 200, "<p>list 1</p>"},
      {"/things/", "page=3", 200, "<p>list 3</p>"},
  };
  ItemRoute r = route();
  for (const auto& c : cases) {
    http::Request req;
    req.method = "GET";
    req.path = req.target = c.path;
    req.rawQuery = c.query;
    http::ResponseRecorder w;
    ::testing::internal::CaptureStderr();
    handleItemRoute(req, w, r);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.code(), c.status) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    EXPECT_EQ(w.headers().get("Content-Type"), "text/html; charset=utf-8") << c.path;
  }
}

TEST_F(ItemRouteTest, SitemapAndRobotsUseTheOrigin) {
  SiteAddress address{"https://site.example", false};
  http::Request req;
  http::ResponseRecorder w;
  handleSitemap(
      req, w,
      [] {
        // The second entry tests XML escaping of the path.
        return base::Result<std::vector<SitemapEntry>>(
            std::vector<SitemapEntry>{{"/things/7", "2025-03-07"}, {"/things/<&>", ""}});
      },
      address);
  EXPECT_EQ(w.code(), 200);
  EXPECT_NE(w.body.find("<url><loc>https://site.example/things/7</loc><lastmod>2025-03-07</lastmod></url>"),
            std::string::npos);
  EXPECT_NE(w.body.find("<loc>https://site.example/things/&lt;&amp;&gt;</loc>"), std::string::npos);
  http::ResponseRecorder failed;
  ::testing::internal::CaptureStderr();
  // When the entries cannot be loaded the answer is 503, not an empty sitemap that would claim
  // there are no pages.
  handleSitemap(
      req, failed, [] { return base::Result<std::vector<SitemapEntry>>(std::unexpected(base::Error{"down"})); },
      address);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.code(), 503);
  http::ResponseRecorder robots;
  handleRobots(req, robots, address);
  EXPECT_NE(robots.body.find("Disallow: /backend_setting/\n"), std::string::npos);
  EXPECT_NE(robots.body.find("Sitemap: https://site.example/sitemap.xml\n"), std::string::npos);
}

TEST_F(ItemRouteTest, AssetVersionsHoldOnlyForTheRecordedFile) {
  fs::create_directories("assets/css");
  fs::create_directories("assets/vendor");
  write("assets/css/a.css", "body{}");
  write("assets/css/b.css", "p{}");
  // The list is written after the files, as the build does.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Each line holds a path, a version and a size in bytes. "body{}" has the recorded 6 bytes,
  // while b.css has 3 against a recorded 999. The line without these parts must not spoil the
  // others.
  write("assets/vendor/asset-versions.txt",
        "/assets/css/a.css 0123456789abcdef 6\n/assets/css/b.css fedcba9876543210 999\nbroken line\n");
  AssetVersions versions;
  EXPECT_EQ(versions.url("/assets/css/a.css"), "/assets/css/a.css?v=0123456789abcdef");
  // A version is current only if it equals the recorded one; a difference in the last digit or an
  // empty version is refused.
  EXPECT_TRUE(versions.isCurrent("/assets/css/a.css", "0123456789abcdef"));
  EXPECT_FALSE(versions.isCurrent("/assets/css/a.css", "0123456789abcdee"));
  EXPECT_FALSE(versions.isCurrent("/assets/css/a.css", ""));
  EXPECT_EQ(versions.url("/assets/css/b.css"), "/assets/css/b.css");  // size differs: edited since
  EXPECT_EQ(versions.url("/assets/css/none.css"), "/assets/css/none.css");
  // Edited after the list (same size): no longer trusted.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The new text also has 6 bytes, so the size cannot reveal the edit and the later modification
  // time has to. The pauses keep the file times apart.
  write("assets/css/a.css", "html{}");
  EXPECT_EQ(versions.url("/assets/css/a.css"), "/assets/css/a.css");
  EXPECT_FALSE(versions.isCurrent("/assets/css/a.css", "0123456789abcdef"));
  // A new list is read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write("assets/vendor/asset-versions.txt", "/assets/css/a.css 1111111111111111 6\n");
  // The same object picks up the rewritten list, so a new build needs no restart. The list is
  // again newer than the stylesheet, which makes its version valid once more.
  EXPECT_EQ(versions.url("/assets/css/a.css"), "/assets/css/a.css?v=1111111111111111");
}

}  // namespace
}  // namespace zarvo::pages
