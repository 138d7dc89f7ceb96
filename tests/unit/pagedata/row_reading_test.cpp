#include "pagedata/row_reading.hpp"

#include <gtest/gtest.h>

namespace zarvo::pagedata {
namespace {

db::DateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ns = 0) {
  db::DateTime t;
  t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s, t.nanosecond = ns;
  return t;
}

TEST(ThaiRowTexts, Dates) {
  EXPECT_EQ(thaiDateText(std::nullopt), "");
  EXPECT_EQ(thaiDateText(at(1, 6, 15)), "");  // year 1: a pure time of day, or no real date
  EXPECT_EQ(thaiDateText(at(2025, 1, 5)), "5 มกราคม 2568");
  EXPECT_EQ(thaiDateText(at(2, 1, 1)), "1 มกราคม 545");
  // The stored calendar fields count; no zone conversion.
  auto late = at(2024, 12, 31, 23, 30);
  late.offsetMinutes = -600;
  EXPECT_EQ(thaiDateText(late), "31 ธันวาคม 2567");
}

TEST(ThaiRowTexts, Times) {
  EXPECT_EQ(thaiTimeText(std::nullopt), "");
  EXPECT_EQ(thaiTimeText(at(1, 1, 1)), "");  // midnight of a pure time-of-day column
  EXPECT_EQ(thaiTimeText(at(1, 1, 1, 0, 0, 1)), "00:00:01 น.");
  EXPECT_EQ(thaiTimeText(at(1, 1, 1, 0, 0, 0, 1)), "00:00:00 น.");                // not exactly the zero instant
  EXPECT_EQ(thaiTimeText(at(2025, 3, 7, 14, 5, 9, 999'000'000)), "14:05:09 น.");  // fraction dropped
  EXPECT_EQ(thaiTimeText(at(2025, 3, 7)), "00:00:00 น.");                         // midnight of a real date is shown
  auto zoned = at(1, 1, 1, 7, 0, 0);
  zoned.offsetMinutes = 420;  // 07:00+07:00 on 0001-01-01 is the zero instant in UTC
  EXPECT_EQ(thaiTimeText(zoned), "");
}

}  // namespace
}  // namespace zarvo::pagedata
