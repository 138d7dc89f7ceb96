/*
 * Checks how NAME=value entries turn into server settings and how bad values are refused with a
 * message that names the variable. Most tests go through withEnv, which adds the required entries
 * to those under test and calls loadSettings, so a refusal can be put down to the tested entry.
 * The rules for listening ports and for files written outside the site are checked directly on
 * listenPort and pathOutsideSite. The tests share only constant data and can run in any order.
 */
#include "server/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarvo::server {
namespace {

// The second value contains '=' itself, so only the first '=' of an entry may end the name.
const std::vector<std::string> kRequired = {"ZARVO_SESSION_KEY=k", "ZARVO_DB_CONNECTION=driver=sqlite;dir=/tmp/x"};

base::Result<Settings> withEnv(std::vector<std::string> extra) {
  extra.insert(extra.end(), kRequired.begin(), kRequired.end());
  return loadSettings({}, extra);
}

TEST(Settings, PublicOriginIsNormalisedOrRefused) {
  struct Case {
    const char* text;
    const char* origin;  // null: refused
  };
  // Scheme and host come out in lower case, a lone trailing slash is dropped and the port is kept.
  // A path, query, user name, missing scheme or empty host is refused, not trimmed away.
  const Case cases[] = {
      {"https://www.example.co.th", "https://www.example.co.th"},
      {"HTTPS://Shop.Example:8443/", "https://shop.example:8443"},
      {"http://192.168.1.10", "http://192.168.1.10"},
      {"ftp://example.com", nullptr},
      {"https://example.com/shop", nullptr},
      {"https://example.com?x=1", nullptr},
      {"https://user@example.com", nullptr},
      {"example.com", nullptr},
      {"https://", nullptr},
  };
  for (const Case& c : cases) {
    auto s = withEnv({std::string("ZARVO_PUBLIC_ORIGIN=") + c.text});
    if (c.origin) {
      ASSERT_TRUE(s) << c.text << ": " << s.error().message;
      EXPECT_EQ(s->publicOrigin, c.origin);
    } else {
      ASSERT_FALSE(s) << c.text;
      EXPECT_NE(s.error().message.find("ZARVO_PUBLIC_ORIGIN"), std::string::npos);
    }
  }
  // Leaving the variable out is no error; it gives an empty origin.
  auto unset = withEnv({});
  ASSERT_TRUE(unset);
  EXPECT_EQ(unset->publicOrigin, "");
}

TEST(Settings, TrustedProxiesAreReadOrRefused) {
  auto s = withEnv({"ZARVO_TRUSTED_PROXIES=127.0.0.1 10.0.0.0/8"});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->trustedProxies.contains(boost::asio::ip::make_address("10.9.8.7")));
  EXPECT_FALSE(s->trustedProxies.contains(boost::asio::ip::make_address("192.168.1.1")));
  EXPECT_TRUE(withEnv({})->trustedProxies.empty());
  // Host names are not accepted as entries, only addresses and ranges.
  auto bad = withEnv({"ZARVO_TRUSTED_PROXIES=nginx.local"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("ZARVO_TRUSTED_PROXIES"), std::string::npos);
}

TEST(Settings, ClientAndMemoryLimitsHaveDefaultsAndAreReadOrRefused) {
  auto defaults = withEnv({});
  ASSERT_TRUE(defaults) << defaults.error().message;
  // The limits are in bytes: 10u << 20 is 10485760, and 64u << 20 below is 67108864.
  EXPECT_EQ(defaults->formBodyLimit, 10u << 20);
  EXPECT_EQ(defaults->connectionsPerClient, 256u);
  EXPECT_EQ(defaults->headerMemory, 64u << 20);
  EXPECT_EQ(defaults->workers, 64u);
  EXPECT_EQ(defaults->loops, 0u);  // one per usable core, counted at start

  auto set = withEnv(
      {"ZARVO_FORM_BODY_LIMIT=2048", "ZARVO_CLIENT_CONNECTIONS=7", "ZARVO_HEADER_MEMORY=1048576", "ZARVO_LOOPS=3"});
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->loops, 3u);
  EXPECT_EQ(set->formBodyLimit, 2048u);
  EXPECT_EQ(set->connectionsPerClient, 7u);
  EXPECT_EQ(set->headerMemory, 1048576u);

