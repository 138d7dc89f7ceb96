// Routing rules, request targets and the redirect reply, driven through the recorder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/recorder.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace zarvo::http {
namespace {

// Fills path, rawPath and rawQuery through setTarget(). A refused target is reported with its
// error but does not stop the test: EXPECT_TRUE goes on, and the caller still gets the request
// back.
Request makeRequest(std::string method, std::string_view target) {
  Request r;
  r.method = std::move(method);
  auto ok = setTarget(r, target);
  EXPECT_TRUE(ok) << target << ": " << (ok ? "" : ok.error().message);
  return r;
}

// A router like the site's: two subtrees, exact API paths, a deeper subtree and "/".
class RouterTest : public ::testing::Test {
 protected:
  // Each handler stores its own copy of its pattern in `reached`, which is how a test learns which
  // route ran. "/assets/deep/" comes after the wider "/assets/", and "/" comes last, so neither
  // "first match" nor "last match" would pass the table.
  void SetUp() override {
    for (std::string pattern : {"/assets/", "/images/", "/api/branches", "/login", "/assets/deep/", "/"}) {
      router.handle(pattern, [this, pattern](Request& r, ResponseWriter& w) {
        reached = pattern;
        seenPath = r.path;
        w.write("ok");
      });
    }
  }
  Router router;
  // Set only by a handler, so it keeps its value when the router answers by itself; a test that
  // serves twice has to clear it in between.
  std::string reached;
  std::string seenPath;
};

struct RouteCase {
  std::string method;
  std::string target;
  std::string handler;  // pattern whose handler runs; empty when none does
  int status;
  std::string location;  // for redirects
};

// All cases go through one router: 200 means a handler ran, 301 that the router answered. For
// "/a/%2e%2e/b?q=1&r=%20" the path decodes to "/a/../b", cleaning gives "/b", and the query is put
// back as it came. Cleaning works on the decoded path, which is why "/a%2F%2Fb" ends at "/a/b".
TEST_F(RouterTest, RoutesAndRedirectsAsTable) {
  const std::vector<RouteCase> cases = {
      // most specific pattern wins; exact patterns take only their own path
      {"GET", "/", "/", 200, ""},
      {"GET", "/index.html", "/", 200, ""},
      {"GET", "/api/branches?pr_code=10", "/api/branches", 200, ""},
      {"GET", "/api/branches/", "/", 200, ""},
      {"GET", "/api/branches/x", "/", 200, ""},
      {"GET", "/login/", "/", 200, ""},
      {"POST", "/login", "/login", 200, ""},
      {"DELETE", "/login", "/login", 200, ""},
      {"GET", "/assets/", "/assets/", 200, ""},
      {"GET", "/assets/css/site.css", "/assets/", 200, ""},
      {"GET", "/assets/deep/x.png", "/assets/deep/", 200, ""},
      {"GET", "/assetsx", "/", 200, ""},
      {"GET", "/images/promotions/a.jpg", "/images/", 200, ""},
      // subtree roots asked without their slash
      {"GET", "/assets", "", 301, "/assets/"},
      {"GET", "/images?v=2", "", 301, "/images/?v=2"},
      {"POST", "/assets/deep", "", 301, "/assets/deep/"},
      // unclean paths, with the query kept
      {"GET", "//x", "", 301, "/x"},
      {"GET", "/a/./b", "", 301, "/a/b"},
      {"GET", "/a/../b", "", 301, "/b"},
      {"GET", "/a/%2e%2e/b?q=1&r=%20", "", 301, "/b?q=1&r=%20"},
      {"GET", "/a/%2E%2E/%2e/b", "", 301, "/b"},
      {"GET", "/a//b/", "", 301, "/a/b/"},
      {"GET", "/x/.", "", 301, "/x"},
      {"GET", "/..", "", 301, "/"},
      {"GET", "/backend_setting/../main.html", "", 301, "/main.html"},
      {"GET", "/backend_setting/%2e%2e/main.html", "", 301, "/main.html"},
      {"GET", "/a%2F%2Fb", "", 301, "/a/b"},
      {"GET", "/%E0%B8%81/../%E0%B8%82", "", 301, "/%E0%B8%82"},  // stays encoded
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    reached.clear();
    Request r = makeRequest(c.method, c.target);
    ResponseRecorder w;
    router.serve(r, w);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(reached, c.handler);
    if (c.status == 301) {
      EXPECT_EQ(w.headers().get("Location"), c.location);
    } else {
      EXPECT_FALSE(w.headers().has("Location"));
      // Cleaning a clean path changes nothing, so comparing the path with its own cleaned form
      // needs no extra column in the table.
      EXPECT_EQ(seenPath, cleanPath(seenPath)) << "handlers only see cleaned paths";
    }
  }
}

// CONNECT skips the redirect to the cleaned path: "/a/../b" reaches the "/" handler with its dots
// intact, where a GET would get a 301 to "/b".
TEST_F(RouterTest, ConnectIsNeverRedirectedForCleaning) {
  Request r = makeRequest("CONNECT", "/a/../b");
  ResponseRecorder w;
  router.serve(r, w);
  EXPECT_EQ(reached, "/");
  EXPECT_EQ(seenPath, "/a/../b");

  // An authority target leaves the path empty, and an empty path does not match even the "/"
  // subtree, hence 404. `reached` still holds "/" from the first request, so it is cleared before
  // the last check.
  Request authority = makeRequest("CONNECT", "example.com:443");
  ResponseRecorder w2;
  reached.clear();
  router.serve(authority, w2);
  EXPECT_EQ(w2.code(), 404);
  EXPECT_EQ(reached, "");
}

TEST(Router, NoMatchIsPlainNotFound) {
  Router router;
  router.handle("/only", [](Request&, ResponseWriter& w) { w.write("x"); });
  Request r = makeRequest("GET", "/other");
  ResponseRecorder w;
  router.serve(r, w);
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers().get("X-Content-Type-Options"), "nosniff");
}

