/*
 * Checks the signed session cookie from the bottom up: the base64url codec, the text form of the
 * values, signing and verifying in SessionStore, and finally getSession and saveSession on a
 * request. A cookie value is the base64url of timestamp|payload|MAC, where the payload is itself
 * base64url of the serialised values. handMade() builds such values with OpenSSL alone, so tests
 * can sign content that encode() would not produce. The SessionStore tests use their own stores
 * and pass the time in, while the RequestSession tests use the shared store and the real clock.
 */
#include "auth/session.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "http/recorder.hpp"

namespace zarvo::auth {
namespace {

constexpr std::int64_t kT0 = 1741331109;  // 2025-03-07 07:05:09 UTC

// A cookie value built by hand, with a correct MAC over whatever parts are given.
std::string handMade(std::string_view key, std::string_view name, std::string_view timestamp,
                     std::string_view payload) {
  // The cookie's name is signed but does not appear in the cookie text, so the reader has to
  // supply it and a value moved to another name fails.
  std::string message = std::string(name) + "|" + std::string(timestamp) + "|" + std::string(payload);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  // The MAC is appended as 32 raw bytes, which may include NUL or "|"; the explicit length keeps
  // them all.
  std::string signedText =
      std::string(timestamp) + "|" + std::string(payload) + "|" + std::string(reinterpret_cast<char*>(out), len);
  return base64UrlEncode(signedText);
}

// Padding is part of the text: one leftover byte gives two characters and "==", two give three and
// "=".
TEST(Base64Url, Rfc4648VectorsAndUrlAlphabet) {
  struct Row {
    std::string_view bytes, text;
  } rows[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "-_-_"},  // "+/+/" in the standard alphabet
  };
  for (const auto& r : rows) {
    EXPECT_EQ(base64UrlEncode(r.bytes), r.text);
    auto back = base64UrlDecode(r.text);
    ASSERT_TRUE(back) << r.text;
    EXPECT_EQ(*back, r.bytes);
  }
}

// Covers short or misplaced padding, the standard alphabet's "+" and "/", blanks, newlines and
// leftover bits. "Zh==" differs from "Zg==" only in bits that belong to no byte; accepting it
// would give the same bytes two spellings.
TEST(Base64Url, StrictDecodingRefuses) {
  for (std::string_view bad :
       {"Zg", "Zg=", "Zm9v+/==", "Zm9/", "Zh==", "Zm9=", "Z===", "=Zm9", "Zg==Zm9v", "Zm 9", "Zm9v\n"}) {
    EXPECT_FALSE(base64UrlDecode(bad)) << bad;
  }
}

// Each key and value is written as its byte count, a colon and the bytes, so {"a", "b"} becomes
// "1:a1:b". Nothing needs escaping, and separators, NUL bytes and Thai text come back unchanged.
TEST(SessionValues, SerialisationRestoresAnyBytes) {
  SessionValues values = {
      {"user_id", "E001"},
      {"with|bar", "a|b||c"},
      {std::string("nul\0key", 7), std::string("v\0\0", 3)},
      {"full_name", "สมชาย ใจดี"},
      {"", ""},
      {"12:34", "5:6"},
  };
  auto back = deserializeValues(serializeValues(values));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, values);
  EXPECT_EQ(serializeValues({}), "");
}

// Lengths must be plain decimal without sign or leading zero, must not run past the end, and a key
// may not come twice. In "2:a1:b" the key is "a1", which leaves ":b" without a length.
TEST(SessionValues, MalformedSerialisationRefused) {
  for (std::string_view bad : {"1:a", "1:a1", "1:a1:", "2:a1:b", "x:a1:b", "01:a1:b", "-1:a1:b", "1:a1:b1:c",
                               "1:a1:b1:a1:c", ":a1:b", "99999999999:a"}) {
    EXPECT_FALSE(deserializeValues(bad)) << bad;
  }
  // A length of zero is valid and gives an empty value, although "01" above is refused.
  auto ok = deserializeValues("1:a0:");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("a"), "");
}

