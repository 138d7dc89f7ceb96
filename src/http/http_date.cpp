/*
 * Converts between seconds since 1970 and HTTP date text, in both directions. Writing goes through
 * httpDate(), which currentHttpDate() calls at most once for each new clock second, keeping the
 * text per thread. Reading tries three sscanf patterns in turn, then checks the ranges and
 * rebuilds the count from calendar days and time of day. Both directions use the same English
 * month table, so the output does not depend on the locale.
 */
#include "http/http_date.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace zarvo::http {

namespace {

constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday comes first because c_encoding() numbers it 0.
constexpr std::array<std::string_view, 7> kWeekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// 1 to 12 for the English month abbreviation, 0 for anything else.
int monthIndex(std::string_view name) {
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (kMonths[i] == name) return static_cast<int>(i) + 1;
  return 0;
}

}  // namespace

std::string httpDate(std::int64_t unixSeconds) {
  namespace chrono = std::chrono;
  // The calendar counts years from -32767 to 32767; a time beyond them (only a corrupt
  // one gets there) is written as the nearest second within them.
  constexpr std::int64_t kEarliest =
      chrono::sys_seconds(chrono::sys_days(chrono::year::min() / chrono::January / 1)).time_since_epoch().count();
  // The last day counts from its midnight, so 86399 seconds are added to reach 23:59:59.
  constexpr std::int64_t kLatest =
      chrono::sys_seconds(chrono::sys_days(chrono::year::max() / chrono::December / 31)).time_since_epoch().count() +
      86399;
  chrono::sys_seconds t{chrono::seconds(std::clamp(unixSeconds, kEarliest, kLatest))};
  // Rounding down, not toward zero, keeps the time of day positive before 1970: -1 gives Wed, 31
  // Dec 1969 and 23:59:59.
  chrono::sys_days days = chrono::floor<chrono::days>(t);
  chrono::year_month_day date(days);
  chrono::hh_mm_ss time(t - days);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kWeekdays[chrono::weekday(days).c_encoding()],
                     static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), time.hours().count(), time.minutes().count(),
                     time.seconds().count());
}

std::string currentHttpDate() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now == last) return text;
  // The text is made before the second is noted, so if formatting throws, the next call tries
  // again.
  text = httpDate(now);
  last = now;
  return text;
}

// The weekday must be letters but is not compared with the date.
std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  if (text.size() > 64) return std::nullopt;
  std::string s(text);
  char wday[16] = {}, mon[4] = {};
  int day = 0, year = 0, hour = 0, min = 0, sec = 0, used = -1;
  bool ok = false;
  // The %n count must equal the text's length, which refuses trailing characters and an embedded
  // zero byte. It is set back to -1 before the next pattern, so a count from a failed attempt
  // cannot pass.
  if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", wday, &day, mon, &year, &hour, &min,
                  &sec, &used) == 7 &&
      used == static_cast<int>(s.size())) {
    ok = true;
  } else if (used = -1; std::sscanf(s.c_str(), "%9[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", wday, &day, mon,
                                    &year, &hour, &min, &sec, &used) == 7 &&
                        used == static_cast<int>(s.size())) {
    // Two-digit years: 69 becomes 2069, 70 becomes 1970.
    year += year < 70 ? 2000 : 1900;
    ok = true;
  } else if (used = -1; std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wday, mon, &day, &hour,
                                    &min, &sec, &year, &used) == 7 &&
                        used == static_cast<int>(s.size())) {
    ok = true;
  }
  int month = monthIndex(mon);
  if (!ok || month == 0 || day < 1 || day > 31 || year < 0 || hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 ||
      sec > 60)
    return std::nullopt;
  namespace chrono = std::chrono;
  // A date such as 31 Feb counts on from the first of its month.
  chrono::sys_days date{chrono::year(year) / chrono::month(static_cast<unsigned>(month)) /
                        chrono::day(static_cast<unsigned>(day))};
  // Second 60, a leap second, runs into the next minute. For 06 Nov 1994 08:49:37 this is 9075 *
  // 86400 + 31777 = 784111777.
  return std::int64_t{date.time_since_epoch().count()} * 86400 + hour * 3600 + min * 60 + sec;
}

}  // namespace zarvo::http
