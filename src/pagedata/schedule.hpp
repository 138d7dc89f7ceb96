#pragma once
// When an item is shown to visitors. The item's date (PN_DATE) is the day it starts; the
// optional end date (PN_DATE_END) is the last day it is shown. An item is shown on the
// days from its start to its end, both included, and only while it is switched open.
// Days are those of the server's local clock. Staff see every item with its state.
//
// PN_DATE_END is a column added after the first installations: a SQL Server table
// without it (sql/sqlserver/date_end.sql adds it) is read as if no item had an end.
#include <boost/describe.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "pages/page_data.hpp"

namespace zarvo::pagedata {

// Checks once, at start, whether the content table has PN_DATE_END, and logs one line
// when it has not. Every statement that reads or writes the column asks dateEndColumn().
bool probeDateEndColumn(db::Database& db);
void setDateEndColumn(bool present);
bool dateEndColumn();

enum class ItemState { scheduled, live, ended, closed };

// A date without its time of day, comparable.
struct Day {
  int year = 0, month = 0, day = 0;
  auto operator<=>(const Day&) const = default;
};
std::optional<Day> dayOf(const std::optional<db::DateTime>& value);
// Today on the server's local clock.
Day today();

// The state of an item switched open (`open`) or not, with its start and end.
ItemState itemState(bool open, const std::optional<db::DateTime>& start, const std::optional<db::DateTime>& end,
                    Day on);
inline bool shownToVisitors(ItemState s) { return s == ItemState::live; }

// "scheduled", "live", "ended", "closed", and the Thai words the back office shows.
std::string_view stateName(ItemState s);
std::string_view stateText(ItemState s);

// What the back office shows and edits of an item beside its list row.
struct ItemSchedule {
  std::string State, StateText;  // stateName and stateText
  std::string DateISO;           // start as YYYY-MM-DD, or empty
  std::string DateEndISO;        // end as YYYY-MM-DD, or empty
  std::string TimeHM;            // time of day as HH:MM, or empty
  std::string PN_DETAIL;         // the item's description
};
BOOST_DESCRIBE_STRUCT(ItemSchedule, (), (State, StateText, DateISO, DateEndISO, TimeHM, PN_DETAIL))

// The schedules of the rows whose PN_STATUS is in `statuses` ("'P'" or "'PN','S','ON'",
// fixed texts of the program), keyed by the id's decimal text ("Schedules" of the back
// office's list pages). Nullopt, without a log line, when the statement cannot be run.
std::optional<std::map<std::string, ItemSchedule>> loadSchedules(db::Database& db, bool promotions);

std::string isoDay(const std::optional<db::DateTime>& value);

}  // namespace zarvo::pagedata
