#pragma once
// The column kinds in which the program reads values. A failure means the row cannot
// be read in that kind; what happens to the row is the reader's affair.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "db/database.hpp"

namespace zarvo::db {

// NULL gives empty text; numbers and dates give their text form (dates as RFC 3339).
base::Result<std::string> readText(const Cell& c);
// As readText, but NULL cannot be read.
base::Result<std::string> readRequiredText(const Cell& c);
// NULL gives 0; a value outside the signed 32-bit range, or not of an integer type, fails.
base::Result<std::int32_t> readInt32(const Cell& c);
// NULL gives no value; anything but a date, time or date-and-time value fails.
base::Result<std::optional<DateTime>> readDateTime(const Cell& c);
// NULL gives 0; a value that is not numeric fails.
base::Result<double> readNumber(const Cell& c);

// "2025-03-07T14:05:09Z", a fraction only when not zero (no trailing zeros), the zone
// as "Z" or "+07:00".
std::string rfc3339(const DateTime& d);

}  // namespace zarvo::db