  // Zero loops is the default but cannot be asked for: an explicit ZARVO_LOOPS=0 is refused like
  // 1025 or a word. Size suffixes such as 10M are not understood either.
  for (const char* bad : {"ZARVO_FORM_BODY_LIMIT=0", "ZARVO_FORM_BODY_LIMIT=10M", "ZARVO_CLIENT_CONNECTIONS=-1",
                          "ZARVO_HEADER_MEMORY=lots", "ZARVO_LOOPS=0", "ZARVO_LOOPS=two", "ZARVO_LOOPS=1025"}) {
    auto s = withEnv({bad});
    ASSERT_FALSE(s) << bad;
    // Keeps the text before '=', so "ZARVO_LOOPS=two" gives "ZARVO_LOOPS" and the message must
    // begin with "ZARVO_LOOPS: ".
    std::string name(bad, std::string_view(bad).find('='));
    EXPECT_TRUE(s.error().message.starts_with(name + ": ")) << s.error().message;
  }
}

TEST(Settings, ListeningPortsOutsideTheRangeAreRefused) {
  struct Case {
    const char* listen;
    bool ok;
  };
  // Ports 1 to 65535 pass, and the host may be left out. 87607 must be refused and not wrapped to
  // 16 bits, which would give 22071. ":0009900" is refused although its number is in range.
  for (auto [listen, ok] :
       {Case{":9900", true}, Case{"127.0.0.1:1", true}, Case{"[::1]:65535", true}, Case{"127.0.0.1:87607", false},
        Case{":0", false}, Case{":65536", false}, Case{":-1", false}, Case{":http", false}, Case{"127.0.0.1", false},
        Case{":", false}, Case{":0009900", false}})
    EXPECT_EQ(listenPort(listen).has_value(), ok) << listen;
  EXPECT_EQ(*listenPort("[::1]:8443"), 8443u);
}

TEST(Settings, WrittenFilesMustLieOutsideTheSite) {
  namespace fs = std::filesystem;
  // Relative paths, of the file and of the site alike, are resolved against this folder.
  fs::path start = "/srv/zarvo";
  struct Case {
    const char* path;
    const char* site;
    const char* result;  // empty: refused
  };
  // Paths are normalised before they are compared: "./site/../site/x/a.log" becomes
  // /srv/zarvo/site/x/a.log and is refused. Whole path components count, so site-logs is not
  // inside site although the text begins the same. An empty site stands for the start folder
  // itself: a.log lies in it, while ../a.log resolves to /srv/a.log and passes.
  for (auto [path, site, result] :
       {Case{"access.log", "site", "/srv/zarvo/access.log"}, Case{"site/access.log", "site", ""},
        Case{"site", "site", ""}, Case{"./site/../site/x/a.log", "site", ""},
        Case{"site-logs/a.log", "site", "/srv/zarvo/site-logs/a.log"}, Case{"/var/log/a.log", "site", "/var/log/a.log"},
        Case{"/srv/zarvo/site/a.log", "/srv/zarvo/site", ""}, Case{"a.log", "", ""},
        Case{"../a.log", "", "/srv/a.log"}})
    EXPECT_EQ(pathOutsideSite("X", path, site, start).value_or(""), result) << path << " in " << site;
  // The message carries the variable name given as first argument and the resolved path, not the
  // text as it was typed.
  auto refused = pathOutsideSite("ZARVO_ACCESS_LOG", "site/a.log", "site", start);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("ZARVO_ACCESS_LOG: /srv/zarvo/site/a.log lies inside the site folder"),
            std::string::npos)
      << refused.error().message;
}

// A misspelt name does not stop loading, it is only reported. Names without the ZARVO_ prefix are
// ignored, and ZARVO_BIN is not reported either.
TEST(Settings, UnknownZarvoNamesAreCollected) {
  auto s = loadSettings({}, {"ZARVO_DB_CONNECTION=driver=sqlite;dir=/x", "ZARVO_SESSION_KEY=k", "ZARVO_ACESS_LOG=x",
                             "ZARVO_LISTEN=:9901", "ZARVO_BIN=/bin/x", "OTHER_NAME=1"});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->unknownNames, std::vector<std::string>{"ZARVO_ACESS_LOG"});
}

}  // namespace
}  // namespace zarvo::server