TEST(Router, LaterRegistrationReplacesEarlier) {
  Router router;
  std::string which;
  router.handle("/x", [&](Request&, ResponseWriter&) { which = "first"; });
  router.handle("/x", [&](Request&, ResponseWriter&) { which = "second"; });
  Request r = makeRequest("GET", "/x");
  ResponseRecorder w;
  router.serve(r, w);
  EXPECT_EQ(which, "second");
}

// match() only looks the route up; no handler runs here. runsInline follows the mark given to
// handle(), and a route registered without one counts as one that may block. The router's own
// redirects and 404 are inline as well, since no handler is involved.
TEST(Router, OnlyRoutesMarkedNeverWaitingAndTheRoutersOwnAnswersNeverBlock) {
  Router router;
  auto ok = [](Request&, ResponseWriter& w) { w.write("ok"); };
  router.handle("/assets/", ok, Router::Waits::never);
  router.handle("/login", ok);
  router.handle("/", ok);
  struct Case {
    std::string target;
    bool neverBlocks;
  };
  for (const Case& c : std::vector<Case>{
           {"/assets/site.css", true},
           {"/assets", true},             // redirected to "/assets/" by the router
           {"/a/../assets/x.css", true},  // redirected to the cleaned path
           {"/login", false},
           {"/index.html", false},  // the catch-all route may block
       }) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(router.match(makeRequest("GET", c.target)).runsInline, c.neverBlocks);
  }
  // Registering a pattern again takes the new mark with the new handler.
  router.handle("/assets/", ok);
  EXPECT_FALSE(router.match(makeRequest("GET", "/assets/site.css")).runsInline);

  Router empty;
  EXPECT_TRUE(empty.match(makeRequest("GET", "/anything")).runsInline);  // not found
}

