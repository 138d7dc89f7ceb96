// The SQL Server backend's text work, apart from ODBC calls: UTF-8 and UTF-16, the
// rewriting of @pN parameters to ODBC markers, datetimeoffset texts, and the driver
// connection string built from the settings.
#include <unistd.h>

#include <array>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "db/sql_text.hpp"
#include "db/sqlserver.hpp"

namespace zarvo::db {
namespace {

// Where Debian and other systems put the FreeTDS ODBC driver.
constexpr std::array kFreeTdsLibraries = {
    "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so",
    "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so",
    "/usr/lib/i386-linux-gnu/odbc/libtdsodbc.so",
    "/usr/lib/arm-linux-gnueabihf/odbc/libtdsodbc.so",
    "/usr/lib/odbc/libtdsodbc.so",
    "/usr/lib64/libtdsodbc.so",
    "/usr/local/lib/libtdsodbc.so",
    "/usr/lib/libtdsodbc.so",
};

}  // namespace

// ---------------------------------------------------------------- UTF-16

std::u16string utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // UTF-16 needs at most one unit per UTF-8 byte (four bytes become two units), so this room is
  // enough for any input.
  out.reserve(s.size());
  std::size_t i = 0;
  // The bounds test comes first, so a sequence cut off at the end of the text fails here instead
  // of reading past it.
  auto cont = [&](std::size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // What stands for a bad byte: one U+FFFD, and reading goes on at the very next byte. A text
    // ending in E2 82, a three-byte sequence without its last byte, therefore gives two of them.
    char32_t cp = 0xFFFD;
    std::size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      // C3 A9 gives (3 << 6) | 0x29 = U+00E9. The lead bytes C0 and C1 are kept out because they
      // could only spell ASCII in a longer form.
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      n = 3;
      // Overlong forms and encoded surrogates have the right bit pattern but are not valid UTF-8.
      // All three bytes are consumed, so ED A0 80 becomes a single U+FFFD.
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      n = 4;
      // F0 can still start an overlong form and F4 can pass U+10FFFF, which a surrogate pair
      // cannot express.
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    i += n;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200, give
      // DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16ToUtf8(const std::uint16_t* data, std::size_t length) {
  std::string out;
  // Only a starting size: a single unit can take three bytes, and the string grows when it must.
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    char32_t cp = data[i];
    // The length is tested before the next unit is read, so a high surrogate in last place falls
    // through to the replacement below.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length && data[i + 1] >= 0xDC00 && data[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (data[i + 1] - 0xDC00);
      // The low half is used up here; otherwise the next pass would take it for a lone surrogate
      // and add a U+FFFD.
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // U+20AC comes out as E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::string utf16ToUtf8(const char16_t* data, std::size_t length) {
  return utf16ToUtf8(reinterpret_cast<const std::uint16_t*>(data), length);
}

base::Result<std::string> quoteOdbcValue(std::string_view value, bool freetds) {
  if (value.find('\0') != std::string_view::npos) return base::fail("a value holds a NUL character");
  // For FreeTDS a closing brace is not doubled below, so this pair inside a braced value would
  // look like its end and the rest would be read as further settings.
  if (freetds && (value.find("};") != std::string_view::npos))
    return base::fail("FreeTDS cannot take a value holding \"};\"");
  // Readers of connection strings drop blanks of every kind around a plain value.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // An empty value is plain, and testing for it first keeps front() and back() off an empty view.
  bool plain = value.find_first_of(";{}") == std::string_view::npos &&
               (value.empty() || (!blank(value.front()) && !blank(value.back())));
  if (plain) return std::string(value);
  std::string out = "{";
  for (char c : value) {
    out += c;
    // The value a}b becomes {a}}b} for other drivers and {a}b} for FreeTDS.
    if (c == '}' && !freetds) out += '}';
  }
  out += '}';
  return out;
}

base::Result<OdbcStatementText> toOdbcMarkers(std::string_view sql, std::size_t paramCount) {
  OdbcStatementText out;
  out.text.reserve(sql.size());
  std::size_t i = 0;
  while (i < sql.size()) {
    // An end equal to i means nothing starts here. Any other end lies further on, so the loop
    // moves forward, and an @p1 inside a literal or comment stays as written.
    if (std::size_t end = skipQuotedOrComment(sql, i); end != i) {
      out.text.append(sql.substr(i, end - i));
      i = end;
      continue;
    }
    char c = sql[i];
    if (c == '?') {
      // The driver would count it as one more marker, and the values after it would be bound one
      // place off.
      return base::fail("statement text holds a \"?\" outside quotes");
    } else if (c == '@' && (i == 0 || !isSqlNameChar(sql[i - 1])) && i + 2 < sql.size() &&
               (sql[i + 1] == 'p' || sql[i + 1] == 'P') && base::isAsciiDigit(sql[i + 2]) && sql[i + 2] != '0') {
      // Reached only at the start of a name, so @@p1 is not taken for a parameter; nor are @p0 and
      // @p01, as the first digit must not be zero.
      std::size_t end = i + 2;
      while (end < sql.size() && base::isAsciiDigit(sql[end])) ++end;
      if (end < sql.size() && isSqlNameChar(sql[end])) {
        out.text.append(sql.substr(i, end - i));  // a longer name such as @p1x
        i = end;
        continue;
      }
      auto n = base::parseDecimal<int>(sql.substr(i + 2, end - i - 2));
      if (!n || *n < 1 || static_cast<std::size_t>(*n) > paramCount)
        return base::fail(fmt::format("statement uses {} but {} parameter{} given", sql.substr(i, end - i), paramCount,
                                      paramCount == 1 ? " was" : "s were"));
      // One entry per marker, in the order of the text: "@p2 = @p1 OR @p2" becomes "? = ? OR ?"
      // with the order 2, 1, 2. A parameter used twice must be bound twice, since ODBC markers
      // have no names.
      out.order.push_back(*n);
      out.text += '?';
      i = end;
    } else {
      out.text += c;
      ++i;
    }
  }
  return out;
}

std::optional<DateTime> parseOffsetDateTime(std::string_view t) {
  auto num = [&](std::size_t pos, std::size_t len, int& v) {
    auto value = base::fixedDigits(t, pos, len);
    if (value) v = *value;
    return value.has_value();
  };
  DateTime d;
  // Everything sits at a fixed position, and the length is tested before the first direct index,
  // t[4].
  if (!num(0, 4, d.year) || t.size() < 19 || t[4] != '-' || !num(5, 2, d.month) || t[7] != '-' || !num(8, 2, d.day) ||
      (t[10] != ' ' && t[10] != 'T') || !num(11, 2, d.hour) || t[13] != ':' || !num(14, 2, d.minute) || t[16] != ':' ||
      !num(17, 2, d.second))
    return std::nullopt;
  std::size_t p = 19;
  if (p < t.size() && t[p] == '.') {
    // Seven digits from the server; past nine (nanoseconds) they are dropped.
    std::size_t start = ++p;
    while (p < t.size() && base::isAsciiDigit(t[p])) ++p;
    std::size_t digits = std::min<std::size_t>(p - start, 9);
    // A point without digits counts as zero.
    int frac = digits == 0 ? 0 : *base::fixedDigits(t, start, digits);
    // Scales to nanoseconds: .1234567 is read as 1234567 and takes two more zeros, 123456700. Nine
    // digits at most keep the number within an int.
    for (std::size_t k = digits; k < 9; ++k) frac *= 10;
    d.nanosecond = frac;
  }
  while (p < t.size() && t[p] == ' ') ++p;
  // The offset is required: a text that ends after the time is refused, not taken as UTC.
  if (p == t.size()) return std::nullopt;
  if (t[p] == 'Z') {
    d.offsetMinutes = 0;
    return p + 1 == t.size() ? std::optional(d) : std::nullopt;
  }
  int sign = t[p] == '+' ? 1 : t[p] == '-' ? -1 : 0;
  int hh = 0, mm = 0;
  if (sign == 0 || !num(p + 1, 2, hh) || p + 3 >= t.size() || t[p + 3] != ':' || !num(p + 4, 2, mm) ||
      p + 6 != t.size())
    return std::nullopt;
  // The sign covers the minutes too: -05:30 gives -(300 + 30) = -330.
  d.offsetMinutes = sign * (hh * 60 + mm);
  return d;
}

// ---------------------------------------------------------------- connection string

std::string findFreeTdsDriver() {
  // The first readable library in list order wins.
  for (const char* path : kFreeTdsLibraries)
    if (::access(path, R_OK) == 0) return path;
  return "FreeTDS";  // the name the Debian package registers, as a last resort
}

base::Result<std::string> sqlServerDriverString(const ConnectionSettings& settings) {
  auto server = settings.get("server");
  if (!server || server->empty()) return base::fail("connection string: no \"server\" given");
  std::string driver = settings.value("driver");
  // This flag decides the key names, the encryption words and the quoting below. A driver given by
  // name or path counts as FreeTDS when it holds "tds" in any case.
  bool freetds = driver.empty() || base::asciiLower(driver).find("tds") != std::string::npos;
  if (driver.empty()) driver = findFreeTdsDriver();

  std::string encrypt = base::asciiLower(settings.value("encrypt", "false"));
  std::string mode;
  if (encrypt == "disable") {
    // "disable" and "false" differ only for FreeTDS, which can ask for encryption and go on
    // without it; other drivers get "no" for both.
    mode = freetds ? "off" : "no";
  } else if (encrypt == "false" || encrypt == "optional" || encrypt == "no") {
    mode = freetds ? "request" : "no";
  } else if (encrypt == "true" || encrypt == "mandatory" || encrypt == "yes" || encrypt == "require") {
    mode = freetds ? "require" : "yes";
  } else if (encrypt == "strict") {
    mode = "strict";
  } else {
    return base::fail(fmt::format("connection string: unknown \"encrypt\" value \"{}\"", encrypt));
  }

  std::vector<std::pair<std::string, std::string>> parts;
  parts.emplace_back("Driver", driver);
  int port = settings.port().value_or(1433);
  if (freetds) {
    parts.emplace_back("Server", *server);
    // A backslash marks a named instance, whose port is looked up by name. The default 1433 is
    // therefore left out for it, and only a port set explicitly is passed.
    if (server->find('\\') == std::string::npos || settings.port()) parts.emplace_back("Port", std::to_string(port));
  } else {
    // A server db1 without a port becomes tcp:db1,1433.
    parts.emplace_back("Server",
                       server->find('\\') == std::string::npos ? fmt::format("tcp:{},{}", *server, port) : *server);
  }
  // An empty user or password is still passed on when the setting is present, unlike an empty
  // database.
  if (auto user = settings.get("user id")) parts.emplace_back("UID", *user);
  if (auto password = settings.get("password")) parts.emplace_back("PWD", *password);
  if (auto database = settings.get("database"); database && !database->empty())
    parts.emplace_back("Database", *database);
  if (freetds) {
    parts.emplace_back("TDS_Version", "7.4");
    parts.emplace_back("ClientCharset", "UTF-8");
    parts.emplace_back("Encryption", mode);
  } else {
    parts.emplace_back("Encrypt", mode);
  }

  std::string out;
  for (const auto& [key, value] : parts) {
    auto quoted = quoteOdbcValue(value, freetds);
    // The message names the setting and leaves out its value, so a password does not end up in an
    // error text.
    if (!quoted)
      return base::fail(fmt::format("connection string: the value of \"{}\" cannot be passed to the driver",
                                    key == "PWD"   ? "password"
                                    : key == "UID" ? "user id"
                                                   : base::asciiLower(key)));
    out += key;
    out += '=';
    out += *quoted;
    out += ';';
  }
  return out;
}

}  // namespace zarvo::db
