// The embedded backend's text handling on arbitrary bytes: the three-part-name rewriting
// of statements, declared column types and stored date/time texts. The first byte picks
// the column kind a date text is read for.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db/sqlite_backend.hpp"

using namespace zarvo::db;

namespace {

bool validDate(const DateTime& d) {
  namespace chrono = std::chrono;
  return d.year >= 1 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
         chrono::year_month_day{chrono::year{d.year}, chrono::month{static_cast<unsigned>(d.month)},
                                chrono::day{static_cast<unsigned>(d.day)}}
             .ok();
}

bool validTime(const DateTime& d) {
  return d.hour >= 0 && d.hour <= 23 && d.minute >= 0 && d.minute <= 59 && d.second >= 0 && d.second <= 59 &&
         d.nanosecond >= 0 && d.nanosecond <= 999'999'999;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr DeclaredKind kKinds[] = {DeclaredKind::Date, DeclaredKind::Time, DeclaredKind::DateTime,
                                            DeclaredKind::DateTimeOffset};
  const DeclaredKind kind = kKinds[data[0] % 4];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  // Rewriting only removes ".dbo" (four bytes) from names, and a text with no "." stays
  // as it is.
  std::string mapped = mapThreePartNames(text);
  if (mapped.size() > text.size() || (text.size() - mapped.size()) % 4 != 0) std::abort();
  if (text.find('.') == std::string_view::npos && mapped != text) std::abort();
  if (mapThreePartNames(mapped).size() > mapped.size()) std::abort();

  DeclaredType type = classifyDeclaredType(text);
  if (type.scale < -1 || type.scale > 38) std::abort();

  if (auto when = parseStoredDateTime(text, kind)) {
    if (!validDate(*when) || !validTime(*when)) std::abort();
    if (kind != DeclaredKind::DateTimeOffset && when->offsetMinutes.value_or(0) != 0) std::abort();
    if (when->offsetMinutes && (*when->offsetMinutes < -14 * 60 - 59 || *when->offsetMinutes > 14 * 60 + 59))
      std::abort();
    if (kind == DeclaredKind::Time && (when->year != 1 || when->month != 1 || when->day != 1)) std::abort();
  }
  return 0;
}
