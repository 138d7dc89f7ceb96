#pragma once
// The SQL Server backend: a pool of ODBC connections through the FreeTDS driver (or
// another SQL Server ODBC driver named by the `driver` key).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/connection_string.hpp"
#include "db/database.hpp"

namespace zarvo::db {

// Builds the pool from the settings `server`, `user id`, `password`, `port`,
// `database`, `encrypt` and optionally `driver`. Fails only when the settings cannot
// be turned into a driver connection string; no connection is made yet (ping() makes
// the first one and reports the driver's own diagnostic when it fails).
base::Result<std::unique_ptr<Database>> openSqlServer(const ConnectionSettings& settings,
                                                      const SqlServerPoolOptions& options = {});

// ---- The backend's building blocks, visible for its tests.

// The ODBC connection string for the settings: driver keywords Server, Port, UID,
// PWD, Database, TDS_Version=7.4, ClientCharset=UTF-8 and Encryption (FreeTDS), or
// Server=tcp:host,port and Encrypt for another driver. It holds the password: never
// log it.
base::Result<std::string> sqlServerDriverString(const ConnectionSettings& settings);

// The FreeTDS driver library found on this system, or the registered name "FreeTDS".
std::string findFreeTdsDriver();

// A value as an ODBC connection string takes it: plain when it is harmless, else in
// braces. The ODBC rule doubles a "}" inside braces; FreeTDS instead ends a braced
// value at the first "}" followed by ";" or the end, so for it a value holding "};"
// cannot be written. Fails for such values and for a NUL character.
base::Result<std::string> quoteOdbcValue(std::string_view value, bool freetds);

// A statement with its @pN parameters turned into ODBC "?" markers. `order` holds,
// for each marker in turn, the parameter number (from 1) it stands for.
struct OdbcStatementText {
  std::string text;
  std::vector<int> order;
};
// Rewrites @p1..@pN (any letter case) outside string literals, quoted names and
// comments. Fails when the text uses a number beyond `paramCount`.
base::Result<OdbcStatementText> toOdbcMarkers(std::string_view sql, std::size_t paramCount);

// UTF-8 <-> UTF-16 as ODBC's wide functions take it; broken input becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view utf8);
std::string utf16ToUtf8(const char16_t* data, std::size_t length);
std::string utf16ToUtf8(const std::uint16_t* data, std::size_t length);

// A datetimeoffset value as drivers write it: "2025-03-07 14:05:09.1234567 +07:00".
std::optional<DateTime> parseOffsetDateTime(std::string_view text);

}  // namespace zarvo::db
