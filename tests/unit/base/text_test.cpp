/*
 * Tests the small text helpers: trimming, ASCII letter case, hex digits and decimal numbers. They
 * work on bytes and leave UTF-8 text unchanged. The number parsers accept a text only as a whole
 * and signal a refusal by an empty result, so a caller must check before using the value.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zarvo::base {
namespace {

TEST(Trim, BlanksOfALineOrOnlySpaceAndTab) {
  struct Case {
    std::string_view in;
    std::string_view blanks;
    std::string_view out;
  };
  // The caller chooses which characters are trimmed: kSpaceTab leaves line ends in place, and
  // kBlanks does not include vertical tab or form feed. A NUL is ordinary content, hence the
  // explicit lengths.
  const Case cases[] = {
      {"", kBlanks, ""},
      {" \t\r\n", kBlanks, ""},
      {"  a b \r\n", kBlanks, "a b"},
      {"\ta", kBlanks, "a"},
      {"a", kBlanks, "a"},
      {"\r\n value \r\n", kSpaceTab, "\r\n value \r\n"},
      {" \tvalue\t ", kSpaceTab, "value"},
      {"\v x \f", kBlanks, "\v x \f"},
      {std::string_view(" \0 ", 3), kBlanks, std::string_view("\0", 1)},
      {" สวัสดี ", kBlanks, "สวัสดี"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.in, c.blanks), c.out) << '"' << c.in << '"';
}

TEST(AsciiCase, OnlyAToZChange) {
  // The signs @ [ ` { stand directly beside the letter ranges, so a range that is off by one would
  // change them.
  EXPECT_EQ(asciiLower("Content-TYPE: Ab@[`{Zz"), "content-type: ab@[`{zz");
  // Bytes of UTF-8 text are never letters, whatever their value.
  EXPECT_EQ(asciiLower("ÄÖ ไทย"), "ÄÖ ไทย");
  EXPECT_EQ(asciiLower('Q'), 'q');
  // 0xC1 is "A" (0x41) with the top bit set; it must not be taken for the letter.
  EXPECT_EQ(asciiLower('\xc1'), '\xc1');
}

TEST(AsciiCase, Comparisons) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // "@" and "`", like "[" and "{", differ by 0x20 just as "A" and "a" do. Ignoring that bit
  // without checking for a letter would make them equal.
  const Case cases[] = {
      {"chunked", "CHUNKED", true}, {"Sqlite", "sqLITE", true}, {"", "", true},    {"a", "", false},
      {"abc", "abd", false},        {"@", "`", false},          {"[", "{", false}, {"Ä", "ä", false},
      {"ab", "abc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // The swapped order catches a comparison that stops at the end of the shorter text, as with
    // "ab" and "abc".
    EXPECT_EQ(equalsIgnoreCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_TRUE(startsWithIgnoreCase("ZARVODB.dbo.X", "zarvodb"));
  EXPECT_TRUE(startsWithIgnoreCase("bytes=0-1", "BYTES="));
  EXPECT_TRUE(startsWithIgnoreCase("abc", ""));
  EXPECT_FALSE(startsWithIgnoreCase("by", "bytes="));
  EXPECT_FALSE(startsWithIgnoreCase("bites=", "bytes="));
}

TEST(AsciiCase, FirstLetterOfAMessage) {
  EXPECT_EQ(lowerFirstLetter("No such file or directory"), "no such file or directory");
  EXPECT_EQ(lowerFirstLetter("EOF"), "eOF");
  EXPECT_EQ(lowerFirstLetter(""), "");
  EXPECT_EQ(lowerFirstLetter("ไม่พบ"), "ไม่พบ");
}

TEST(HexDigits, ValuesAndDigits) {
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(hexDigitValue(kUpperHexDigits[v]), v);
    EXPECT_EQ(hexDigitValue(kLowerHexDigits[v]), v);
  }
  // The length of 11 takes in ten characters and the closing NUL. 0x80 is negative where char is
  // signed, so it must not be used directly as a table index.
  for (char c : std::string_view("gG/:@`~ -\x80", 11)) EXPECT_EQ(hexDigitValue(c), -1) << c;
  EXPECT_EQ(hexDigitValue('\0'), -1);
}

TEST(ParseDecimal, WholeTextInRange) {
  EXPECT_EQ(parseDecimal<int>("0"), 0);
  EXPECT_EQ(parseDecimal<int>("9900"), 9900);
  EXPECT_EQ(parseDecimal<int>("-17"), -17);
  EXPECT_EQ(parseDecimal<int>("007"), 7);
  EXPECT_EQ(parseDecimal<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parseDecimal<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  // The sign "+", blanks and trailing text are all refused, and 2147483648, one more than the
  // largest int, is refused too instead of wrapping.
  for (std::string_view bad : {"", " 1", "1 ", "+1", "1x", "0x10", "1.5", "-", "2147483648", "1e3"})
    EXPECT_FALSE(parseDecimal<int>(bad)) << '"' << bad << '"';
  EXPECT_FALSE(parseDecimal<std::uint64_t>("-1"));
  EXPECT_FALSE(parseDecimal<std::uint64_t>("18446744073709551616"));
}

TEST(ParseDecimal, SaturatingGivesTheBoundOfItsSide) {
  constexpr auto max64 = std::numeric_limits<std::int64_t>::max();
  constexpr auto min64 = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(parseDecimalSaturating<std::int64_t>("42"), 42);
  EXPECT_EQ(parseDecimalSaturating<std::int64_t>("-42"), -42);
  // One past the maximum gives the maximum. parseDecimal() would return no value here.
  EXPECT_EQ(parseDecimalSaturating<std::int64_t>("9223372036854775808"), max64);
  EXPECT_EQ(parseDecimalSaturating<std::int64_t>("99999999999999999999999"), max64);
  EXPECT_EQ(parseDecimalSaturating<std::int64_t>("-9223372036854775809"), min64);
  EXPECT_EQ(parseDecimalSaturating<std::uint64_t>("18446744073709551616"), std::numeric_limits<std::uint64_t>::max());
  // Saturating does not excuse bad syntax: the long row of nines is out of range before its "x" is
  // reached, yet the text is still refused.
  for (std::string_view bad : {"", "-", "+1", " 1", "1 ", "99999999999999999999x", "1-"})
    EXPECT_FALSE(parseDecimalSaturating<std::int64_t>(bad)) << '"' << bad << '"';
}

TEST(FixedDigits, ExactlyTheFieldWidth) {
  struct Case {
    std::string_view text;
    std::size_t pos, n;
    std::optional<int> value;
  };
  // The field is n characters from pos, digits only. Position 3 with width 2 takes "5-" and fails,
  // and position 8 with width 3 runs past the end. Nine digits are the widest accepted: 1234567890
  // would fit an int, but other ten-digit values would not.
  const Case cases[] = {
      {"2025-03-07", 0, 4, 2025}, {"2025-03-07", 5, 2, 3}, {"2025-03-07", 8, 2, 7}, {"2025-03-07", 8, 3, {}},
      {"2025-03-07", 3, 2, {}},   {"12:+5", 3, 2, {}},     {"12: 5", 3, 2, {}},     {"123456789", 0, 9, 123456789},
      {"1234567890", 0, 10, {}},  {"", 0, 0, {}},          {"1", 2, 1, {}},         {"-1", 0, 2, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fixedDigits(c.text, c.pos, c.n), c.value) << c.text << " at " << c.pos << " width " << c.n;
}

}  // namespace
}  // namespace zarvo::base