// Bars and NUL bytes in the values cannot upset the three-part layout, because the payload is
// base64url before it is joined to the timestamp and MAC.
TEST(SessionStore, RoundTripOfArbitraryValues) {
  SessionStore store("a 23-character test key");
  SessionValues values = {{"user_id", "17"},
                          {"user_name", "somchai|x"},
                          {"full_name", "สมชาย ใจดี"},
                          {std::string("k\0|", 3), std::string("|\0|", 3)}};
  auto cookie = store.encode(kSessionCookieName, values, kT0);
  ASSERT_TRUE(cookie) << cookie.error().message;
  // Only URL-safe characters: it goes into a Cookie header as it is.
  EXPECT_EQ(cookie->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
            std::string::npos);
  auto back = store.decode(kSessionCookieName, *cookie, kT0);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, values);
}

// Pins the exact layout: a change to it would make the cookies browsers already hold unreadable.
TEST(SessionStore, SignedTextLayout) {
  SessionStore store("k");
  auto cookie = store.encode(kSessionCookieName, {{"a", "b"}}, kT0);
  ASSERT_TRUE(cookie);
  auto text = base64UrlDecode(*cookie);
  ASSERT_TRUE(text);
  std::string payload = base64UrlEncode("1:a1:b");
  std::string prefix = std::to_string(kT0) + "|" + payload + "|";
  ASSERT_EQ(text->substr(0, prefix.size()), prefix);
  // 32 is the size of a raw SHA-256 MAC; in hex it would be 64.
  EXPECT_EQ(text->size(), prefix.size() + 32);
  EXPECT_EQ(*cookie, handMade("k", kSessionCookieName, std::to_string(kT0), payload));
}

// The limit is inclusive, and a time before the signature counts as fresh, so a reader whose clock
// runs behind the signer's still accepts the cookie.
TEST(SessionStore, AgeOfTheSignature) {
  SessionStore store("key");
  auto cookie = store.encode(kSessionCookieName, {{"user_id", "1"}}, kT0);
  ASSERT_TRUE(cookie);
  struct Row {
    std::int64_t readAt;
    bool accepted;
  } rows[] = {
      {kT0, true},
      {kT0 + kSessionMaxAge - 1, true},
      {kT0 + kSessionMaxAge, true},       // 30 days to the second
      {kT0 + kSessionMaxAge + 1, false},  // one second more
      {kT0 + 10 * kSessionMaxAge, false},
      {kT0 - 86400 * 365, true},  // signed in the future
  };
  for (const auto& r : rows) {
    auto got = store.decode(kSessionCookieName, *cookie, r.readAt);
    // showpos prints the sign of the offset, so a failure reads like "T0+2592001".
    EXPECT_EQ(got.has_value(), r.accepted) << "read at T0" << std::showpos << r.readAt - kT0;
  }
}

TEST(SessionStore, ValueSignedForAnotherNameDoesNotVerify) {
  SessionStore store("key");
  auto other = store.encode("other-session", {{"user_id", "1"}}, kT0);
  ASSERT_TRUE(other);
  auto got = store.decode(kSessionCookieName, *other, kT0);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("signature"), std::string::npos) << got.error().message;
  // The same value verifies under its own name, so the refusal above comes from the name alone.
  EXPECT_TRUE(store.decode("other-session", *other, kT0));
}

TEST(SessionStore, AnyOneCharacterChangedIsRefused) {
  SessionStore store("key");
  auto cookie = store.encode(kSessionCookieName, {{"user_id", "12"}, {"user_name", "u"}}, kT0);
  ASSERT_TRUE(cookie);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=";
  for (std::size_t i = 0; i < cookie->size(); ++i) {
    // Tries the next character of the cookie alphabet, with "=" wrapping round to "A", and two
    // characters outside it. The signed text here is 80 bytes, so the last character before the
    // "=" has two unused bits. Its neighbour would decode to the same bytes and pass the MAC if
    // decoding were not strict.
    for (char c : {alphabet[(alphabet.find((*cookie)[i]) + 1) % alphabet.size()], '.', '+'}) {
      std::string altered = *cookie;
      altered[i] = c;
      EXPECT_FALSE(store.decode(kSessionCookieName, altered, kT0)) << "position " << i << " -> " << c;
    }
  }
}

