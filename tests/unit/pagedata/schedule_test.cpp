// When an item is shown: from its start day to its end day, both included, while open.
#include <gtest/gtest.h>

#include "pagedata/schedule.hpp"

namespace zarvo::pagedata {
namespace {

std::optional<db::DateTime> on(int y, int m, int d) { return db::DateTime{y, m, d}; }

TEST(ItemState, FromStartToEndIncludedWhileOpen) {
  const Day today{2026, 12, 18};
  struct Case {
    bool open;
    std::optional<db::DateTime> start, end;
    ItemState state;
  } cases[] = {
      {true, on(2026, 12, 18), std::nullopt, ItemState::live},       // starts today
      {true, on(2026, 12, 19), std::nullopt, ItemState::scheduled},  // starts tomorrow
      {true, on(2027, 1, 1), on(2027, 1, 31), ItemState::scheduled},
      {true, on(2026, 12, 1), on(2026, 12, 18), ItemState::live},   // its last day
      {true, on(2026, 12, 1), on(2026, 12, 17), ItemState::ended},  // ended yesterday
      {true, on(2025, 4, 10), on(2025, 4, 16), ItemState::ended},
      {true, std::nullopt, std::nullopt, ItemState::live},    // no dates at all
      {true, on(1900, 1, 1), std::nullopt, ItemState::live},  // saved without a date
      {true, on(1, 1, 1), on(1, 1, 1), ItemState::live},      // year 1: no value
      {false, on(2026, 12, 18), std::nullopt, ItemState::closed},
      {false, on(2027, 1, 1), std::nullopt, ItemState::closed},
  };
  for (const Case& c : cases) {
    ItemState got = itemState(c.open, c.start, c.end, today);
    EXPECT_EQ(got, c.state) << stateName(got) << " for start " << (c.start ? c.start->year : 0);
    EXPECT_EQ(shownToVisitors(got), c.state == ItemState::live);
  }
  EXPECT_EQ(stateText(ItemState::scheduled), "รอเผยแพร่");
  EXPECT_EQ(isoDay(on(2027, 4, 10)), "2027-04-10");
  EXPECT_EQ(isoDay(std::nullopt), "");
}

}  // namespace
}  // namespace zarvo::pagedata
