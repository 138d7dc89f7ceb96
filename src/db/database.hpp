#pragma once
// The one database pool of the process. Statement texts are fixed T-SQL that name
// their tables in full (CONFIG.dbo.X, ZARVODB.dbo.X) and take values only through
// @p1, @p2, ... bound in order: texts as Unicode text, ids as 64-bit integers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace zarvo::db {

// A date, time of day, or date and time as the server delivers it. A pure time of
// day carries the date 0001-01-01. `offsetMinutes` is set only for values that carry
// a zone (datetimeoffset); the others count as UTC.
struct DateTime {
  int year = 1, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int nanosecond = 0;
  std::optional<int> offsetMinutes;
  bool operator==(const DateTime&) const = default;
};

// An exact numeric value (decimal, numeric, money) in its decimal text form.
struct Decimal {
  std::string text;
  bool operator==(const Decimal&) const = default;
};

// One column value of a result row, in the backend-neutral form the column kinds read.
// monostate is NULL; int64 any integer type; double float and real; std::string
// character types; DateTime the date and time types.
using Cell = std::variant<std::monostate, std::int64_t, double, Decimal, std::string, DateTime>;

using Param = std::variant<std::string, std::int64_t>;
using Params = std::vector<Param>;

// A result set being read. It holds its connection until destroyed.
class Rows {
 public:
  virtual ~Rows() = default;
  // Moves to the next row: false at the end.
  virtual base::Result<bool> next() = 0;
  virtual int columnCount() const = 0;
  // Column `index` (from 0) of the current row.
  virtual const Cell& cell(int index) const = 0;
};

// A transaction on one connection. Destroyed without commit(), it rolls back.
class Transaction {
 public:
  virtual ~Transaction() = default;
  virtual base::Result<std::unique_ptr<Rows>> query(std::string_view sql, const Params& params = {}) = 0;
  // Rows affected.
  virtual base::Result<std::int64_t> exec(std::string_view sql, const Params& params = {}) = 0;
  virtual base::Result<void> commit() = 0;
  virtual void rollback() = 0;
};

// What the pool holds at one moment, and what it has met since start.
struct PoolStats {
  std::size_t inUse = 0;       // connections lent to a statement or transaction
  std::size_t idle = 0;        // connections open and waiting for work
  std::uint64_t waits = 0;     // times a statement waited because every connection was busy
  std::uint64_t failures = 0;  // connections that could not be opened, or were found dead
};

class Database {
 public:
  virtual ~Database() = default;
  virtual base::Result<std::unique_ptr<Rows>> query(std::string_view sql, const Params& params = {}) = 0;
  virtual base::Result<std::int64_t> exec(std::string_view sql, const Params& params = {}) = 0;
  virtual base::Result<std::unique_ptr<Transaction>> begin() = 0;
  // Establishes a connection and checks that the server answers.
  virtual base::Result<void> ping() = 0;
  virtual PoolStats poolStats() const { return {}; }
  // A number that stays the same while nothing in the databases has changed, so that what
  // was read under it may be used again: a commit by this process or by any other moves it
  // on, and no two pools ever give the same number. None when the backend cannot tell;
  // then every read goes to the database.
  virtual std::optional<std::uint64_t> dataStamp() { return std::nullopt; }
};

// Limits of the SQL Server pool.
struct SqlServerPoolOptions {
  // Taking a connection (checking an idle one, or opening one: TCP, pre-login and
  // login) gives up after this long.
  std::chrono::seconds connectTimeout{15};
  // Idle connections kept for reuse; more may be open while they are in use. As many
  // as requests run at once, so that a steady load opens none.
  std::size_t maxIdle = 64;
};

// Opens the pool for a connection string: "driver=sqlite;dir=PATH" selects the embedded
// backend, anything else is a SQL Server string (server=...;user id=...;password=...;
// port=...;database=...;encrypt=...). Fails when the string is not accepted; no
// connection is made yet.
base::Result<std::unique_ptr<Database>> open(std::string_view connectionString,
                                             const SqlServerPoolOptions& sqlServerOptions = {});

}  // namespace zarvo::db