TEST(SessionStore, OtherKeyOrEmptyKeyRefuses) {
  SessionStore store("key");
  auto cookie = store.encode(kSessionCookieName, {{"user_id", "1"}}, kT0);
  ASSERT_TRUE(cookie);
  EXPECT_FALSE(SessionStore("key2").decode(kSessionCookieName, *cookie, kT0));

  SessionStore empty("");
  EXPECT_FALSE(empty.encode(kSessionCookieName, {{"user_id", "1"}}, kT0));
  EXPECT_FALSE(empty.encode(kSessionCookieName, {}, kT0));
  // Even a cookie whose MAC an empty HMAC key would give is refused.
  std::string forged = handMade("", kSessionCookieName, std::to_string(kT0), base64UrlEncode("1:a1:b"));
  EXPECT_FALSE(empty.decode(kSessionCookieName, forged, kT0));
  EXPECT_FALSE(SessionStore().decode(kSessionCookieName, forged, kT0));
}

TEST(SessionStore, LengthLimitBothWays) {
  SessionStore store("key");
  // Find the largest value that still fits; the value at that size is exactly 4096 bytes
  // long, since base64 text grows by four characters at a time.
  std::string value;
  std::string last;
  // Keeps the last size that fits. With n = 2263 the serialised text is 2271 bytes, the payload
  // 3028 characters and the signed text 3072 bytes, which encode to exactly 4096. One more byte
  // lengthens the payload by four characters and the cookie to 4104.
  for (std::size_t n = 2000; n < 2600; ++n) {
    auto c = store.encode(kSessionCookieName, {{"v", std::string(n, 'x')}}, kT0);
    if (!c) break;
    last = *c;
    value = std::string(n, 'x');
  }
  ASSERT_EQ(last.size(), kMaxCookieValue);
  EXPECT_TRUE(store.decode(kSessionCookieName, last, kT0));
  // Three more bytes always add four characters to the payload, so this cannot fit, wherever in
  // its group of three the size stopped.
  EXPECT_FALSE(store.encode(kSessionCookieName, {{"v", value + "xxx"}}, kT0));

  // A correctly signed value over the limit is refused on reading too.
  std::string payload = base64UrlEncode(serializeValues({{"v", std::string(3100, 'x')}}));
  std::string big = handMade("key", kSessionCookieName, std::to_string(kT0), payload);
  // 3108 serialised bytes make a payload of 4144 characters, over the limit even before the second
  // encoding.
  ASSERT_GT(big.size(), kMaxCookieValue);
  auto got = store.decode(kSessionCookieName, big, kT0);
  ASSERT_FALSE(got);
  // The signature and the time are both good, so length is the only ground for refusal.
  EXPECT_NE(got.error().message.find("too long"), std::string::npos);
}

