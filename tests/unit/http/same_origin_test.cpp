/*
 * Classifies POST requests with requestSource(), which decides from the Origin header, or from
 * Referer when there is no Origin, whether a request comes from the site's own pages. One table
 * drives it: each row sets the headers it names, leaves out the others, and gives the public
 * origin setting along with the expected verdict. With an empty setting the source is compared
 * with Host, and http and https both pass; with a setting, scheme, host and port must match it and
 * Host no longer counts.
 */
#include "http/same_origin.hpp"

#include <gtest/gtest.h>

namespace zarvo::http {
namespace {

// `unknown` is the verdict here only when neither header is there; an empty, "null" or unreadable
// one counts as another origin. A port equal to the scheme's default equals none, and it is
// compared as a number: ":0080" under http is 80, the same as no port, while ":8080" differs from
// a bare host.
TEST(RequestSource, OriginOrRefererAgainstHostOrThePublicOrigin) {
  using enum RequestSource;
  struct Case {
    const char* origin;   // nullptr: no header
    const char* referer;  // nullptr: no header
    const char* host;
    const char* site;  // the public origin setting
    RequestSource want;
  } cases[] = {
      {nullptr, nullptr, "shop.example", "", unknown},
      {"http://shop.example", nullptr, "shop.example", "", sameOrigin},
      {"https://shop.example", nullptr, "shop.example", "", sameOrigin},  // TLS ended by a proxy
      {"https://SHOP.example:443", nullptr, "shop.EXAMPLE", "", sameOrigin},
      {"http://shop.example:8080", nullptr, "shop.example:8080", "", sameOrigin},
      {"http://shop.example:8080", nullptr, "shop.example", "", otherOrigin},
      {"http://shop.example", nullptr, "shop.example:8080", "", otherOrigin},
      {"http://[::1]:9900", nullptr, "[::1]:9900", "", sameOrigin},
      {"http://evil.example", nullptr, "shop.example", "", otherOrigin},
      {"http://shop.example.evil.example", nullptr, "shop.example", "", otherOrigin},
      {"null", nullptr, "shop.example", "", otherOrigin},
      {"", nullptr, "shop.example", "", otherOrigin},
      {"ftp://shop.example", nullptr, "shop.example", "", otherOrigin},
      {"http://shop.example", nullptr, "", "", otherOrigin},
      {nullptr, "http://shop.example/backend_setting/main.html?x=1#top", "shop.example", "", sameOrigin},
      {nullptr, "https://evil.example/shop.example", "shop.example", "", otherOrigin},
      {nullptr, "not a url", "shop.example", "", otherOrigin},
      // Scheme, host and port are taken from the URL as a whole, and compared exactly.
      {"http://shop.example:80.evil.example", nullptr, "shop.example:80", "", otherOrigin},
      {"http://shop.example:80.evil.example", nullptr, "shop.example", "", otherOrigin},
      {"http://shop.example.:80", nullptr, "shop.example", "", otherOrigin},
      {"http://shop.example@evil.example", nullptr, "shop.example", "", otherOrigin},
      {"http://evil.example@shop.example", nullptr, "shop.example", "", otherOrigin},
      {"http://shop.example/", nullptr, "shop.example", "", otherOrigin},  // an Origin has no path
      {"http://shop.example?x", nullptr, "shop.example", "", otherOrigin},
      {"http://shop.example:99999", nullptr, "shop.example", "", otherOrigin},
      {"http://shop.example:0080", nullptr, "shop.example", "", sameOrigin},
      {"http://shop.example:80", nullptr, "shop.example:80.evil.example", "", otherOrigin},
      {"http://shop.example", nullptr, "shop.example, evil.example", "", otherOrigin},
      {nullptr, "http://shop.example:80.evil.example/x", "shop.example", "", otherOrigin},
      {nullptr, "http://user@shop.example/x", "shop.example", "", otherOrigin},
      {"https://www.shop.example:8443", nullptr, "127.0.0.1:9900", "https://www.shop.example", otherOrigin},
      // Origin wins over Referer.
      {"https://evil.example", "http://shop.example/", "shop.example", "", otherOrigin},
      {"http://shop.example", "https://evil.example/", "shop.example", "", sameOrigin},
      // Behind a proxy that rewrites Host: the setting names the site, the scheme counts.
      {"https://www.shop.example", nullptr, "127.0.0.1:9900", "https://www.shop.example", sameOrigin},
      {"https://www.shop.example:443", nullptr, "127.0.0.1:9900", "https://www.shop.example", sameOrigin},
      {"http://www.shop.example", nullptr, "127.0.0.1:9900", "https://www.shop.example", otherOrigin},
      {"http://127.0.0.1:9900", nullptr, "127.0.0.1:9900", "https://www.shop.example", otherOrigin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin ? c.origin : "-") + " / " + (c.referer ? c.referer : "-") + " / " + c.host);
    Request r;
    r.method = "POST";
    // An empty Origin is still added as a header, since only a null pointer means absent; the two
    // give different verdicts.
    if (c.origin) r.headers.add("Origin", c.origin);
    if (c.referer) r.headers.add("Referer", c.referer);
    // An empty host means that no Host header is sent, so there is nothing to compare with and the
    // verdict is otherOrigin.
    if (*c.host) r.headers.add("Host", c.host);
    EXPECT_EQ(requestSource(r, c.site), c.want);
  }
}

}  // namespace
}  // namespace zarvo::http
