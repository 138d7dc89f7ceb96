/*
 * Known requests go into the log formatters and the metrics counters, and the text that comes out
 * is compared with lines written by hand. The log tests need exact lines, so they share one sample
 * entry and a fixed time zone. The metrics tests feed a Metrics object, render it once with a
 * snapshot and search the text for whole series lines. The last test checks which peer addresses
 * count as local or as covered by a proxy range.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "ops/access_log.hpp"
#include "ops/health.hpp"
#include "ops/metrics.hpp"

namespace zarvo::ops {
namespace {

// Log lines carry local time, so their expected text holds only in a known zone. Bangkok is UTC+7
// all year, which gives a constant +0700 offset.
class LocalZone : public ::testing::Test {
 protected:
  // The C library may have read TZ already, so tzset has to follow setenv for the new zone to take
  // effect.
  void SetUp() override {
    ::setenv("TZ", "Asia/Bangkok", 1);
    ::tzset();
  }
};

// Each text field that needs escaping holds something that could break a log line, so both formats
// are tested with the same awkward input.
AccessEntry sample() {
  AccessEntry e;
  e.client = "192.0.2.7";
  // 2025-03-07 07:05:09.250 UTC = 14:05:09 in Bangkok.
  e.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1741331109250));
  e.method = "GET";
  e.target = "/a b?x=\"1\"";
  e.status = 200;
  e.bytes = 2326;
  // Both formats print three decimals, and this value shows up as 1.234 in each.
  e.durationMs = 1.2345;
  e.referrer = "https://shop.example/";
  e.userAgent = "Agent \"quoted\" \\ \n";
  return e;
}

TEST_F(LocalZone, CombinedLine) {
  EXPECT_EQ(formatCombined(sample()),
            "192.0.2.7 - - [07/Mar/2025:14:05:09 +0700] \"GET /a b?x=\\\"1\\\" HTTP/1.1\" 200 2326 "
            "\"https://shop.example/\" \"Agent \\\"quoted\\\" \\\\ \\x0A\" 1.234\n");
  // The same entry with its optional fields emptied: client, referrer and user agent each become a
  // dash, which keeps the number of fields constant. Version 10 is printed as HTTP/1.0, while the
  // untouched sample gives HTTP/1.1.
  AccessEntry e = sample();
  e.user = "demo";
  e.referrer.clear();
  e.userAgent.clear();
  e.version = 10;
  e.client = "";
  EXPECT_EQ(formatCombined(e),
            "- - demo [07/Mar/2025:14:05:09 +0700] \"GET /a b?x=\\\"1\\\" HTTP/1.0\" 200 2326 \"-\" \"-\" 1.234\n");
  // A user name can never add a field.
  e.user = "a b\"c";
  // The user field stands without quotes, so a blank inside it would look like a field separator.
  // It is written as \x20 and the quote as \x22, unlike in quoted fields, where blanks stay as
  // they are.
  EXPECT_NE(formatCombined(e).find(" - a\\x20b\\x22c ["), std::string::npos);
}

TEST_F(LocalZone, JsonLine) {
  AccessEntry e = sample();
  e.target = std::string("/\xe0\xb9\x84\xff", 5);  // Thai letter, then a byte that is not UTF-8
  // An empty user is null here, where the combined format writes a dash.
  EXPECT_EQ(formatJson(e),
            "{\"time\":\"2025-03-07T14:05:09.250+07:00\",\"client\":\"192.0.2.7\",\"method\":\"GET\","
            "\"target\":\"/\xe0\xb9\x84\\u00ff\",\"protocol\":\"HTTP/1.1\",\"status\":200,\"bytes\":2326,"
            "\"duration_ms\":1.234,\"referrer\":\"https://shop.example/\","
            "\"user_agent\":\"Agent \\\"quoted\\\" \\\\ \\u000a\",\"user\":null}\n");
}

TEST(Metrics, GroupsOfPaths) {
  struct Case {
    const char* path;
    RouteGroup group;
  };
  // The login and logout paths match exactly: "/login/" with a trailing slash falls through to
  // pages, as do paths that no other group claims.
  for (auto [path, group] :
       {Case{"/assets/css/site.css", RouteGroup::files}, Case{"/images/news/x.jpg", RouteGroup::files},
        Case{"/api/branches", RouteGroup::api}, Case{"/login", RouteGroup::auth}, Case{"/logout", RouteGroup::auth},
        Case{"/login/", RouteGroup::pages}, Case{"/-/metrics", RouteGroup::ops}, Case{"/", RouteGroup::pages},
        Case{"/backend_setting/main.html", RouteGroup::pages}})
    EXPECT_EQ(routeGroupOf(path), group) << path;
}

TEST(Metrics, TextCountsAndBuckets) {
  Metrics m;
  // The arguments are group, status, response bytes and seconds. The byte total expected below is
  // 100 + 19 + 0 = 119.
  m.observe(RouteGroup::pages, 200, 100, 0.003);
  m.observe(RouteGroup::pages, 404, 19, 0.2);
  m.observe(RouteGroup::api, 999, 0, 30);  // an odd status counts as 5xx; beyond the last bucket
  MetricsSnapshot s;
  s.haveServer = true;
  s.openConnections = 3;
  std::string text = m.render(s);
  // Buckets are cumulative: 0.003 s is counted from le=0.005 on, 0.2 s joins it by le=0.25, and 30
  // s appears only under +Inf, giving 0, 1, 2, 2, 3. The newline in each expected string keeps a
  // value of 1 from matching 10 or 19.
  for (const char* line : {"zarvo_http_requests_total{group=\"pages\",status=\"2xx\"} 1\n",
                           "zarvo_http_requests_total{group=\"pages\",status=\"4xx\"} 1\n",
                           "zarvo_http_requests_total{group=\"api\",status=\"5xx\"} 1\n",
                           "zarvo_http_request_duration_seconds_bucket{le=\"0.001\"} 0\n",
                           "zarvo_http_request_duration_seconds_bucket{le=\"0.005\"} 1\n",
                           "zarvo_http_request_duration_seconds_bucket{le=\"0.25\"} 2\n",
                           "zarvo_http_request_duration_seconds_bucket{le=\"10\"} 2\n",
                           "zarvo_http_request_duration_seconds_bucket{le=\"+Inf\"} 3\n",
                           "zarvo_http_request_duration_seconds_count 3\n", "zarvo_http_response_bytes_total 119\n",
                           "zarvo_http_open_connections 3\n", "# TYPE zarvo_http_request_duration_seconds histogram\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // Without the server's figures their series are left out, not shown as zero.
  EXPECT_EQ(m.render(MetricsSnapshot{}).find("zarvo_http_open_connections"), std::string::npos);
  // Every line is a comment or "name{labels} value".
  std::regex sampleLine(R"(^(# (HELP|TYPE) .*|[a-z_]+(\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\})? [0-9.e+-]+)$)");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Stops the test if the last line lacks its newline. Without this, end + 1 would wrap to 0 and
    // the loop would start over for ever.
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(start, end - start), sampleLine)) << text.substr(start, end - start);
    start = end + 1;
  }
}

TEST(Metrics, RoutesRefusalsAndDrops) {
  // The routes are given up front, so "/assets/" is rendered with a zero counter although nothing
  // asks for it. The quotes in the build text must come out escaped inside the label.
  Metrics m({"/assets/", "/"}, "1.2.3", "abc \"quoted\"");
  http::Exchange e;
  e.route = "/";
  e.status = 200;
  e.duration = std::chrono::milliseconds(3);
  m.observe(e);
  // One Exchange is reused, so fields that are not set again carry over: the third observation
  // keeps the empty route, status 431 and two seconds. An empty route is reported as "none", which
  // therefore reaches 2.
  e.route = "";  // the server's own refusal
  e.status = 431;
  e.refusal = "header_too_large";
  e.duration = std::chrono::seconds(2);
  m.observe(e);
  // A reason outside the known set is counted as "other", so new texts do not create new series.
  e.refusal = "something new";
  m.observe(e);
  // A dropped connection has its own counter and is no request: the overall request count stays at
  // 3.
  m.dropped(http::Drop::clientLimit);
  std::string text = m.render(MetricsSnapshot{});
  for (const char* line :
       {"zarvo_http_route_requests_total{route=\"/\",status=\"2xx\"} 1\n",
        "zarvo_http_route_requests_total{route=\"/assets/\",status=\"2xx\"} 0\n",
        "zarvo_http_route_requests_total{route=\"none\",status=\"4xx\"} 2\n",
        "zarvo_http_route_request_duration_seconds_bucket{route=\"/\",status=\"2xx\",le=\"0.005\"} 1\n",
        "zarvo_http_route_request_duration_seconds_bucket{route=\"none\",status=\"4xx\",le=\"1\"} 0\n",
        "zarvo_http_route_request_duration_seconds_count{route=\"none\",status=\"4xx\"} 2\n",
        "zarvo_http_refused_total{reason=\"header_too_large\"} 1\n", "zarvo_http_refused_total{reason=\"other\"} 1\n",
        "zarvo_http_connections_dropped_total{reason=\"client_limit\"} 1\n",
        "zarvo_build_info{version=\"1.2.3\",build=\"abc \\\"quoted\\\"\"} 1\n",
        "zarvo_http_request_duration_seconds_count 3\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // A route with no answers of a class has no histogram series for it.
  EXPECT_EQ(text.find("zarvo_http_route_request_duration_seconds_count{route=\"/assets/\""), std::string::npos);
}

TEST(Health, LocalPeers) {
  auto trusted = http::TrustedProxies::parse("10.0.0.0/8");
  ASSERT_TRUE(trusted);
  struct Case {
    const char* peer;
    bool local;
  };
  for (auto [peer, local] :
       {Case{"127.0.0.1:5000", true}, Case{"127.9.9.9:1", true}, Case{"[::1]:5000", true},
        Case{"[::ffff:127.0.0.1]:80", true}, Case{"10.1.2.3:4", true}, Case{"[::ffff:10.1.2.3]:4", true},
        Case{"192.0.2.1:5000", false}, Case{"[2001:db8::1]:80", false}, Case{"garbage", false}})
    EXPECT_EQ(isLocalOrTrusted(peer, *trusted), local) << peer;
}

}  // namespace
}  // namespace zarvo::ops