// decode goes through its checks in a fixed order: base64, the split into three parts, MAC,
// timestamp digits, age, payload base64, session values. Rows with two defects show that the
// earlier one is reported. Timestamp and payload are interpreted only once the MAC matches, and a
// change to the order must keep that.
TEST(SessionStore, ChecksRunInOrder) {
  SessionStore store("key");
  std::string ts = std::to_string(kT0);
  std::string payload = base64UrlEncode("1:a1:b");
  struct Row {
    std::string name;
    std::string cookie;
    std::string_view reason;
  } rows[] = {
      {"not base64", "!!!!", "base64"},
      {"no separators", base64UrlEncode("abc"), "timestamp|payload|mac"},
      {"one separator", base64UrlEncode("1|2"), "timestamp|payload|mac"},
      // A bad MAC is reported before the (also bad) timestamp is looked at.
      {"bad mac, bad timestamp", base64UrlEncode("x|" + payload + "|" + std::string(32, 'm')), "signature"},
      {"bad mac, expired", base64UrlEncode("1|" + payload + "|" + std::string(32, 'm')), "signature"},
      {"signed, timestamp not decimal", handMade("key", kSessionCookieName, "12a", payload), "decimal"},
      {"signed, empty timestamp", handMade("key", kSessionCookieName, "", payload), "decimal"},
      {"signed, expired, bad payload", handMade("key", kSessionCookieName, "1", "***"), "expired"},
      {"signed, payload not base64", handMade("key", kSessionCookieName, ts, "***"), "payload"},
      {"signed, payload not values", handMade("key", kSessionCookieName, ts, base64UrlEncode("zz")), "session values"},
  };
  for (const auto& r : rows) {
    auto got = store.decode(kSessionCookieName, r.cookie, kT0);
    ASSERT_FALSE(got) << r.name;
    EXPECT_NE(got.error().message.find(r.reason), std::string::npos) << r.name << ": " << got.error().message;
  }
  // The MAC part is the rest of the text and may itself hold "|".
  std::string withBar;
  // Looks for a payload whose MAC happens to contain a "|" byte. About one MAC in eight does, so
  // the search ends early, and with a fixed key and time it finds the same one on each run.
  // Splitting at the last bar instead of the second would break this cookie.
  for (int i = 0; withBar.empty() && i < 10000; ++i) {
    std::string p = base64UrlEncode(serializeValues({{"n", std::to_string(i)}}));
    std::string c = handMade("key", kSessionCookieName, ts, p);
    // The 2 stands for the two separators, so the search for a bar covers the MAC bytes only.
    if (base64UrlDecode(c)->substr(ts.size() + p.size() + 2).find('|') != std::string::npos) withBar = c;
  }
  ASSERT_FALSE(withBar.empty());
  EXPECT_TRUE(store.decode(kSessionCookieName, withBar, kT0));
}

// ---- the request's session --------------------------------------------------

class RequestSession : public ::testing::Test {
 protected:
  void SetUp() override { initSessionStore("unit-test-session-key"); }
  void TearDown() override { initSessionStore(""); }

  // getSession and saveSession take no time argument, so cookies for these tests have to be signed
  // relative to the real clock.
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  static http::Request withCookie(std::string cookieHeader) {
    http::Request r;
    r.method = "GET";
    r.path = r.target = "/";
    if (!cookieHeader.empty()) r.headers.add("Cookie", std::move(cookieHeader));
    return r;
  }
};

TEST_F(RequestSession, NoCookieGivesEmptySessionWithoutReport) {
  http::Request r = withCookie("");
  // The starting text shows that getSession clears the report when there is nothing to report.
  std::string why = "unset";
  Session& s = getSession(r, &why);
  EXPECT_TRUE(s.values.empty());
  EXPECT_EQ(why, "");
  EXPECT_EQ(s.cookie.maxAge, kSessionMaxAge);
  EXPECT_EQ(s.cookie.path, "/");
}

TEST_F(RequestSession, SameSessionForEveryCallOfOneRequest) {
  auto cookie = sessionStore().encode(kSessionCookieName, {{"user_id", "7"}}, now());
  ASSERT_TRUE(cookie);
  // The other cookie in front shows that the session cookie is picked by name, not by position.
  http::Request r = withCookie("other=1; zarvo-session=" + *cookie);
  Session& a = getSession(r);
  EXPECT_EQ(a.values.at("user_id"), "7");
  a.values["user_name"] = "set later";
  Session& b = getSession(r);
  // Compares addresses: both calls must give the same object, or a change made by one handler step
  // would be lost to the next.
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(b.values.at("user_name"), "set later");
}

// A cookie that is expired, malformed or too long does not fail the request: the caller gets an
// empty session it can use, and the reason through the second argument.
TEST_F(RequestSession, UnusableCookieGivesEmptySessionAndAReport) {
  // The extra 5 seconds put the age clearly past the limit, which itself would still be accepted.
  auto stale = sessionStore().encode(kSessionCookieName, {{"user_id", "7"}}, now() - kSessionMaxAge - 5);
  ASSERT_TRUE(stale);
  for (const std::string& value : {*stale, std::string("garbage"), std::string(5000, 'A')}) {
    http::Request r = withCookie("zarvo-session=" + value);
    std::string why;
    Session& s = getSession(r, &why);
    EXPECT_TRUE(s.values.empty());
    EXPECT_FALSE(why.empty());
    // The report stays with the request's session.
    std::string again;
    getSession(r, &again);
    EXPECT_EQ(again, why);
  }
}