// One lookup yields handler, inline flag and check together, so the check can run before the body
// is read and the same match can be used afterwards. serve() on the match does not run the check
// again: the log ends as "check;check;guarded;", where both checks come from the explicit calls.
TEST(Router, OneMatchGivesTheHandlerItsFlagsAndItsCheckBeforeTheBody) {
  Router router;
  std::string ran;
  router.handle("/open", [&](Request&, ResponseWriter&) { ran += "open;"; });
  router.handle(
      "/guarded", [&](Request&, ResponseWriter&) { ran += "guarded;"; }, Router::Waits::mayBlock,
      [&](Request& r, ResponseWriter& w) {
        // A check returns true to let the request on. When it returns false it has already written
        // the reply, here a 303, and the handler must not run.
        ran += "check;";
        if (r.headers.has("X-Pass")) return true;
        w.writeHeader(303);
        return false;
      });

  RouteMatch open = router.match(makeRequest("POST", "/open"));
  ASSERT_NE(open.handler, nullptr);
  EXPECT_EQ(open.check, nullptr);
  EXPECT_FALSE(open.runsInline);

  Request denied = makeRequest("POST", "/guarded");
  RouteMatch guarded = router.match(denied);
  ASSERT_NE(guarded.check, nullptr);
  ResponseRecorder w;
  EXPECT_FALSE((*guarded.check)(denied, w));
  EXPECT_EQ(w.status(), 303);
  Request let = makeRequest("POST", "/guarded");
  let.headers.add("X-Pass", "1");
  ResponseRecorder w2;
  EXPECT_TRUE((*guarded.check)(let, w2));
  guarded.serve(let, w2);
  EXPECT_EQ(ran, "check;check;guarded;");

  // The router's own answers carry no handler: a redirect names where, not found nothing.
  RouteMatch redirect = router.match(makeRequest("GET", "/a/../open"));
  EXPECT_EQ(redirect.handler, nullptr);
  EXPECT_EQ(redirect.location, "/open");
  EXPECT_EQ(router.match(makeRequest("GET", "/missing")).location, "");
  EXPECT_EQ(router.match(makeRequest("GET", "/missing")).handler, nullptr);
}

// A trailing slash survives, but a final ".." leaves none: "/a/b/.." gives "/a" and "/a/b/../"
// gives "/a/". Steps above the root are dropped, an absent leading slash is added, and "..." or
// ".a" is an ordinary name.
TEST(CleanPath, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},           {"/", "/"},         {"//", "/"},          {"a/b", "/a/b"},
      {"/a/b/", "/a/b/"},  {"/a//b", "/a/b"},  {"/a/./b/", "/a/b/"}, {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"}, {"/../../x", "/x"}, {"/a/...", "/a/..."}, {"/.a/b.", "/.a/b."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

struct TargetCase {
  std::string method;
  std::string target;
  std::string path;
  // Empty when escaping the decoded path gives the target's path back. "/a%20b" does; "/a%2fb"
  // decodes to "/a/b", which no longer shows the escape, so the raw form is kept. Lower-case hex
  // is kept too, because escaping writes upper case.
  std::string rawPath;
  std::string rawQuery;
};

TEST(SetTarget, DecodesPathAndKeepsRawFormWhenItDiffers) {
  const std::vector<TargetCase> cases = {
      {"GET", "/", "/", "", ""},
      {"GET", "/assets/x.css?v=1&w", "/assets/x.css", "", "v=1&w"},
      {"GET", "/%61ssets/x", "/assets/x", "/%61ssets/x", ""},
      {"GET", "/a%20b", "/a b", "", ""},
      {"GET", "/a%2fb", "/a/b", "/a%2fb", ""},
      {"GET", "/%E0%B8%81", "/\xE0\xB8\x81", "", ""},
      {"GET", "/%e0%b8%81", "/\xE0\xB8\x81", "/%e0%b8%81", ""},
      {"GET", "/a|b^c", "/a|b^c", "/a|b^c", ""},
      {"GET", "/x?", "/x", "", ""},
      {"GET", "/a+b!$'()*,;=:@", "/a+b!$'()*,;=:@", "", ""},
      {"GET", "http://example.com/a%20b?q=1", "/a b", "", "q=1"},
      {"GET", "http://example.com", "/", "", ""},
      {"CONNECT", "example.com:443", "", "", ""},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.target);
    Request r;
    r.method = c.method;
    ASSERT_TRUE(setTarget(r, c.target));
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.rawPath, c.rawPath);
    EXPECT_EQ(r.rawQuery, c.rawQuery);
    EXPECT_EQ(r.target, c.target);
  }
}

// Refused are an empty target, broken or cut-off escapes, an escape that decodes to NUL, a raw
// blank, a path without its leading slash, "*" under GET, another scheme and an http URL without
// its two slashes.
TEST(SetTarget, RejectsWhatCannotBeDecoded) {
  for (std::string target : {"", "/a%zz", "/a%2", "/%", "/a%00b", "x/y", "*", "ftp://h/x", "http:/x", "/a b"}) {
    Request r;
    r.method = "GET";
    EXPECT_FALSE(setTarget(r, target)) << target;
  }
  Request r;
  r.method = "CONNECT";
  EXPECT_FALSE(setTarget(r, "example.com"));  // an authority needs its port
}

