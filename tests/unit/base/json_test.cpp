/*
 * Tests the exact JSON text produced for strings, numbers, described structs, maps and objects
 * built field by field. Strings go through appendJsonString() and most other values through
 * toJson(), and the escaping shown for plain strings also holds inside records and JsonObject
 * fields.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zarvo::base {
namespace {

// Gives each case an empty target, because appendJsonString() adds to the text already there.
std::string jsonQuoted(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      // HTML-safe forms
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      // Thai and other UTF-8 stays as it is
      {"โปรโมชั่น ฮอนด้า", "\"โปรโมชั่น ฮอนด้า\""},
      {"€ 𝄞", "\"€ 𝄞\""},
      // U+2027 and U+202A, neighbours of the separators, are not escaped
      {"\u2027\u202a", "\"\u2027\u202a\""},
      // invalid UTF-8: each bad byte becomes U+FFFD, good bytes around it stay
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe0\xb8", R"("\ufffd\ufffd")"},                      // Thai character cut short
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xe0\xb8\xa1\x80", "\"ม\\ufffd\""},                   // stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuoted(c.in), c.out) << c.in;
}

TEST(JsonString, AppendsToExistingText) {
  std::string out = "x=";
  appendJsonString(out, "y");
  EXPECT_EQ(out, R"(x="y")");
}

TEST(JsonNumber, Forms) {
  EXPECT_EQ(toJson(0), "0");
  EXPECT_EQ(toJson(-42), "-42");
  EXPECT_EQ(toJson(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  // An integer passed through a double would be rounded here, to 18446744073709551616.
  EXPECT_EQ(toJson(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(toJson(45900.0), "45900");
  EXPECT_EQ(toJson(0.1), "0.1");
  EXPECT_EQ(toJson(-2.5), "-2.5");
  // Plain digits are used below 1e21 and the exponent form from there on. At the small end
  // 0.000001 is still plain, while 1.5e-7 takes an exponent.
  EXPECT_EQ(toJson(1e20), "100000000000000000000");
  EXPECT_EQ(toJson(1e21), "1e+21");
  EXPECT_EQ(toJson(1.5e-7), "1.5e-7");
  EXPECT_EQ(toJson(0.000001), "0.000001");
  // JSON has no form for NaN or infinity, so both become null.
  EXPECT_EQ(toJson(std::nan("")), "null");
  EXPECT_EQ(toJson(std::numeric_limits<double>::infinity()), "null");
}

struct Shop {
  std::string PR_CODE;
  std::string BR_NAME;
  std::int64_t Rank = 0;
  bool Open = false;
  std::vector<std::int64_t> Ids;
  // An empty optional is written as null; the key is not left out.
  std::optional<std::string> Note;
};
// The order of this list is the order of the keys in the output, and a member missing from it
// would not be described. The empty list says that there are no base classes.
BOOST_DESCRIBE_STRUCT(Shop, (), (PR_CODE, BR_NAME, Rank, Open, Ids, Note))

struct Region {
  std::string Name;
  std::vector<Shop> Shops;
};
BOOST_DESCRIBE_STRUCT(Region, (), (Name, Shops))

TEST(JsonRecord, FieldOrderAndNesting) {
  Shop a{"40", "ขอนแก่น <สาขา 1>", 3, true, {1, 2}, std::nullopt};
  Shop b{"13", "", 0, false, {}, "x"};
  EXPECT_EQ(toJson(a),
            R"({"PR_CODE":"40","BR_NAME":"ขอนแก่น \u003cสาขา 1\u003e","Rank":3,"Open":true,"Ids":[1,2],"Note":null})");
  Region r{"อีสาน", {a, b}};
  EXPECT_EQ(toJson(r), R"({"Name":"อีสาน","Shops":[)" + toJson(a) +
                           R"(,{"PR_CODE":"13","BR_NAME":"","Rank":0,"Open":false,"Ids":[],"Note":"x"}]})");
  EXPECT_EQ(toJson(std::vector<Shop>{}), "[]");
}

TEST(JsonMap, KeysInSortedOrder) {
  // std::map compares bytes, so "B" (0x42) comes before "a" (0x61).
  std::map<std::string, int> m{{"b", 2}, {"a", 1}, {"B", 3}};
  EXPECT_EQ(toJson(m), R"({"B":3,"a":1,"b":2})");
}

TEST(JsonObject, KeysInCallOrder) {
  std::string out;
  {
    // No close() is called here: the closing brace is written when the object is destroyed, so the
    // text is complete only after this block.
    JsonObject o(out);
    o.field("message", std::string("บันทึก & ส่ง")).field("success", false).field("count", 2);
  }
  EXPECT_EQ(out, R"({"message":"บันทึก \u0026 ส่ง","success":false,"count":2})");
  std::string empty;
  // After an explicit close() the destructor must not add a second brace.
  JsonObject(empty).close();
  EXPECT_EQ(empty, "{}");
}

}  // namespace
}  // namespace zarvo::base
