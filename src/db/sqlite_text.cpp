// The embedded backend's text work, apart from SQLite calls: the three-part names in
// statement texts, the declared types of columns, and the date and time texts stored in
// date columns.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "db/sql_text.hpp"
#include "db/sqlite_backend.hpp"

namespace zarvo::db {
namespace {

// Leaves out unchanged on failure, so callers test the result before they use the number.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  auto value = base::fixedDigits(s, pos, n);
  if (value) out = *value;
  return value.has_value();
}

// "H:MM", "HH:MM", "HH:MM:SS", "HH:MM:SS.fffffffff", then an optional zone.
bool parseTimePart(std::string_view s, DateTime& d, bool& hasZone) {
  std::size_t p = 0;
  int h = 0, mi = 0, se = 0, ns = 0;
  // Two hour digits are tried first, then one. "14:05" continues at index 3 and "9:05" at index 2,
  // where the minutes must have two digits.
  if (digits(s, 0, 2, h) && s.size() > 2 && s[2] == ':') {
    p = 3;
  } else if (digits(s, 0, 1, h) && s.size() > 1 && s[1] == ':') {
    p = 2;
  } else {
    return false;
  }
  if (!digits(s, p, 2, mi)) return false;
  p += 2;
  if (p < s.size() && s[p] == ':') {
    if (!digits(s, p + 1, 2, se)) return false;
    p += 3;
    if (p < s.size() && s[p] == '.') {
      ++p;
      std::size_t start = p;
      while (p < s.size() && base::isAsciiDigit(s[p])) ++p;
      std::size_t n = p - start;
      // Nine digits are the limit because the value counts nanoseconds, and 999999999 still fits
      // an int. A point with no digits after it is refused.
      if (n == 0 || n > 9) return false;
      int frac = 0;
      digits(s, start, n, frac);
      // Scales the fraction to nanoseconds: ".5" reads as 5 with n = 1, and eight multiplications
      // by ten make it 500000000.
      for (std::size_t i = n; i < 9; ++i) frac *= 10;
      ns = frac;
    }
  }
  // The digit reads admit values up to 99, so ranges are checked here, before anything is stored
  // in d. A leap second of 60 is refused.
  if (h > 23 || mi > 59 || se > 59) return false;
  d.hour = h;
  d.minute = mi;
  d.second = se;
  d.nanosecond = ns;
  hasZone = false;
  std::string_view zone = s.substr(p);
  if (zone.empty()) return true;
  if (zone == "Z" || zone == "z") {
    d.offsetMinutes = 0;
    hasZone = true;
    return true;
  }
  int zh = 0, zm = 0;
  // The length test comes before zone[3] is read and also rules out trailing text. "+07:00" gives
  // 420 minutes and "-03:30" gives -210.
  if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 6 && zone[3] == ':' && digits(zone, 1, 2, zh) &&
      digits(zone, 4, 2, zm) && zh <= 14 && zm <= 59) {
    int off = zh * 60 + zm;
    d.offsetMinutes = zone[0] == '-' ? -off : off;
    hasZone = true;
    return true;
  }
  return false;
}

}  // namespace

