/*
 * Renders pages from real template files in a temporary directory and compares status, body and
 * log. Tests write their page files, build a request and pass it either straight to renderPage,
 * through the fixture's helper that captures stderr, or to handlePage with a table of loaders. The
 * later tests edit, remove or leave alone the files between requests to see when a kept template
 * set is used again. Working directory, session store and template cache belong to the whole
 * process, so the fixture puts back the directory, and cache counts are compared as differences.
 */
#include "pages/render.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "auth/session.hpp"
#include "http/recorder.hpp"
#include "pages/page_router.hpp"
#include "pages/template_cache.hpp"
#include "pages/thai_format.hpp"

namespace zarvo::pages {
namespace {

namespace fs = std::filesystem;

// A working directory of its own holding the nine shared template files, each a small
// named template, and whatever page files a test adds.
class SiteDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before a test calls request() with session values, which encodes the cookie with
    // this store.
    auth::initSessionStore("render-test-key");
    old_ = fs::current_path();
    // Process id and test name keep test processes running side by side out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("zarvo-render-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run that was cut short may have left a directory of the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "templates");
    fs::create_directories(dir_ / "backend_setting" / "templates");
    // From here on relative names lead into the test's directory, both in write() and in the
    // template loading, which is given no root.
    fs::current_path(dir_);
    for (std::string_view f : kSharedTemplateFiles) {
      std::string base = fs::path(f).stem().string();
      // The text is the file's own base name, so "templates/navbar.html" holds "[navbar]" and the
      // output shows which shared file was used.
      write(std::string(f), "[" + base + "]");
    }
  }
  void TearDown() override {
    // Leave the directory before deleting it; otherwise the process would be left with a working
    // directory that no longer exists.
    fs::current_path(old_);
    fs::remove_all(dir_);
    // The store outlives the test, so it is set up anew and this fixture's key does not carry
    // over.
    auth::initSessionStore("");
  }

