/*
 * Works out on which days an item is shown and gathers the schedule details of the back office's
 * lists. probeDateEndColumn sets one process-wide flag, and loadSchedules reads that flag to
 * choose its statement, so the probe has to run before the first load for a table without the end
 * column to be read properly. Each row then passes through RowReader, itemState and the text
 * helpers into an ItemSchedule. All date decisions go through dayOf, which makes a missing date
 * and a year 1 date the same thing.
 */
#include "pagedata/schedule.hpp"

#include <fmt/format.h>

#include <atomic>
#include <ctime>

#include "base/log.hpp"
#include "pagedata/row_reading.hpp"

namespace zarvo::pagedata {

namespace {

// Starts as true, so statements name PN_DATE_END until the probe or setDateEndColumn says
// otherwise. Atomic because it may be read while another thread sets it.
std::atomic<bool> hasDateEnd{true};

constexpr std::string_view kProbeDateEnd = "SELECT PN_DATE_END FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS WHERE 1 = 0";

constexpr std::string_view kPromotionSchedules =
    "SELECT PN_ID, PN_DATE, PN_DATE_END, PN_TIME, PN_STATUSCLOSE, PN_DETAIL "
    "FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS WHERE PN_STATUS IN ('P')";
// NULL stands in the place of PN_DATE_END, so the columns after it keep their numbers and
// loadSchedules reads both variants with the same code.
constexpr std::string_view kPromotionSchedulesNoEnd =
    "SELECT PN_ID, PN_DATE, NULL, PN_TIME, PN_STATUSCLOSE, PN_DETAIL "
    "FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS WHERE PN_STATUS IN ('P')";
constexpr std::string_view kNewsSchedules =
    "SELECT PN_ID, PN_DATE, PN_DATE_END, PN_TIME, PN_STATUSCLOSE, PN_DETAIL "
    "FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS WHERE PN_STATUS IN ('PN','S','ON')";
constexpr std::string_view kNewsSchedulesNoEnd =
    "SELECT PN_ID, PN_DATE, NULL, PN_TIME, PN_STATUSCLOSE, PN_DETAIL "
    "FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS WHERE PN_STATUS IN ('PN','S','ON')";

}  // namespace

bool probeDateEndColumn(db::Database& db) {
  auto rows = db.query(kProbeDateEnd);
  // The condition 1 = 0 matches no row, so the answer lies in whether the statement runs at all,
  // not in what it returns.
  bool present = rows.has_value();
  if (present) {
    while (true) {
      auto more = (*rows)->next();
      if (!more || !*more) break;
    }
  } else {
    base::logf(
        "⚠️ The content table has no column PN_DATE_END ({}): items are shown without an end date "
        "until sql/sqlserver/date_end.sql adds it",
        rows.error().message);
  }
  setDateEndColumn(present);
  return present;
}

void setDateEndColumn(bool present) { hasDateEnd.store(present); }
bool dateEndColumn() { return hasDateEnd.load(); }

std::optional<Day> dayOf(const std::optional<db::DateTime>& value) {
  if (!value || value->year <= 1) return std::nullopt;
  return Day{value->year, value->month, value->day};
}

Day today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0: 7 March 2025 arrives as 125, 2, 7 and leaves as
  // 2025, 3, 7.
  return Day{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

ItemState itemState(bool open, const std::optional<db::DateTime>& start, const std::optional<db::DateTime>& end,
                    Day on) {
  // The order of the tests matters: the switch outranks the dates, and a start still ahead
  // outranks an end already past. A missing start counts as started and a missing end as
  // open-ended. With start 10 March and end 12 March, the 9th is scheduled, the 10th to the 12th
  // are live and the 13th is ended.
  if (!open) return ItemState::closed;
  if (auto s = dayOf(start); s && on < *s) return ItemState::scheduled;
  if (auto e = dayOf(end); e && *e < on) return ItemState::ended;
  return ItemState::live;
}

std::string_view stateName(ItemState s) {
  switch (s) {
    case ItemState::scheduled: return "scheduled";
    case ItemState::live: return "live";
    case ItemState::ended: return "ended";
    case ItemState::closed: return "closed";
  }
  return "closed";
}

std::string_view stateText(ItemState s) {
  switch (s) {
    case ItemState::scheduled: return "รอเผยแพร่";
    case ItemState::live: return "เผยแพร่อยู่";
    case ItemState::ended: return "สิ้นสุดแล้ว";
    case ItemState::closed: return "ปิดแสดงผล";
  }
  return "ปิดแสดงผล";
}

std::string isoDay(const std::optional<db::DateTime>& value) {
  auto d = dayOf(value);
  if (!d) return {};
  return fmt::format("{:04}-{:02}-{:02}", d->year, d->month, d->day);
}

std::optional<std::map<std::string, ItemSchedule>> loadSchedules(db::Database& db, bool promotions) {
  bool withEnd = dateEndColumn();
  std::string_view statement = promotions ? (withEnd ? kPromotionSchedules : kPromotionSchedulesNoEnd)
                                          : (withEnd ? kNewsSchedules : kNewsSchedulesNoEnd);
  std::map<std::string, ItemSchedule> out;
  // Taken once before the rows, so a load running over midnight judges every item by the same day.
  Day on = today();
  auto read = forEachRow(db, statement, {}, [&](const db::Rows& rows) {
    RowReader row(rows);
    std::int64_t id = row.int32(0);
    auto start = row.dateTime(1);
    auto end = row.dateTime(2);
    auto time = row.dateTime(3);
    std::string open = row.text(4);
    std::string detail = row.text(5);
    // A failed column read yields a fallback such as id 0, so the row is dropped before any value
    // is used. The other rows are still returned.
    if (!row.ok()) return;
    ItemState state = itemState(open == "O", start, end, on);
    ItemSchedule s;
    s.State = stateName(state);
    s.StateText = stateText(state);
    s.DateISO = isoDay(start);
    if (s.DateISO == "1900-01-01") s.DateISO.clear();  // an item saved without a date
    s.DateEndISO = isoDay(end);
    // Midnight in year 1 or earlier means no time was stored. Midnight on a later date is a real
    // time and shows as 00:00.
    if (time && !(time->hour == 0 && time->minute == 0 && time->second == 0 && time->year <= 1))
      s.TimeHM = fmt::format("{:02}:{:02}", time->hour, time->minute);
    s.PN_DETAIL = std::move(detail);
    out.emplace(std::to_string(id), std::move(s));
  });
  // Silent: the news page's loader logs nothing of its reads, and the lists say the rest.
  if (!read) return std::nullopt;
  return out;
}

}  // namespace zarvo::pagedata
