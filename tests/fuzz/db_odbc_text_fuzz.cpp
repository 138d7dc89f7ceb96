// The SQL Server backend's text handling on arbitrary bytes: @pN -> "?" rewriting,
// value quoting for the driver string, UTF-8 <-> UTF-16 and datetimeoffset texts.
// The first byte picks the parameter count.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db/connection_string.hpp"
#include "db/sqlserver.hpp"

using namespace zarvo::db;

namespace {

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char d = s[i + k];
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t paramCount = data[0] % 12;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  if (auto converted = toOdbcMarkers(text, paramCount)) {
    std::size_t removed = 0;
    for (int n : converted->order) {
      if (n < 1 || static_cast<std::size_t>(n) > paramCount) std::abort();
      removed += std::to_string(n).size() + 1;  // "@pN" became "?"
    }
    if (converted->text.size() + removed != text.size()) std::abort();
  }

  for (bool freetds : {false, true}) {
    auto quoted = quoteOdbcValue(text, freetds);
    if (!quoted) continue;
    if (!freetds) {
      // The ODBC rule is the one the connection string parser reads.
      auto parsed = parseConnectionString("pwd=" + *quoted);
      if (!parsed || parsed->get("pwd") != text) std::abort();
    } else if (quoted->front() == '{') {
      // FreeTDS ends a braced value at the first "}" followed by ";" or the end.
      std::string_view inner(*quoted);
      inner = inner.substr(1);
      std::size_t end = inner.find("};");
      if (end == std::string_view::npos) end = inner.size() - 1;
      if (inner.substr(0, end) != text) std::abort();
    }
  }

  std::u16string wide = zarvo::db::utf8ToUtf16(text);
  std::string narrow = zarvo::db::utf16ToUtf8(wide.data(), wide.size());
  if (!validUtf8(narrow)) std::abort();
  if (validUtf8(text) && narrow != text) std::abort();

  if (auto when = parseOffsetDateTime(text)) {
    if (when->offsetMinutes < -99 * 60 - 99 || when->offsetMinutes > 99 * 60 + 99) std::abort();
  }
  return 0;
}