  // Replaces the content in place. The stream is a temporary, so the file is flushed and closed
  // when the statement ends, and a rendering right after it reads the whole text.
  static void write(const std::string& file, std::string_view text) {
    // A bare name such as "index.html" has an empty parent path; "." stands in for it and already
    // exists.
    fs::create_directories(fs::path(file).parent_path().empty() ? fs::path(".") : fs::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  // Without values no cookie is sent, and the page sees a visitor who is not logged in.
  static http::Request request(std::string path, const auth::SessionValues* values = nullptr) {
    http::Request r;
    r.method = "GET";
    // Assignment runs from right to left: the path is moved into target and then copied to path.
    r.path = r.target = std::move(path);
    if (values) {
      auto c = auth::sessionStore().encode(auth::kSessionCookieName, *values, std::time(nullptr));
      r.headers.add("Cookie", "zarvo-session=" + c.value());
    }
    return r;
  }

  struct Rendered {
    http::ResponseRecorder w;
    std::string log;
  };
  // Takes the page name as given, so neither the router nor a loader has a part in it. Stderr is
  // captured just around renderPage, which leaves in log what that one call wrote.
  static Rendered render(http::Request& r, std::string_view page, std::optional<PageData> data = {}) {
    Rendered out;
    ::testing::internal::CaptureStderr();
    renderPage(r, out.w, page, std::move(data));
    out.log = ::testing::internal::GetCapturedStderr();
    return out;
  }

  fs::path old_, dir_;
};

// The model holds CurrentPage, CurrentYear, CurrentDate and User, hence the length 4. With no
// session the three user fields are empty and leave the two slashes. The partial is called by its
// base name, not by its path under templates.
TEST_F(SiteDir, PageModelHoldsTheFourCommonValues) {
  write("index.html",
        "<p>{{len .}}|{{.CurrentPage}}|{{.CurrentYear}}|{{.CurrentDate}}|"
        "{{.User.UserID}}/{{.User.UserName}}/{{.User.FullName}}|{{template \"navbar.html\" .}}</p>");
  http::Request r = request("/");
  Rendered got = render(r, "index");
  std::time_t t = std::time(nullptr);
  std::tm now{};
  localtime_r(&t, &now);
  // tm_year counts from 1900 and tm_mon from 0, while formatThaiDate takes the full year and
  // months from 1.
  std::string want = "<p>4|index|" + std::to_string(now.tm_year + 1900) + "|" +
                     formatThaiDate(now.tm_year + 1900, now.tm_mon + 1, now.tm_mday) + "|//|[navbar]</p>";
  EXPECT_EQ(got.w.code(), 200);
  EXPECT_EQ(got.w.body, want);
  EXPECT_EQ(got.w.headers().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(got.log, "");
}

// Passing the day in makes the date independent of the clock. tm_mon 2 is March, and the Buddhist
// year is 2025 + 543 = 2568.
TEST_F(SiteDir, PageModelOnAFixedDay) {
  std::tm day{};
  day.tm_year = 2025 - 1900;
  day.tm_mon = 2;
  day.tm_mday = 7;
  auth::SessionValues staff = {{"user_id", "1001"}, {"user_name", "somchai"}, {"full_name", "สมชาย ใจดี"}};
  http::Request r = request("/backend_setting/main_news.html", &staff);
  PageData data = {{"Items", tmpl::Value(tmpl::Value::List{1, 2})}, {"CurrentPage", "from loader"}};
  auto model = pageModel(r, "backend_setting/main_news", data, day);
  // Four common values plus Items; the loader's CurrentPage shares its key with a common value and
  // adds no entry.
  EXPECT_EQ(model.size(), 5u);
  EXPECT_EQ(model.at("CurrentDate").asString(), "7 มีนาคม 2568");
  // Stops the test on another kind, before asInt() is called on it.
  ASSERT_EQ(model.at("CurrentYear").kind(), tmpl::Kind::Int);
  EXPECT_EQ(model.at("CurrentYear").asInt(), 2025);
  EXPECT_EQ(model.at("CurrentPage").asString(), "main_news");  // the common value wins
  EXPECT_EQ(model.at("Items").asList().size(), 2u);
  const tmpl::Record& user = model.at("User").asRecord();
  // The fields are read by position below, so the size is made sure of first. Their order matters
  // too: it is the order in which a script would get them.
  ASSERT_EQ(user.size(), 3u);
  EXPECT_EQ(user.name(0), "UserID");
  EXPECT_EQ(user.value(0).asString(), "1001");
  EXPECT_EQ(user.name(1), "UserName");
  EXPECT_EQ(user.value(1).asString(), "somchai");
  EXPECT_EQ(user.name(2), "FullName");
  EXPECT_EQ(user.value(2).asString(), "สมชาย ใจดี");

  // The lowest month index and a one-digit day, this time without loader data.
  day.tm_mon = 0;
  day.tm_mday = 1;
  EXPECT_EQ(pageModel(r, "x", std::nullopt, day).at("CurrentDate").asString(), "1 มกราคม 2568");
}

// For "backend_setting/main_news" the directory is dropped in both places, but CurrentPage is
// "main_news" while the set's name keeps the ending, "main_news.html".
TEST_F(SiteDir, CurrentPageAndSetNameComeFromTheLastElement) {
  write("backend_setting/main_news.html", "{{.CurrentPage}} {{template \"backend_menu.html\" .}}");
  http::Request r = request("/backend_setting/main_news.html");
  Rendered got = render(r, "backend_setting/main_news");
  EXPECT_EQ(got.w.body, "main_news [backend_menu]");

  auto set = loadTemplateSet("backend_setting/main_news");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->name(), "main_news.html");
  // The page does not call this template; shared files belong to the set whether used or not.
  EXPECT_TRUE(set->has("datatable_code.html"));
}

// Both functions are tried with literals, and formatNumber also with a value from the loader's
// data. 999.995 gets no separator, because it is below 1000 before it is rounded.
TEST_F(SiteDir, TemplateFunctionsAreRegistered) {
  write("prices.html", "{{add 2 3}} {{formatNumber 1234567.891}} {{formatNumber .P}} {{add -1 1}}");
  http::Request r = request("/prices");
  Rendered got = render(r, "prices", PageData{{"P", 999.995}});
  EXPECT_EQ(got.w.body, "5 1,234,567.89 1000.00 0");
}

// Templates are kept by base name. The page is parsed first as "navbar.html", then the shared
// templates/navbar.html takes the same name, so running the page by name gives the shared text.
TEST_F(SiteDir, ALaterFileWithTheSameBaseNameReplacesThePage) {
  write("other/navbar.html", "page copy");
  http::Request r = request("/other/navbar.html");
  Rendered got = render(r, "other/navbar");
  EXPECT_EQ(got.w.body, "[navbar]");
}

// The set is loaded whole before anything runs, so a missing shared file fails even a page that
// does not call it.
TEST_F(SiteDir, MissingSharedFileIs500NamingTheFile) {
  write("index.html", "never uses the footer");
  fs::remove("templates/footer.html");
  http::Request r = request("/");
  Rendered got = render(r, "index");
  EXPECT_EQ(got.w.status(), 500);
  EXPECT_NE(got.w.body.find("templates/footer.html"), std::string::npos) << got.w.body;
  EXPECT_EQ(got.w.headers().get("Content-Type"), "text/plain; charset=utf-8");
  // The error body ends with a newline that is not part of the message; it is cut off to find the
  // same message in the log.
  std::string message = got.w.body.substr(0, got.w.body.size() - 1);
  EXPECT_NE(got.log.find("Error parsing templates: " + message + "\n"), std::string::npos) << got.log;
}

TEST_F(SiteDir, SyntaxErrorIs500) {
  // An "if" without a condition fails in parsing, before any output, so the status can still be
  // 500.
  write("index.html", "{{if}}");
  http::Request r = request("/");
  Rendered got = render(r, "index");
  EXPECT_EQ(got.w.status(), 500);
  EXPECT_NE(got.log.find("Error parsing templates: "), std::string::npos);
}

// The type of .CurrentPage is not known until the page runs, so add fails in the middle. What came
// before it has already been written with status 200; the error can no longer change that and goes
// to the log.
TEST_F(SiteDir, ExecutionErrorHalfWayKeepsTheFirstHalf) {
  write("index.html", "<p>first half</p>{{add 1 .CurrentPage}}<p>second half</p>");
  http::Request r = request("/");
  Rendered got = render(r, "index");
  EXPECT_EQ(got.w.code(), 200);
  EXPECT_EQ(got.w.body, "<p>first half</p>");
  EXPECT_NE(got.log.find("Error executing template: "), std::string::npos) << got.log;
  // One newline means one log line for one failure.
  EXPECT_EQ(std::count(got.log.begin(), got.log.end(), '\n'), 1);
}

TEST_F(SiteDir, WrongArgumentToAFunctionIsAnExecutionError) {
  write("index.html", "before {{formatNumber .CurrentPage}} after");
  http::Request r = request("/");
  Rendered got = render(r, "index");
  EXPECT_EQ(got.w.code(), 200);
  // The text in front of the failing action is kept to the last blank.
  EXPECT_EQ(got.w.body, "before ");
  EXPECT_NE(got.log.find("Error executing template: "), std::string::npos) << got.log;
}

// ---- handlePage on pages ---------------------------------------------------

TEST_F(SiteDir, LoaderRunsOnlyForItsExactPageNameAndBeforeTemplates) {
  // The two names differ in case alone, so the test needs a file system that tells them apart;
  // elsewhere the second write would replace the first file.
  write("branches.html", "{{range .Provinces}}[{{.}}]{{end}}");
  write("Branches.html", "other case: {{len .}}");
  int calls = 0;
  LoaderTable loaders;
  // Counts its calls, to tell a page that was given loader data from one that was merely rendered.
  loaders["branches"] = [&](const http::Request&) -> std::optional<PageData> {
    ++calls;
    return PageData{{"Provinces", tmpl::Value(tmpl::Value::List{"กรุงเทพ", "a&b"})}};
  };
  // Three spellings of one page: the router turns each into "branches", the key in the table.
  for (std::string path : {"/branches", "/branches.html", "/branches/"}) {
    http::Request r = request(path);
    http::ResponseRecorder w;
    handlePage(r, w, loaders);
    // List items come in order and are escaped on output, so "a&b" appears as "a&amp;b".
    EXPECT_EQ(w.body, "[กรุงเทพ][a&amp;b]") << path;
  }
  EXPECT_EQ(calls, 3);
  {
    http::Request r = request("/Branches");
    http::ResponseRecorder w;
    handlePage(r, w, loaders);
    // No loader has the key "Branches", so the page gets the four common values and the count
    // stays at 3.
    EXPECT_EQ(w.body, "other case: 4");
    EXPECT_EQ(calls, 3);
  }
  // The loader runs even when the templates then fail to parse.
  fs::remove("templates/navbar.html");
  http::Request r = request("/branches");
  http::ResponseRecorder w;
  ::testing::internal::CaptureStderr();
  handlePage(r, w, loaders);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(w.status(), 500);
}

// A loader may return no data; the page is still rendered, with the model a page without a loader
// would get.
TEST_F(SiteDir, LoaderWithoutDataLeavesTheCommonValues) {
  write("main_promotion.html", "{{len .}}");
  LoaderTable loaders{{"main_promotion", [](const http::Request&) { return std::optional<PageData>(); }}};
  http::Request r = request("/main_promotion.html");
  http::ResponseRecorder w;
  handlePage(r, w, loaders);
  EXPECT_EQ(w.body, "4");
}

// A path with another extension is sent as it stands, with its braces untouched. "/about" counts
// as a page by its extension but has no file, and ends in the same 404 as a missing icon.
TEST_F(SiteDir, NonPageExtensionsAndMissingPagesGoToTheFileRoutine) {
  write("index.html", "rendered {{.CurrentPage}}");
  write("index.HTML", "raw {{.CurrentPage}}");
  write("data.json", "{\"raw\": \"{{.X}}\"}");
  int calls = 0;
  // The key equals the page name the router gives for "/data.json". A count of 0 at the end shows
  // that the extension is looked at before the loaders.
  LoaderTable loaders{{"data.json", [&](const http::Request&) {
                         ++calls;
                         return std::optional<PageData>();
                       }}};
  struct Row {
    std::string path;
    int status;
    std::string body;
  } rows[] = {
      {"/index.HTML", 200, "raw {{.CurrentPage}}"},
      {"/data.json", 200, "{\"raw\": \"{{.X}}\"}"},
      {"/about", 404, "404 page not found\n"},
      {"/favicon.ico", 404, "404 page not found\n"},
      {"/index", 200, "rendered index"},
  };
  for (const auto& row : rows) {
    http::Request r = request(row.path);
    http::ResponseRecorder w;
    handlePage(r, w, loaders);
    EXPECT_EQ(w.code(), row.status) << row.path;
    EXPECT_EQ(w.body, row.body) << row.path;
  }
  EXPECT_EQ(calls, 0);
}

// --- templates kept between requests ---------------------------------------

// Modification time of a file, to put it back after an edit as a coarse file system
// clock would have left it.
timespec modifiedAt(const std::string& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return st.st_mtim;
}
void setModified(const std::string& file, timespec t) {
  // The first entry is the access time, the second the modification time. The file's change time
  // cannot be set this way; the system moves it on with this very call.
  timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Each row renders a page twice, edits one file and renders again. The rows are made so that size
// or modification time alone would miss some of the edits.
TEST_F(SiteDir, AnEditShowsOnTheVeryNextRequest) {
  struct Edit {
    const char* what;
    std::string file;
    std::string before, after;
    bool keepModified;  // put the old modification time back after the edit
    bool replace;       // write a new file and rename it over the old one
  };
  const std::vector<Edit> edits = {
      {"same size, same second", "index.html", "AAAA {{.CurrentPage}}", "BBBB {{.CurrentPage}}", false, false},
      {"same size, modification time put back", "index.html", "AAAA", "BBBB", true, false},
      {"other size", "index.html", "short", "a longer text", false, false},
      {"renamed into place, same size, time put back", "index.html", "AAAA", "CCCC", true, true},
      {"a shared file", "templates/footer.html", "{{define \"x\"}}1{{end}}", "{{define \"x\"}}2{{end}}", false, false},
  };
  for (const auto& e : edits) {
    // Puts both files back to a known state, so that a row does not depend on the one before it.
    // The template "x" does not exist yet; the writes below supply it or replace the page that
    // calls it.
    write("index.html", "{{template \"x\"}}");
    write("templates/footer.html", "[footer]");
    write(e.file, e.before);
    // In the row that edits a shared file the page calls "x" from the footer, so the edit reaches
    // the output through another file.
    if (e.file != "index.html") write("index.html", "page {{template \"x\"}}");
    http::Request r1 = request("/");
    Rendered first = render(r1, "index");
    ASSERT_EQ(first.w.status(), 200) << e.what << first.w.body;
    http::Request again = request("/");
    // The second request may be served from the kept set and has to give the same body.
    EXPECT_EQ(render(again, "index").w.body, first.w.body) << e.what;

    // Must be read before the edit, which changes it.
    timespec old = modifiedAt(e.file);
    // Renaming puts a different file under the old name, whereas the other branch rewrites the
    // same file in place.
    if (e.replace) {
      write(e.file + ".new", e.after);
      fs::rename(e.file + ".new", e.file);
    } else {
      write(e.file, e.after);
    }
    if (e.keepModified) setModified(e.file, old);
    http::Request r2 = request("/");
    Rendered second = render(r2, "index");
    ASSERT_EQ(second.w.status(), 200) << e.what << second.w.body;
    EXPECT_NE(second.w.body, first.w.body) << e.what;
    // Rendered afresh, the edited set gives the same page as the kept one.
    templateCache().clear();
    http::Request r3 = request("/");
    EXPECT_EQ(render(r3, "index").w.body, second.w.body) << e.what;
  }
}

TEST_F(SiteDir, UnchangedTemplatesAreParsedOnce) {
  write("index.html", "<p>{{.CurrentPage}}</p>{{template \"navbar.html\"}}");
  // The counters belong to the shared cache and include earlier tests, so just the differences
  // count.
  auto before = templateCache().counts();
  std::string body;
  for (int i = 0; i < 3; ++i) {
    http::Request r = request("/");
    Rendered got = render(r, "index");
    if (i == 0) body = got.w.body;
    EXPECT_EQ(got.w.body, body);
  }
  auto after = templateCache().counts();
  // The first request parses; the two after it reuse the set.
  EXPECT_EQ(after.parsed - before.parsed, 1u);
  // Files written a moment ago might change again within the same clock tick: their
  // content is compared, not their stamps trusted.
  EXPECT_EQ(after.reusedByContent - before.reusedByContent, 2u);

  // Once the files are older than the window, the stamps alone decide.
  std::this_thread::sleep_for(std::chrono::nanoseconds(TemplateCache::kRacyWindowNs + 200'000'000));
  for (int i = 0; i < 3; ++i) {
    http::Request r = request("/");
    EXPECT_EQ(render(r, "index").w.body, body);
  }
  auto later = templateCache().counts();
  EXPECT_EQ(later.parsed - after.parsed, 0u);
  // Three requests: one still compares content, since the set was stamped while its files were
  // new, and the other two are settled by the stamps.
  EXPECT_EQ(later.reusedByContent - after.reusedByContent, 1u);
  EXPECT_EQ(later.reusedByStamp - after.reusedByStamp, 2u);

  // An edit after that is seen by its stamp, even with the old modification time put back.
  timespec old = modifiedAt("index.html");
  // Exactly as long as the old text, since "i" merely takes the place of "p". With the old time
  // put back, size and modification time both match, so the stamp needs something more to show the
  // edit.
  write("index.html", "<i>{{.CurrentPage}}</i>{{template \"navbar.html\"}}");
  setModified("index.html", old);
  http::Request r = request("/");
  EXPECT_EQ(render(r, "index").w.body, "<i>index</i>[navbar]");
}

// A kept set must not hide a missing file: the next request answers with the error of a fresh
// load. Once the file is back, the page renders again without a restart.
TEST_F(SiteDir, AFileThatGoesMissingIsTheSame500AsWithoutKeeping) {
  write("index.html", "uses nothing");
  http::Request r1 = request("/");
  EXPECT_EQ(render(r1, "index").w.status(), 200);
  fs::remove("backend_setting/templates/backend_js.html");
  http::Request r2 = request("/");
  Rendered got = render(r2, "index");
  EXPECT_EQ(got.w.status(), 500);
  EXPECT_EQ(got.w.body, "open backend_setting/templates/backend_js.html: no such file or directory\n");
  write("backend_setting/templates/backend_js.html", "[backend_js]");
  http::Request r3 = request("/");
  EXPECT_EQ(render(r3, "index").w.body, "uses nothing");
}

// Eight threads render the same page ten times each and share one kept set and one list of rows.
// The 2000 rows make a rendering long enough for the threads to overlap.
TEST_F(SiteDir, AKeptSetRendersFromManyThreadsAtOnce) {
  write("index.html", "{{range .Rows}}<td>{{.}}</td>{{end}}{{template \"footer.html\"}}");
  std::vector<tmpl::Value> rows;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    rows.emplace_back("a<" + std::to_string(i));
    expected += "<td>a&lt;" + std::to_string(i) + "</td>";
  }
  expected += "[footer]";
  tmpl::Value list(std::move(rows));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        http::Request r = request("/");
        http::ResponseRecorder w;
        // Called directly and not through render(), because stderr can be captured once at a time
        // in a process.
        renderPage(r, w, "index", PageData{{"Rows", list}});
        // Threads just count mismatches; the check follows after the join.
        if (w.body != expected) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zarvo::pages