std::string mapThreePartNames(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    // Literals, quoted identifiers and comments are copied whole, so a name inside them never
    // reaches the word test below.
    if (std::size_t end = skipQuotedOrComment(sql, i); end != i) {
      out.append(sql.substr(i, end - i));
      i = end;
      continue;
    }
    char c = sql[i];
    if (isSqlNameChar(c)) {
      // Takes the longest run of name characters, so CONFIG at the end of a longer word such as
      // MYCONFIG does not match.
      std::size_t j = i;
      while (j < n && isSqlNameChar(sql[j])) ++j;
      std::string_view word = sql.substr(i, j - i);
      out.append(word);
      i = j;
      bool database = base::equalsIgnoreCase(word, "CONFIG") || base::equalsIgnoreCase(word, "ZARVODB");
      // Looks at the character already written before the word. After a dot the word is a later
      // part of a longer name and stays as it is.
      bool qualifiedBefore = out.size() > word.size() && out[out.size() - word.size() - 1] == '.';
      if (database && !qualifiedBefore && base::startsWithIgnoreCase(sql.substr(i), ".dbo.")) {
        out += '.';
        // Skips the five characters of ".dbo." after one dot has been written: "CONFIG.dbo.Users"
        // becomes "CONFIG.Users", with the database name in its original letter case.
        i += 5;
      }
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

DeclaredType classifyDeclaredType(std::string_view decl) {
  DeclaredType t;
  std::string_view typeName = decl;
  std::string_view args;
  if (auto p = decl.find('('); p != std::string_view::npos) {
    typeName = decl.substr(0, p);
    auto q = decl.find(')', p);
    // "decimal(18, 2)" splits into "decimal" and "18, 2". Without a closing parenthesis the
    // arguments run to the end of the text.
    args = decl.substr(p + 1, q == std::string_view::npos ? std::string_view::npos : q - p - 1);
  }
  std::string name = base::asciiLower(trimSqlSpace(typeName));
  if (name == "datetimeoffset") {
    t.kind = DeclaredKind::DateTimeOffset;
  } else if (name == "datetime" || name == "datetime2" || name == "smalldatetime") {
    t.kind = DeclaredKind::DateTime;
  } else if (name == "date") {
    t.kind = DeclaredKind::Date;
  } else if (name == "time") {
    t.kind = DeclaredKind::Time;
  } else if (name == "decimal" || name == "numeric" || name == "money" || name == "smallmoney") {
    t.kind = DeclaredKind::Decimal;
    if (name == "money" || name == "smallmoney") t.scale = 4;
    if (!args.empty()) {
      auto comma = args.find(',');
      // Arguments without a usable scale mean 0, as in "decimal(18)". A plain "decimal" has no
      // arguments and keeps -1.
      t.scale = 0;
      if (comma != std::string_view::npos) {
        std::string_view s = trimSqlSpace(args.substr(comma + 1));
        if (auto v = base::parseDecimal<int>(s); v && *v >= 0 && *v <= 38) t.scale = *v;
      }
    }
  } else if (name == "int" || name == "integer" || name == "bigint" || name == "smallint" || name == "tinyint" ||
             name == "bit") {
    t.kind = DeclaredKind::Integer;
  } else if (name == "real" || name == "float" || name == "double" || name == "double precision") {
    t.kind = DeclaredKind::Real;
  } else if (name.find("char") != std::string::npos || name.find("text") != std::string::npos ||
             name.find("clob") != std::string::npos) {
    // Matched by substring after the exact names, which covers nvarchar, ntext and similar. A name
    // that matches nothing keeps DeclaredKind::None.
    t.kind = DeclaredKind::Text;
  }
  return t;
}

std::optional<DateTime> parseStoredDateTime(std::string_view text, DeclaredKind kind) {
  std::string_view s = trimSqlSpace(text);
  DateTime d;
  bool hasDate = false, hasZone = false;
  int y = 0, m = 0, day = 0;
  // The length test guards s[4] and s[7]. Text that does not have this shape is tried as a bare
  // time of day.
  if (digits(s, 0, 4, y) && s.size() >= 10 && s[4] == '-' && digits(s, 5, 2, m) && s[7] == '-' &&
      digits(s, 8, 2, day)) {
    namespace chrono = std::chrono;
    // Rejects year 0 and days the calendar lacks, such as 2025-02-30.
    if (y < 1 || !chrono::year_month_day{chrono::year{y}, chrono::month{static_cast<unsigned>(m)},
                                         chrono::day{static_cast<unsigned>(day)}}
                      .ok())
      return std::nullopt;
    d.year = y;
    d.month = m;
    d.day = day;
    hasDate = true;
    std::string_view rest = s.substr(10);
    if (!rest.empty()) {
      if (rest[0] != ' ' && rest[0] != 'T') return std::nullopt;
      // A malformed time fails the whole value, even for a Date column that would drop the time
      // anyway.
      if (!parseTimePart(trimSqlSpace(rest.substr(1)), d, hasZone)) return std::nullopt;
    }
  } else {
    if (!parseTimePart(s, d, hasZone)) return std::nullopt;
  }

  switch (kind) {
    case DeclaredKind::Date:
      if (!hasDate) return std::nullopt;
      d.hour = d.minute = d.second = d.nanosecond = 0;
      // The offset is discarded without shifting the clock: "2025-03-07 14:05+07:00" in a DateTime
      // column stays 14:05.
      d.offsetMinutes.reset();
      break;
    case DeclaredKind::Time:
      d.year = d.month = d.day = 1;
      d.offsetMinutes.reset();
      break;
    case DeclaredKind::DateTime:
      if (!hasDate) d.year = 1900;  // SQL Server's date for a bare time of day
      d.offsetMinutes.reset();
      break;
    case DeclaredKind::DateTimeOffset:
      if (!hasDate) d.year = 1900;
      // Text without a zone counts as offset zero, so a DateTimeOffset value always carries an
      // offset.
      if (!hasZone) d.offsetMinutes = 0;
      break;
    default: return std::nullopt;
  }
  return d;
}

}  // namespace zarvo::db
