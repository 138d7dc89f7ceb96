// The SQL Server backend's text work that needs no server: @pN markers, the driver
// connection string, UTF-16 conversion, datetimeoffset text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/sqlserver.hpp"

namespace zarvo::db {
namespace {

struct MarkerCase {
  const char* sql;
  std::size_t params;
  const char* text;
  std::vector<int> order;
};

TEST(OdbcMarkers, RewritesParametersInOrderOfAppearance) {
  const MarkerCase cases[] = {
      {"SELECT 1", 0, "SELECT 1", {}},
      {"WHERE a = @p1 AND b = @p2", 2, "WHERE a = ? AND b = ?", {1, 2}},
      {"WHERE a = @p2 AND b = @p1", 2, "WHERE a = ? AND b = ?", {2, 1}},
      // The login lookup names the user twice through two numbers; one number may
      // also appear several times and binds its value each time.
      {"US_NAME = @p1 OR BARCODE = @p1 AND X = @P2", 2, "US_NAME = ? OR BARCODE = ? AND X = ?", {1, 1, 2}},
      // @p10 is not @p1 followed by 0.
      {"@p1,@p10,@p2", 10, "?,?,?", {1, 10, 2}},
      // Inside literals, quoted names and comments nothing changes.
      {"SELECT '@p1', N'it''s @p1', [x@p1], \"@p1\", @p1 -- @p2\n",
       1,
       "SELECT '@p1', N'it''s @p1', [x@p1], \"@p1\", ? -- @p2\n",
       {1}},
      {"/* @p1 /* nested @p1 */ still @p1 */ @p1", 1, "/* @p1 /* nested @p1 */ still @p1 */ ?", {1}},
      // Other variables are left alone: longer names, system variables, @p0.
      {"@p1x, @@p1, @pa, @p0, x@p1, @p1", 1, "@p1x, @@p1, @pa, @p0, x@p1, ?", {1}},
      // Thai text around a marker.
      {"WHERE PN_NAME = N'ข่าว' OR PN_NAME = @p1", 1, "WHERE PN_NAME = N'ข่าว' OR PN_NAME = ?", {1}},
  };
  for (const auto& c : cases) {
    auto r = toOdbcMarkers(c.sql, c.params);
    ASSERT_TRUE(r.has_value()) << c.sql << ": " << r.error().message;
    EXPECT_EQ(r->text, c.text) << c.sql;
    EXPECT_EQ(r->order, c.order) << c.sql;
  }
}

TEST(OdbcMarkers, RefusesNumbersBeyondTheValuesAndBareQuestionMarks) {
  auto beyond = toOdbcMarkers("SELECT @p1, @p3", 2);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_NE(beyond.error().message.find("@p3"), std::string::npos);
  EXPECT_FALSE(toOdbcMarkers("SELECT @p1", 0).has_value());
  // A "?" outside quotes would become a marker of its own and shift every value.
  EXPECT_FALSE(toOdbcMarkers("SELECT ? , @p1", 1).has_value());
  EXPECT_TRUE(toOdbcMarkers("SELECT '?', @p1", 1).has_value());
  // An unterminated literal swallows the rest, as the server would read it.
  auto open = toOdbcMarkers("SELECT 'abc @p1", 1);
  ASSERT_TRUE(open.has_value());
  EXPECT_TRUE(open->order.empty());
}

ConnectionSettings settings(const char* text) {
  auto s = parseConnectionString(text);
  EXPECT_TRUE(s.has_value()) << text;
  return s ? *s : ConnectionSettings{};
}

TEST(OdbcConnectionString, MapsTheSettingsToFreeTdsKeywords) {
  auto s = sqlServerDriverString(
      settings("server=db.local;user id=web;password=s3cret;port=1433;database=CONFIG;encrypt=disable"));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(*s, "Driver=" + findFreeTdsDriver() +
                    ";Server=db.local;Port=1433;UID=web;PWD=s3cret;Database=CONFIG;TDS_Version=7.4;"
                    "ClientCharset=UTF-8;Encryption=off;");
}

TEST(OdbcConnectionString, EncryptValues) {
  struct Case {
    const char* encrypt;
    const char* freetds;  // nullptr: refused
  };
  const Case cases[] = {{"disable", "Encryption=off;"},   {"DISABLE", "Encryption=off;"},
                        {"false", "Encryption=request;"}, {"true", "Encryption=require;"},
                        {"strict", "Encryption=strict;"}, {"sometimes", nullptr}};
  for (const auto& c : cases) {
    auto s = sqlServerDriverString(settings((std::string("server=h;encrypt=") + c.encrypt).c_str()));
    if (!c.freetds) {
      ASSERT_FALSE(s.has_value()) << c.encrypt;
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.encrypt;
    EXPECT_TRUE(s->ends_with(c.freetds)) << *s;
  }
}

TEST(OdbcConnectionString, AnotherDriverGetsItsOwnKeywords) {
  auto s = sqlServerDriverString(
      settings("driver=ODBC Driver 18 for SQL Server;server=db;port=1444;user id=u;password=p;encrypt=true"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "Driver=ODBC Driver 18 for SQL Server;Server=tcp:db,1444;UID=u;PWD=p;Encrypt=yes;");
}

TEST(OdbcConnectionString, OddValuesAreQuotedOrRefusedWithoutShowingThem) {
  auto quoted = sqlServerDriverString(settings("server=h;password={a;b}}c};user id= x"));
  ASSERT_TRUE(quoted.has_value());
  EXPECT_NE(quoted->find("PWD={a;b}c};"), std::string::npos) << *quoted;

  // FreeTDS ends a braced value at "};": such a password cannot be passed on.
  auto refused = sqlServerDriverString(settings("server=h;password={x}};y}"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("password"), std::string::npos);
  EXPECT_EQ(refused.error().message.find("x};y"), std::string::npos);

  EXPECT_FALSE(sqlServerDriverString(settings("user id=u;password=p")).has_value()) << "no server";
  EXPECT_FALSE(sqlServerDriverString(settings("server=;user id=u")).has_value()) << "empty server";
}

TEST(OdbcConnectionString, QuotingFollowsTheDriversRule) {
  EXPECT_EQ(quoteOdbcValue("plain", true).value(), "plain");
  EXPECT_EQ(quoteOdbcValue("", true).value(), "");
  EXPECT_EQ(quoteOdbcValue("a;b", true).value(), "{a;b}");
  EXPECT_EQ(quoteOdbcValue(" lead", true).value(), "{ lead}");
  EXPECT_EQ(quoteOdbcValue("a}b", true).value(), "{a}b}");
  EXPECT_EQ(quoteOdbcValue("a}b", false).value(), "{a}}b}");
  EXPECT_FALSE(quoteOdbcValue("a};b", true).has_value());
  EXPECT_EQ(quoteOdbcValue("a};b", false).value(), "{a}};b}");
  EXPECT_FALSE(quoteOdbcValue(std::string_view("a\0b", 3), false).has_value());
}

TEST(OdbcConnectionString, ValuesWithOuterBlanksOfAnyKindAreBraced) {
  // Connection string readers drop blanks around a plain value, tabs and line breaks
  // as well as spaces: a password that begins or ends with one must keep it.
  for (std::string_view value : {"\tpw", "pw\t", "\rpw", "pw\n", " pw", "pw "}) {
    for (bool freetds : {false, true}) {
      auto quoted = quoteOdbcValue(value, freetds);
      ASSERT_TRUE(quoted.has_value());
      EXPECT_EQ(*quoted, "{" + std::string(value) + "}") << (freetds ? "FreeTDS" : "ODBC");
    }
    auto parsed = parseConnectionString("pwd=" + quoteOdbcValue(value, false).value());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->get("pwd"), std::string(value));
  }
  EXPECT_EQ(quoteOdbcValue("p\tw", false).value(), "p\tw") << "blanks inside stay plain";
}

TEST(OdbcConnectionString, OpeningChecksTheStringButConnectsToNothing) {
  auto bad = openSqlServer(settings("user id=u"));
  EXPECT_FALSE(bad.has_value());
  // Nothing listens on port 1 of this machine; opening does not find out.
  auto good = openSqlServer(settings("server=127.0.0.1;port=1;user id=u;password=p;encrypt=disable"));
  ASSERT_TRUE(good.has_value()) << good.error().message;
  auto ping = (*good)->ping();
  ASSERT_FALSE(ping.has_value());
  EXPECT_FALSE(ping.error().message.empty());
}

TEST(OdbcUtf16, RoundTripsAndRepairsBrokenInput) {
  const std::string samples[] = {"", "abc", "ราคา ๑๒๓ บาท", "🏍️ x", "é ß €"};
  for (const auto& s : samples) {
    std::u16string w = utf8ToUtf16(s);
    EXPECT_EQ(utf16ToUtf8(w.data(), w.size()), s);
  }
  EXPECT_EQ(utf8ToUtf16("🏍").size(), 2u) << "outside the BMP: a surrogate pair";
  EXPECT_EQ(utf8ToUtf16("ก").size(), 1u);
  // Broken UTF-8 and a lone surrogate become U+FFFD instead of garbage.
  EXPECT_EQ(utf8ToUtf16("a\xFF"
                        "b"),
            u"a\uFFFDb");
  EXPECT_EQ(utf8ToUtf16("\xE0\xB8"), u"\uFFFD\uFFFD");
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  EXPECT_EQ(utf16ToUtf8(lone, 3),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(OdbcOffsetDateTime, ReadsTheDriversText) {
  EXPECT_EQ(parseOffsetDateTime("2025-03-07 14:05:09.1234567 +07:00"),
            (DateTime{2025, 3, 7, 14, 5, 9, 123456700, 420}));
  EXPECT_EQ(parseOffsetDateTime("2025-03-07 14:05:09 -05:30"), (DateTime{2025, 3, 7, 14, 5, 9, 0, -330}));
  EXPECT_EQ(parseOffsetDateTime("2025-03-07T00:00:00Z"), (DateTime{2025, 3, 7, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(parseOffsetDateTime("2025-03-07 14:05:09").has_value()) << "no zone";
  EXPECT_FALSE(parseOffsetDateTime("2025-03-07 14:05:09 +7").has_value());
  EXPECT_FALSE(parseOffsetDateTime("yesterday").has_value());
  EXPECT_FALSE(parseOffsetDateTime("").has_value());
}

}  // namespace
}  // namespace zarvo::db