// Pairs are split before they are decoded, so "e=a%3Db" yields "a=b". A name without "=" gives an
// empty value, while an undecodable value counts as absent. The broken name "%zz" does not stop
// the search: "f" after it is still found.
TEST(QueryValue, FirstValueDecoded) {
  Request r = makeRequest("GET", "/x?a=1&b=%E0%B8%81+x&a=2&c&bad=%zz&d=&e=a%3Db&%zz=1&f=ok");
  EXPECT_EQ(r.queryValue("a"), "1");
  EXPECT_EQ(r.queryValue("b"), "\xE0\xB8\x81 x");
  EXPECT_EQ(r.queryValue("c"), "");
  EXPECT_EQ(r.queryValue("d"), "");
  EXPECT_EQ(r.queryValue("e"), "a=b");
  EXPECT_EQ(r.queryValue("f"), "ok");
  EXPECT_EQ(r.queryValue("bad"), std::nullopt);
  EXPECT_EQ(r.queryValue("missing"), std::nullopt);
  EXPECT_EQ(r.queryValue("A"), std::nullopt);
}

TEST(EscapePath, KeepsPathCharactersEncodesTheRest) {
  EXPECT_EQ(escapePath("/a b/\xE0\xB8\x81?#%"), "/a%20b/%E0%B8%81%3F%23%25");
  EXPECT_EQ(escapePath("/A-z_0.9~!$&'()*+,;=:@"), "/A-z_0.9~!$&'()*+,;=:@");
}

struct RedirectCase {
  std::string method;
  std::string requestPath;
  std::string location;
  std::string want;
};

// A relative location replaces the last segment of the request path: "/backend_setting/main.html"
// with "../x?y=1" becomes "/backend_setting/../x", then "/x?y=1". Rooted paths are cleaned;
// locations that name a host, with or without a scheme, pass unchanged.
TEST(Redirect, ResolvesRelativeLocationsAgainstThePath) {
  const std::vector<RedirectCase> cases = {
      {"GET", "/backend_setting/main.html", "index.html", "/backend_setting/index.html"},
      {"GET", "/backend_setting/main.html", "../x?y=1", "/x?y=1"},
      {"GET", "/assets/dir/index.html", "./", "/assets/dir/"},
      {"GET", "/assets/dir", "dir/", "/assets/dir/"},
      {"GET", "/a/b", "/c//d/", "/c/d/"},
      {"GET", "/a/b", "https://example.com/x/../y", "https://example.com/x/../y"},
      {"GET", "/a/b", "//cdn.example.com/x", "//cdn.example.com/x"},
      {"GET", "/a b/c", "d", "/a%20b/d"},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.requestPath + " + " + c.location);
    // The table holds decoded paths, and setTarget() refuses a raw blank, so the path is escaped
    // first. The Location must come out escaped again, as in "/a%20b/d".
    Request r = makeRequest(c.method, escapePath(c.requestPath));
    ResponseRecorder w;
    redirect(r, w, c.location, 302);
    EXPECT_EQ(w.code(), 302);
    EXPECT_EQ(w.headers().get("Location"), c.want);
  }
}

TEST(Redirect, HtmlNoteOnlyForGetAndHead) {
  Request get = makeRequest("GET", "/x");
  ResponseRecorder w;
  redirect(get, w, "/to?a=1&b=\"<", 301);
  EXPECT_EQ(w.headers().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body, "<a href=\"/to?a=1&amp;b=&#34;&lt;\">Moved Permanently</a>.\n");

  Request post = makeRequest("POST", "/x");
  ResponseRecorder w2;
  redirect(post, w2, "/to", 303);
  EXPECT_EQ(w2.code(), 303);
  EXPECT_EQ(w2.body, "");
  EXPECT_FALSE(w2.headers().has("Content-Type"));
}

// An error can come after a handler has prepared another reply. The old type would mislabel the
// text, and the old length of 999 would make a client wait for bytes that are not sent, so the
// type is replaced and the length removed.
TEST(ErrorReply, PlainTextWithLineFeedAndReplacesStaleHeaders) {
  ResponseRecorder w;
  w.headers().set("Content-Type", "application/json");
  w.headers().set("Content-Length", "999");
  errorReply(w, 400, "ข้อมูลไม่ถูกต้อง");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body, "ข้อมูลไม่ถูกต้อง\n");
  EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers().get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.headers().has("Content-Length"));
}

}  // namespace
}  // namespace zarvo::http
