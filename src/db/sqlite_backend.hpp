#pragma once
// The embedded backend: the two databases as SQLite files DIR/CONFIG.sqlite and
// DIR/ZARVODB.sqlite, attached under those names to every connection of a pool.
//
// Statement texts are the T-SQL texts of the program. The three-part names
// CONFIG.dbo.X and ZARVODB.dbo.X (any letter case) are rewritten to CONFIG.X and
// ZARVODB.X; nothing else of a text changes. Parameters @p1, @p2, ... are bound by name,
// texts as TEXT and ids as INTEGER.
//
// The pool keeps at most `connections` connections open (the "connections" entry of the
// connection string; without it twice the processor count, at least 4: statements are
// work for the processors, and more connections than can run only hold memory in their
// page caches and sorts). A request that finds them all busy waits for one, and every
// connection given back stays open for the next request, its statements kept prepared. A thread that already holds a
// connection (a query inside an open transaction) gets another one without waiting, opened beyond the limit when need
// be and closed when given back.
//
// A database file that does not exist is created with the schema the binary carries
// (sql/sqlite/*.sql) and no rows; an existing file is used as it is. The files are kept
// in WAL mode so that readers never wait for a writer; a writer waits for another one
// (up to kBusyTimeoutMs) instead of failing.
//
// Values come back in the form the column's declared type gives them on SQL Server:
// DATE, TIME, DATETIME, DATETIME2, SMALLDATETIME and DATETIMEOFFSET columns as DateTime
// (parsed from the stored text), DECIMAL, NUMERIC, MONEY and SMALLMONEY as Decimal,
// integer types as int64, REAL and FLOAT as double, character types as text. A value
// the column type cannot hold (text stored in an INT column) keeps its storage class,
// so the column kinds fail on it as they would on SQL Server. Expressions without a
// declared type (SUM, COUNT) come back by storage class.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "db/connection_string.hpp"
#include "db/database.hpp"

namespace zarvo::db {

inline constexpr int kBusyTimeoutMs = 5 * 60 * 1000;
inline constexpr std::size_t kMaxSqliteConnections = 1024;

// "driver=sqlite;dir=PATH[;connections=N]". Fails when `dir` is missing or empty or
// `connections` is not a number from 1 to kMaxSqliteConnections; nothing is opened yet.
base::Result<std::unique_ptr<Database>> openSqlite(const ConnectionSettings& settings);
std::size_t defaultSqliteConnections();
base::Result<std::unique_ptr<Database>> openSqliteDir(const std::filesystem::path& dir,
                                                      std::size_t connections = defaultSqliteConnections());

// The rewriting of three-part names described above. Names inside string literals,
// quoted identifiers and comments are left alone.
std::string mapThreePartNames(std::string_view sql);

// How a column's declared type says its values are delivered.
enum class DeclaredKind { None, Text, Integer, Real, Decimal, Date, Time, DateTime, DateTimeOffset };

struct DeclaredType {
  DeclaredKind kind = DeclaredKind::None;
  int scale = -1;  // Decimal: digits after the point, -1 when the type does not say
};

// Classifies a declared type such as "NVARCHAR(50)", "decimal(18, 2)" or "DATETIME2".
DeclaredType classifyDeclaredType(std::string_view decltype_);

// Parses a stored date/time text for a column of the given kind (Date, Time, DateTime,
// DateTimeOffset): "2025-03-07", "14:05:00", "2025-03-07 14:05:09.5", with "T" or a
// blank between date and time and an optional "Z" or "+07:00" zone. A date column drops
// a time part, a time column a date part (its date is 0001-01-01); only
// DateTimeOffset keeps the zone. Nothing for text that is no valid date or time.
std::optional<DateTime> parseStoredDateTime(std::string_view text, DeclaredKind kind);

}  // namespace zarvo::db
