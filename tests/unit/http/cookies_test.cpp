// Cookie header parsing, Set-Cookie formatting and HTTP dates.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "http/cookies.hpp"

namespace zarvo::http {
namespace {

// Each string becomes a Cookie field of its own, so a case can spread cookies over several fields;
// an empty list gives a request without any.
Request withCookies(std::vector<std::string> headers) {
  Request r;
  for (auto& h : headers) r.headers.add("Cookie", std::move(h));
  return r;
}

struct CookieCase {
  std::vector<std::string> headers;
  std::string name;
  // Keeps a cookie with an empty value, as in "s=", apart from a missing one, which is nullopt.
  std::optional<std::string> expected;
};

TEST(CookieValue, FindsTheFirstCookieOfThatName) {
  // Only the first equals sign splits a pair, so "xyz==" survives. Names match by exact case. A
  // value with a control character makes its pair count as absent and the search goes on, which is
  // why the later s=good is found, while bytes beyond ASCII are accepted.
  const std::vector<CookieCase> cases = {
      {{"a=b; c=d"}, "c", "d"},
      {{"a=b;c=d"}, "a", "b"},
      {{"  a = b  ;  c=d "}, "a", "b"},
      {{"zarvo-session=xyz=="}, "zarvo-session", "xyz=="},
      {{"s=\"quoted value\""}, "s", "quoted value"},
      {{"s=\"\""}, "s", ""},
      {{"s="}, "s", ""},
      {{"s=1; s=2"}, "s", "1"},
      {{"x=1", "s=first", "s=second"}, "s", "first"},
      {{"novalue; s=ok"}, "s", "ok"},
      {{";;; s=ok;;"}, "s", "ok"},
      {{"S=upper"}, "s", std::nullopt},
      {{"a=b"}, "s", std::nullopt},
      {{}, "s", std::nullopt},
      {{"s=bad\x01value; s=good"}, "s", "good"},
      {{"bad name=1; s=2"}, "bad name", std::nullopt},
      {{"s=ภาษาไทย"}, "s", "ภาษาไทย"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cookieValue(withCookies(c.headers), c.name), c.expected)
        << (c.headers.empty() ? "" : c.headers[0]) << " / " << c.name;
  }
}

TEST(HttpDate, ImfFixdate) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Times before 1970 need division that rounds down: -1 is day -1 at second 86399, not day 0.
  EXPECT_EQ(httpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  EXPECT_EQ(httpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(httpDate(1704164645), "Tue, 02 Jan 2024 03:04:05 GMT");
  EXPECT_EQ(httpDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
}

// Times past the calendar's years (-32767 to 32767), up to the ends of the 64-bit range,
// are written as the nearest second the calendar holds.
TEST(HttpDate, TimesBeyondTheCalendarStopAtItsEnds) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::string first = "Sat, 01 Jan -32767 00:00:00 GMT";
  const std::string last = "Sun, 31 Dec 32767 23:59:59 GMT";
  EXPECT_EQ(httpDate(-1096193865600), first);
  // One second beyond the boundary must give the same text as the boundary itself.
  EXPECT_EQ(httpDate(-1096193865601), first);
  EXPECT_EQ(httpDate(971890963199), last);
  EXPECT_EQ(httpDate(971890963200), last);
  // So close to the ends of the range, adding an offset could overflow, which is undefined for
  // signed integers; the limit has to be applied before such arithmetic.
  for (std::int64_t t : {kMin, kMin + 1, kMin + 255, kMin + 86400}) EXPECT_EQ(httpDate(t), first) << t;
  for (std::int64_t t : {kMax, kMax - 1, kMax - 86400}) EXPECT_EQ(httpDate(t), last) << t;
}

struct SetCookieCase {
  SetCookie cookie;
  std::string expected;
};

TEST(FormatSetCookie, AttributesInTheirOrder) {
  SetCookie session;
  session.name = "zarvo-session";
  session.value = "abc_-123=";
  session.path = "/";
  session.expiresUnix = 784111777;
  session.maxAge = 2592000;
  session.httpOnly = true;
  session.secure = true;
  session.sameSite = SameSite::Lax;

  // Copied once session is filled in, so only the differences are set here. The leading dot of the
  // domain is dropped in the output.
  SetCookie everything = session;
  everything.domain = ".example.co.th";
  everything.partitioned = true;
  everything.sameSite = SameSite::None;

  SetCookie deleted;
  deleted.name = "zarvo-session";
  deleted.path = "/";
  // A negative age is written as Max-Age=0, which makes a browser drop the cookie; an age left
  // unset writes no attribute, as in strict below.
  deleted.maxAge = -1;

  SetCookie strict;
  strict.name = "a";
  strict.value = "b";
  strict.sameSite = SameSite::Strict;

  SetCookie spaced;
  spaced.name = "a";
  // A space or comma puts the value in quotes.
  spaced.value = "x y,z";

  // The value loses its quote, semicolon, backslash and line breaks, leaving "vw". The path loses
  // only its semicolon, so the rest stays plain path text, while the domain is left out
  // altogether.
  SetCookie unsafe;
  unsafe.name = "a";
  unsafe.value = "v\";\\\r\nw";
  unsafe.path = "/p; Domain=evil";
  unsafe.domain = "evil.com; Secure";

  SetCookie badName;
  // A name with a space cannot be written, so the result is an empty string instead of a header.
  badName.name = "a b";
  badName.value = "1";

  // Attributes come out in a fixed order, whatever the order in which the fields were set.
  const std::vector<SetCookieCase> cases = {
      {session,
       "zarvo-session=abc_-123=; Path=/; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Max-Age=2592000; HttpOnly; Secure; "
       "SameSite=Lax"},
      {everything,
       "zarvo-session=abc_-123=; Path=/; Domain=example.co.th; Expires=Sun, 06 Nov 1994 08:49:37 GMT; "
       "Max-Age=2592000; HttpOnly; Secure; SameSite=None; Partitioned"},
      {deleted, "zarvo-session=; Path=/; Max-Age=0"},
      {strict, "a=b; SameSite=Strict"},
      {spaced, "a=\"x y,z\""},
      // Nothing of a value, path or domain may add attributes of its own.
      {unsafe, "a=vw; Path=/p Domain=evil"},
      {badName, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(formatSetCookie(c.cookie), c.expected);
}

}  // namespace
}  // namespace zarvo::http
