/*
 * Pins the parser and the writer of HTTP dates to each other through seconds since 1970 in UTC.
 * Fixed texts check parsing first, and the round trip and the current-time test then rely on that
 * parser to read what the writers produce.
 */
#include "http/http_date.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

namespace zarvo::http {
namespace {

TEST(ParseHttpDate, TheThreeFormsAgree) {
  for (std::string_view text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(parseHttpDate(text), 784111777) << text;
  }
  EXPECT_EQ(parseHttpDate("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  // 2000 is a leap year because 400 divides it; 951782400 is 11016 whole days of 86400 seconds.
  EXPECT_EQ(parseHttpDate("Tue, 29 Feb 2000 00:00:00 GMT"), 951782400);
  EXPECT_EQ(parseHttpDate("Thursday, 01-Jan-70 00:00:00 GMT"), 0);  // two-digit years from 1970
  EXPECT_EQ(parseHttpDate("Monday, 01-Jan-69 00:00:00 GMT"), parseHttpDate("Mon, 01 Jan 2069 00:00:00 GMT"));
  // A day past the end of its month counts on into the next.
  EXPECT_EQ(parseHttpDate("Mon, 31 Feb 2025 00:00:00 GMT"), parseHttpDate("Mon, 03 Mar 2025 00:00:00 GMT"));
}

TEST(ParseHttpDate, RefusesOtherTexts) {
  // Day 00 is refused, although a day past the month's end rolls over.
  for (std::string_view text : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT ",
                                "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 00 Nov 1994 08:49:37 GMT",
                                "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:60:00 GMT", "784111777"}) {
    EXPECT_EQ(parseHttpDate(text), std::nullopt) << text;
  }
}

TEST(HttpDate, WrittenFormReadsBack) {
  // The last value is 9999-12-31 23:59:59, the final second a four-digit year can hold.
  for (std::int64_t t : {0LL, 784111777LL, 951782400LL, 1704164645LL, 253402300799LL})
    EXPECT_EQ(parseHttpDate(httpDate(t)), t) << t;
}

TEST(CurrentHttpDate, IsNowInTheFixedForm) {
  // Two clock readings bracket the call, so a second ticking over midway cannot fail the test.
  std::time_t before = std::time(nullptr);
  std::string now = currentHttpDate();
  std::time_t after = std::time(nullptr);
  EXPECT_TRUE(std::regex_match(now, std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
      << now;
  auto t = parseHttpDate(now);
  ASSERT_TRUE(t.has_value());
  EXPECT_GE(*t, before);
  EXPECT_LE(*t, after);
}

}  // namespace
}  // namespace zarvo::http
