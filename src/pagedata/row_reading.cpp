#include "pagedata/row_reading.hpp"

#include "pages/thai_format.hpp"

namespace zarvo::pagedata {

std::string thaiDateText(const std::optional<db::DateTime>& value) {
  if (!value || value->year <= 1) return {};
  return pages::formatThaiDate(value->year, value->month, value->day);
}

namespace {

// Whether the value is 0001-01-01 00:00:00.000000000 UTC, taking a zone offset into account.
bool isZeroInstant(const db::DateTime& d) {
  if (d.second != 0 || d.nanosecond != 0) return false;
  int offset = d.offsetMinutes.value_or(0);
  int minutes = d.hour * 60 + d.minute - offset;
  if (d.year == 1 && d.month == 1 && d.day == 1) return minutes == 0;
  // A positive offset may carry the zero instant into the local morning of 0001-01-01
  // only; any other calendar day is not it.
  return false;
}

}  // namespace

std::string thaiTimeText(const std::optional<db::DateTime>& value) {
  if (!value || isZeroInstant(*value)) return {};
  return pages::formatThaiTime(value->hour, value->minute, value->second);
}

}  // namespace zarvo::pagedata
