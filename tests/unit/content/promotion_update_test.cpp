// The date and time texts a promotion edit accepts.
#include <gtest/gtest.h>

#include "content/promotion_update.hpp"

namespace zarvo::content {
namespace {

TEST(PromotionUpdateTexts, DatesAndTimesAreCheckedAsWritten) {
  for (const char* good : {"2025-04-13", "2024-02-29", "2099-12-31", "1753-01-01"})
    EXPECT_TRUE(isoDateText(good)) << good;
  // 2025-02-29 fails while 2024-02-29 passes, so leap years are worked out, and 1753-01-01 is the
  // first day accepted.
  for (const char* bad : {"", "2025-02-29", "2025-13-01", "2025-4-13", "13/04/2025", "2025-04-13T00:00", "1752-12-31",
                          "2025-04-00", "२०२५-04-13", "2025-04-13 "})
    EXPECT_FALSE(isoDateText(bad)) << bad;
  for (const char* good : {"00:00", "23:59", "08:15:30"}) EXPECT_TRUE(timeText(good)) << good;
  // Seconds may be left out, but a colon with nothing after it fails, and the hour needs two
  // digits.
  for (const char* bad : {"24:00", "9:05", "12:60", "12:00:60", "12:00:", "noon", ""})
    EXPECT_FALSE(timeText(bad)) << bad;
}

}  // namespace
}  // namespace zarvo::content
