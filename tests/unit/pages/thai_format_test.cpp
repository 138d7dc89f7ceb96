/*
 * Checks the Thai date and time texts, the number format and the integer addition that pages use.
 * The functions depend on their arguments alone, so the tests are mostly tables of input and exact
 * output, with edge cases next to the plain ones.
 */
#include "pages/thai_format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zarvo::pages {
namespace {

TEST(ThaiMonthNames, TextsAndByteLengths) {
  struct Row {
    std::string_view text;
    // A Thai character takes three bytes in UTF-8, so a name of six characters has 18. The length
    // reveals a lost or doubled vowel sign that is hard to see in the text.
    std::size_t bytes;
  };
  const Row rows[12] = {
      {"มกราคม", 18},  {"กุมภาพันธ์", 30}, {"มีนาคม", 18},  {"เมษายน", 18}, {"พฤษภาคม", 21},  {"มิถุนายน", 24},
      {"กรกฎาคม", 21}, {"สิงหาคม", 21},  {"กันยายน", 21}, {"ตุลาคม", 18},  {"พฤศจิกายน", 27}, {"ธันวาคม", 21},
  };
  for (std::size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(thaiMonthNames[i], rows[i].text);
    EXPECT_EQ(thaiMonthNames[i].size(), rows[i].bytes);
  }
}

// The Buddhist year is the given year plus 543, so year 1 gives 544. The day has no leading zero.
TEST(FormatThaiDate, DayMonthNameBuddhistYear) {
  struct Row {
    int y, m, d;
    std::string_view want;
  } rows[] = {
      {2025, 1, 1, "1 มกราคม 2568"},    {2024, 12, 31, "31 ธันวาคม 2567"}, {2025, 3, 7, "7 มีนาคม 2568"},
      {2024, 2, 29, "29 กุมภาพันธ์ 2567"}, {1, 1, 1, "1 มกราคม 544"},
  };
  for (const auto& r : rows) EXPECT_EQ(formatThaiDate(r.y, r.m, r.d), r.want);
}

// Months 0 and 13 have no entry among the twelve names; the number itself is written and the year
// still converted.
TEST(FormatThaiDate, MonthOutOfRangeIsWrittenAsNumberNotRead) {
  EXPECT_EQ(formatThaiDate(2025, 0, 5), "5 0 2568");
  EXPECT_EQ(formatThaiDate(2025, 13, 5), "5 13 2568");
}

TEST(FormatThaiTime, TwoDigitsAndThaiSuffix) {
  EXPECT_EQ(formatThaiTime(9, 5, 3), "09:05:03 น.");
  EXPECT_EQ(formatThaiTime(0, 0, 0), "00:00:00 น.");
  EXPECT_EQ(formatThaiTime(23, 59, 59), "23:59:59 น.");
  // Ends with a blank, U+0E19 and a full stop.
  EXPECT_EQ(formatThaiTime(12, 0, 0).substr(8), " \xE0\xB8\x99.");
}

// Whether separators are used depends on the value before rounding, which must be at least 1000;
// negative numbers get none. Where they go depends on the rounded digits: 999999.999 becomes
// 1,000,000.00.
TEST(FormatNumber, Table) {
  struct Row {
    double x;
    std::string_view want;
  } rows[] = {
      {0, "0.00"},
      {0.125, "0.12"},  // exact tie: to even
      {0.375, "0.38"},  // exact tie: to even (up)
      {999.5, "999.50"},
      {999.995, "1000.00"},  // below 1000 before rounding: no separator
      {1000, "1,000.00"},
      {12345.678, "12,345.68"},
      {45900, "45,900.00"},
      {1234567.891, "1,234,567.89"},
      {-1234.5, "-1234.50"},
      {-1234567.0, "-1234567.00"},
      {100000, "100,000.00"},
      {999999.999, "1,000,000.00"},
      {1.005, "1.00"},  // the double lies just below 1.005
      {2.675, "2.67"},  // likewise
      {1e21, "1,000,000,000,000,000,000,000.00"},
      {123456789012.0, "123,456,789,012.00"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(formatNumber(r.x), r.want);
  }
}

TEST(FormatNumber, LargestDoubleIsWrittenInFull) {
  std::string s = formatNumber(std::numeric_limits<double>::max());
  // The highest group is full, with three digits, because 309 is a multiple of three.
  EXPECT_EQ(s.substr(0, 8), "179,769,");
  EXPECT_EQ(s.substr(s.size() - 3), ".00");
  EXPECT_EQ(s.find('e'), std::string::npos);
  // 309 digits in groups of three: 102 separators.
  EXPECT_EQ(std::count(s.begin(), s.end(), ','), 102);
}

// These have no digits to group and are written as words; positive infinity carries its sign.
TEST(FormatNumber, NonFiniteValues) {
  EXPECT_EQ(formatNumber(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(formatNumber(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(formatNumber(std::nan("")), "NaN");
}

// Going past either end wraps to the other: the largest value plus 1 is the smallest. Plain signed
// overflow is undefined in C++, so add must keep this result without relying on it.
TEST(Add, SumsAndWraps) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(add(2, 3), 5);
  EXPECT_EQ(add(-1, 1), 0);
  EXPECT_EQ(add(max, 1), min);
  EXPECT_EQ(add(min, -1), max);
}

}  // namespace
}  // namespace zarvo::pages