TEST_F(RequestSession, SaveWritesTheCookieThatReadsBack) {
  http::Request r = withCookie("");
  http::ResponseRecorder w;
  Session& s = getSession(r);
  s.values["user_id"] = "42";
  // The save may fall on either side of a second's change, so the clock is read before and after
  // it, and an Expires date for any second in that range is accepted.
  std::int64_t before = now();
  ASSERT_TRUE(saveSession(r, w, s));
  std::int64_t after = now();
  auto cookies = w.headers().all("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  std::string header(cookies[0]);
  ASSERT_EQ(header.rfind("zarvo-session=", 0), 0u) << header;
  // 2592000 seconds are 30 days of 86400, the same as kSessionMaxAge.
  for (std::string_view attr : {"Path=/", "Max-Age=2592000", "Secure", "HttpOnly", "SameSite=Lax"})
    EXPECT_NE(header.find(attr), std::string::npos) << attr << " in " << header;
  EXPECT_EQ(header.find("SameSite=None"), std::string::npos);
  EXPECT_EQ(header.find("Domain"), std::string::npos);
  EXPECT_EQ(header.find("Partitioned"), std::string::npos);
  bool expiresOk = false;
  for (std::int64_t t = before; t <= after; ++t)
    expiresOk |= header.find("Expires=" + http::httpDate(t + kSessionMaxAge)) != std::string::npos;
  EXPECT_TRUE(expiresOk) << header;

  // 14 is the length of "zarvo-session=", and the value ends at the first ";".
  std::string value = header.substr(14, header.find(';') - 14);
  // A new request has no session attached yet, so the user id can only come from the cookie.
  http::Request next = withCookie("zarvo-session=" + value);
  EXPECT_EQ(getSession(next).values.at("user_id"), "42");
}

// A lifetime of -1 is not written as it stands: it becomes Max-Age=0 together with a date in the
// past.
TEST_F(RequestSession, NegativeLifetimeDeletesTheCookie) {
  http::Request r = withCookie("");
  http::ResponseRecorder w;
  Session& s = getSession(r);
  s.cookie.maxAge = -1;
  ASSERT_TRUE(saveSession(r, w, s));
  std::string header(w.headers().get("Set-Cookie"));
  EXPECT_NE(header.find("Max-Age=0"), std::string::npos) << header;
  EXPECT_NE(header.find("Expires=Thu, 01 Jan 1970 00:00:01 GMT"), std::string::npos) << header;
}

TEST_F(RequestSession, EmptyKeyMakesSaveAndReadFail) {
  // Signed while the store still has the fixture's key, so the cookie itself is valid and only the
  // change of key can make reading fail.
  auto cookie = sessionStore().encode(kSessionCookieName, {{"user_id", "7"}}, now());
  ASSERT_TRUE(cookie);
  initSessionStore("");
  http::Request r = withCookie("zarvo-session=" + *cookie);
  std::string why;
  Session& s = getSession(r, &why);
  EXPECT_TRUE(s.values.empty());
  EXPECT_FALSE(why.empty());
  http::ResponseRecorder w;
  s.values["user_id"] = "7";
  EXPECT_FALSE(saveSession(r, w, s));
  // A failed save adds no header, so the browser keeps whatever cookie it had.
  EXPECT_FALSE(w.headers().has("Set-Cookie"));
}

// The session is not cut down to fit: saveSession returns false and leaves the response as it was.
TEST_F(RequestSession, OversizedSessionIsNotSaved) {
  http::Request r = withCookie("");
  http::ResponseRecorder w;
  Session& s = getSession(r);
  s.values["big"] = std::string(4000, 'x');
  EXPECT_FALSE(saveSession(r, w, s));
  EXPECT_FALSE(w.headers().has("Set-Cookie"));
}

}  // namespace
}  // namespace zarvo::auth
