/*
 * Feeds literal key=value strings to parseConnectionString and checks either the parsed result or
 * the refusal message. A parsed string is read through get, which gives an empty optional for a
 * missing key, value, which can take a fallback, and port, which gives a number. A malformed
 * string is refused as a whole, and the error text names the entry or the reason. The tests share
 * no state, so they can run in any order.
 */
#include "db/connection_string.hpp"

#include <gtest/gtest.h>

namespace zarvo::db {
namespace {

TEST(ConnectionString, DeployedSqlServerForm) {
  auto s = parseConnectionString(
      "server=db.zarvo.local;user id=webuser;password=p@ss w0rd;port=1433;database=CONFIG;encrypt=disable");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->value("server"), "db.zarvo.local");
  EXPECT_EQ(s->value("user id"), "webuser");
  EXPECT_EQ(s->value("password"), "p@ss w0rd");
  EXPECT_EQ(s->port(), 1433);
  EXPECT_EQ(s->value("database"), "CONFIG");
  EXPECT_EQ(s->value("encrypt"), "disable");
  EXPECT_FALSE(s->isSqlite());
  ASSERT_EQ(s->entries().size(), 6u);
  // Entries keep the order in which they were written, so index 1 is the second pair.
  EXPECT_EQ(s->entries()[1].first, "user id");
}

TEST(ConnectionString, KeysIgnoreCaseAndBlanksAroundKeysAndValuesGo) {
  auto s = parseConnectionString("  Server = host1 ;USER ID=  sa ;; Driver=SQLite;dir = /var/lib/zarvo ;");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->get("SERVER"), "host1");
  EXPECT_EQ(s->get("user id"), "sa");
  // The key handed to a lookup is trimmed and matched without case, just like the keys in the
  // string.
  EXPECT_EQ(s->get(" User Id "), "sa");
  EXPECT_EQ(s->get("DIR"), "/var/lib/zarvo");
  EXPECT_TRUE(s->isSqlite());
  EXPECT_FALSE(s->get("port").has_value());
  EXPECT_FALSE(s->port().has_value());
  EXPECT_EQ(s->value("port", "1433"), "1433");
}

TEST(ConnectionString, ValuesMayBeBracedAndTheLastEntryWins) {
  auto s = parseConnectionString("password={a;b}}c }; server=one; SERVER=two; empty=");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  // Inside braces "}}" stands for one "}", while ";" and blanks are kept, so {a;b}}c } reads as
  // a;b}c followed by a blank.
  EXPECT_EQ(s->value("password"), "a;b}c ");
  EXPECT_EQ(s->value("server"), "two");
  EXPECT_EQ(s->get("empty"), "");
  // SERVER overwrites server instead of adding a pair, which leaves password, server and empty.
  EXPECT_EQ(s->entries().size(), 3u);
  // "=" inside a value belongs to the value.
  auto eq = parseConnectionString("password=a=b");
  ASSERT_TRUE(eq.has_value());
  EXPECT_EQ(eq->value("password"), "a=b");
}

TEST(ConnectionString, EmptyStringHasNoEntries) {
  for (const char* text : {"", " ", ";;"}) {
    auto s = parseConnectionString(text);
    ASSERT_TRUE(s.has_value()) << text;
    EXPECT_TRUE(s->entries().empty());
  }
}

TEST(ConnectionString, RefusedStrings) {
  // Messages number the entries from 1: in "server=h;password" the part without "=" is entry 2.
  struct Case {
    const char* text;
    const char* mentions;
  } cases[] = {
      {"server=h;password", "entry 2"},
      {"server", "entry 1"},
      {"=value", "empty key"},
      {"server=h; =x", "empty key"},
      {"password={abc", "closing brace"},
      {"password={abc}x;server=h", "after the braced value"},
      {"port=abc", "invalid port"},
      {"port=", "invalid port"},
      {"port=0", "invalid port"},
      {"port=65536", "invalid port"},
      {"port=14 33", "invalid port"},
      {"port=-1", "invalid port"},
      {"port=1433x", "invalid port"},
  };
  for (const auto& c : cases) {
    auto s = parseConnectionString(c.text);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_NE(s.error().message.find(c.mentions), std::string::npos) << c.text << ": " << s.error().message;
  }
}

TEST(ConnectionString, RefusalNeverQuotesAValue) {
  // A stray ";" inside a password splits it; the message must not show the pieces.
  auto s = parseConnectionString("server=h;password=top;secret");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message.find("secret"), std::string::npos) << s.error().message;
  EXPECT_EQ(s.error().message.find("top"), std::string::npos) << s.error().message;
}

TEST(ConnectionString, PortBounds) {
  // 1 and 65535 are the ends of the accepted range; blanks around the number are dropped, unlike
  // the inner blank of "14 33" refused above.
  for (auto [text, want] : {std::pair{"port=1", 1}, std::pair{"port=65535", 65535}, std::pair{"port= 1433 ", 1433}}) {
    auto s = parseConnectionString(text);
    ASSERT_TRUE(s.has_value()) << text;
    EXPECT_EQ(s->port(), want);
  }
}

}  // namespace
}  // namespace zarvo::db
