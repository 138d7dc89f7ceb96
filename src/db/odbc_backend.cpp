// The SQL Server backend: a pool of ODBC connections (unixODBC driver manager with the
// FreeTDS driver by default). Statement texts carry @p1..@pN; they are rewritten to
// ODBC "?" markers in order of appearance and the values bound as NVARCHAR text
// (UTF-16) or BIGINT. Everything crosses the ODBC boundary through the wide-character
// functions, so the driver never guesses a code page.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/sqlserver.hpp"

namespace zarvo::db {
namespace {

// Driver-specific SQL types of SQL Server drivers (time with fraction, datetimeoffset).
constexpr SQLSMALLINT kSqlSsTime2 = -154;
constexpr SQLSMALLINT kSqlSsTimestampOffset = -155;

// An idle connection used again within this time is trusted to be alive; one that
// rested longer is checked with a round trip first, since its server may have gone
// away (a restart, a failover) while it rested. Shorter than any restart, and longer
// than the gap between the requests of a steady load, which therefore pays nothing.
constexpr auto kTrustedRest = std::chrono::milliseconds(100);

using Clock = std::chrono::steady_clock;

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// ---------------------------------------------------------------- diagnostics

struct Diagnostic {
  std::string text;       // the driver's messages, joined
  bool linkLost = false;  // the connection cannot be trusted any more
};

// SQLSTATEs that mean the connection itself failed: the 08 class (connection
// exception), timeouts, and "disconnect error".
bool isLinkState(std::string_view state) {
  return state.starts_with("08") || state == "HYT00" || state == "HYT01" || state == "01002";
}

Diagnostic diagnose(SQLSMALLINT handleType, SQLHANDLE handle, std::string_view fallback) {
  Diagnostic d;
  for (SQLSMALLINT rec = 1; rec <= 20; ++rec) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    std::vector<SQLWCHAR> msg(1024);
    SQLSMALLINT len = 0;
    SQLRETURN rc =
        SQLGetDiagRecW(handleType, handle, rec, state, &native, msg.data(), static_cast<SQLSMALLINT>(msg.size()), &len);
    if (rc == SQL_SUCCESS_WITH_INFO && len >= static_cast<SQLSMALLINT>(msg.size())) {
      msg.resize(static_cast<std::size_t>(len) + 1);
      rc = SQLGetDiagRecW(handleType, handle, rec, state, &native, msg.data(), static_cast<SQLSMALLINT>(msg.size()),
                          &len);
    }
    if (!ok(rc)) break;
    std::string st = utf16ToUtf8(state, 5);
    std::string text = utf16ToUtf8(msg.data(), std::min<std::size_t>(static_cast<std::size_t>(len), msg.size()));
    if (isLinkState(st)) d.linkLost = true;
    // Informational records (class 01) say nothing about the failure itself.
    if (st.starts_with("01") && st != "01002") continue;
    if (text.empty()) text = "SQLSTATE " + st;
    if (d.text.find(text) != std::string::npos) continue;
    if (!d.text.empty()) d.text += "; ";
    d.text += text;
  }
  if (d.text.empty()) d.text = std::string(fallback);
  return d;
}

// ---------------------------------------------------------------- connections

// The process-wide part of the pool. Connections keep it alive, so a result set or
// transaction that outlives the Database object still has its environment.
struct IdleConnection {
  SQLHDBC dbc;
  Clock::time_point since;  // when it was given back
};

struct Shared {
  SQLHENV env = SQL_NULL_HENV;
  std::u16string connectionString;  // holds the password: never logged
  SqlServerPoolOptions options;
  std::mutex mutex;
  std::vector<IdleConnection> idle;  // the most recently used last
  std::atomic<std::size_t> inUse{0};
  std::atomic<std::uint64_t> failures{0};

  ~Shared() {
    for (const IdleConnection& c : idle) {
      SQLDisconnect(c.dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, c.dbc);
    }
    if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
};

// One connection taken from the pool; returned to it (or closed when broken) on
// destruction.
class Connection {
 public:
  Connection(std::shared_ptr<Shared> shared, SQLHDBC dbc) : shared_(std::move(shared)), dbc_(dbc) {
    shared_->inUse.fetch_add(1, std::memory_order_relaxed);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    shared_->inUse.fetch_sub(1, std::memory_order_relaxed);
    if (dbc_ == SQL_NULL_HDBC) return;
    if (!broken_) {
      std::lock_guard lock(shared_->mutex);
      if (shared_->idle.size() < shared_->options.maxIdle) {
        shared_->idle.push_back({dbc_, Clock::now()});
        return;
      }
    }
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }

  SQLHDBC handle() const { return dbc_; }
  // Whether the driver knows the link to be gone.
  bool dead() const {
    SQLUINTEGER state = SQL_CD_FALSE;
    SQLRETURN rc = SQLGetConnectAttrW(dbc_, SQL_ATTR_CONNECTION_DEAD, &state, SQL_IS_UINTEGER, nullptr);
    return ok(rc) && state == SQL_CD_TRUE;
  }
  // Marks the connection unusable; when the link itself failed, the idle ones are
  // dropped too, since they most likely lead to the same lost server.
  void markBroken(bool linkLost) {
    if (!broken_) shared_->failures.fetch_add(1, std::memory_order_relaxed);
    broken_ = true;
    if (!linkLost) return;
    std::vector<IdleConnection> stale;
    {
      std::lock_guard lock(shared_->mutex);
      stale.swap(shared_->idle);
    }
    for (const IdleConnection& c : stale) {
      SQLDisconnect(c.dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, c.dbc);
    }
  }

 private:
  std::shared_ptr<Shared> shared_;
  SQLHDBC dbc_;
  bool broken_ = false;
};

// ---------------------------------------------------------------- statements

// A statement handle with the parameter buffers it was executed with.
class Statement {
 public:
  explicit Statement(Connection& conn) : conn_(conn) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { close(); }

  // Closes the cursor and frees the handle. A connection that cannot close its
  // statement cleanly is not reused.
  void close() {
    if (stmt_ == SQL_NULL_HSTMT) return;
    SQLRETURN rc = SQLFreeStmt(stmt_, SQL_CLOSE);
    if (!ok(rc)) conn_.markBroken(diagnose(SQL_HANDLE_STMT, stmt_, "").linkLost);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    stmt_ = SQL_NULL_HSTMT;
  }

  SQLHSTMT handle() const { return stmt_; }
  Connection& connection() { return conn_; }

  // A time limit for the statement, in seconds (only the pool's own checks have one).
  void setTimeLimit(SQLULEN seconds) { timeLimit_ = seconds; }

  // A failure on this statement: the driver's text; the connection is dropped
  // when the link failed.
  base::Error failure(std::string_view fallback) {
    Diagnostic d = diagnose(SQL_HANDLE_STMT, stmt_, "");
    if (d.text.empty()) d = diagnose(SQL_HANDLE_DBC, conn_.handle(), "");
    bool dead = conn_.dead();
    if (d.text.empty()) d.text = dead ? "the connection to the database was lost" : std::string(fallback);
    if (d.linkLost || dead) conn_.markBroken(true);
    return base::Error{std::move(d.text)};
  }

  base::Result<void> execute(std::string_view sql, const Params& params) {
    auto converted = toOdbcMarkers(sql, params.size());
    if (!converted) return std::unexpected(converted.error());
    if (!ok(SQLAllocHandle(SQL_HANDLE_STMT, conn_.handle(), &stmt_))) {
      Diagnostic d = diagnose(SQL_HANDLE_DBC, conn_.handle(), "cannot allocate an ODBC statement");
      stmt_ = SQL_NULL_HSTMT;
      conn_.markBroken(true);
      return base::fail(std::move(d.text));
    }
    if (timeLimit_ > 0)
      SQLSetStmtAttrW(stmt_, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(timeLimit_), SQL_IS_UINTEGER);
    // One buffer per value, bound to every marker that names it.
    texts_.assign(params.size(), {});
    ints_.assign(params.size(), 0);
    lengths_.assign(params.size(), 0);
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (const auto* s = std::get_if<std::string>(&params[i])) {
        texts_[i] = utf8ToUtf16(*s);
        lengths_[i] = static_cast<SQLLEN>(texts_[i].size() * sizeof(SQLWCHAR));
        texts_[i].push_back(0);
      } else {
        ints_[i] = std::get<std::int64_t>(params[i]);
        lengths_[i] = 0;
      }
    }
    const std::vector<int>& order = converted->order;
    for (std::size_t m = 0; m < order.size(); ++m) {
      std::size_t i = static_cast<std::size_t>(order[m] - 1);
      SQLUSMALLINT marker = static_cast<SQLUSMALLINT>(m + 1);
      SQLRETURN rc;
      if (std::holds_alternative<std::string>(params[i])) {
        // Beyond 4000 UTF-16 units NVARCHAR(n) cannot hold the text: long text is
        // declared as such, which drivers send as NVARCHAR(MAX).
        SQLULEN chars = std::max<SQLULEN>(1, texts_[i].size() - 1);
        SQLSMALLINT sqlType = chars > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
        rc = SQLBindParameter(stmt_, marker, SQL_PARAM_INPUT, SQL_C_WCHAR, sqlType, chars, 0, texts_[i].data(),
                              static_cast<SQLLEN>(texts_[i].size() * sizeof(SQLWCHAR)), &lengths_[i]);
      } else {
        rc = SQLBindParameter(stmt_, marker, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &ints_[i], 0,
                              &lengths_[i]);
      }
      if (!ok(rc)) return std::unexpected(failure("cannot bind a statement parameter"));
    }
    std::vector<SQLWCHAR> text = toSqlWchar(converted->text);
    SQLRETURN rc = SQLExecDirectW(stmt_, text.data(), static_cast<SQLINTEGER>(text.size() - 1));
    if (ok(rc) || rc == SQL_NO_DATA) return {};
    return std::unexpected(failure("the statement failed"));
  }

  // Moves to the first result that has columns. False when there is none.
  base::Result<bool> seekResultSet() {
    for (;;) {
      SQLSMALLINT cols = 0;
      if (!ok(SQLNumResultCols(stmt_, &cols))) return std::unexpected(failure("cannot read the result"));
      if (cols > 0) return true;
      SQLRETURN rc = SQLMoreResults(stmt_);
      if (rc == SQL_NO_DATA) return false;
      if (!ok(rc)) return std::unexpected(failure("cannot read the result"));
    }
  }

  // Rows affected by the first result; later results are drained so that their
  // errors are not lost.
  base::Result<std::int64_t> rowCount() {
    SQLLEN count = 0;
    if (!ok(SQLRowCount(stmt_, &count))) return std::unexpected(failure("cannot read the row count"));
    for (;;) {
      SQLRETURN rc = SQLMoreResults(stmt_);
      if (rc == SQL_NO_DATA) break;
      if (!ok(rc)) return std::unexpected(failure("the statement failed"));
    }
    return static_cast<std::int64_t>(std::max<SQLLEN>(count, 0));
  }

 private:
  static std::vector<SQLWCHAR> toSqlWchar(std::string_view utf8) {
    std::u16string w = utf8ToUtf16(utf8);
    std::vector<SQLWCHAR> out(w.begin(), w.end());
    out.push_back(0);
    return out;
  }

  Connection& conn_;
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  SQLULEN timeLimit_ = 0;
  std::vector<std::u16string> texts_;
  std::vector<std::int64_t> ints_;
  std::vector<SQLLEN> lengths_;
};

// ---------------------------------------------------------------- taking a connection

// Whole seconds left until the deadline, at least 1 (ODBC time limits are seconds;
// 0 would mean none).
SQLULEN secondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
  return static_cast<SQLULEN>(std::max<std::int64_t>(left, 1));
}

// Opens a new connection, giving up at the deadline however far the server got.
base::Result<std::unique_ptr<Connection>> connect(const std::shared_ptr<Shared>& shared, Clock::time_point deadline) {
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!ok(SQLAllocHandle(SQL_HANDLE_DBC, shared->env, &dbc)))
    return base::fail(diagnose(SQL_HANDLE_ENV, shared->env, "cannot allocate an ODBC connection").text);
  // The login time limit covers the TCP connection, the pre-login and the login.
  SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(secondsLeft(deadline)), SQL_IS_UINTEGER);
  const std::u16string& cs = shared->connectionString;
  std::vector<SQLWCHAR> in(cs.begin(), cs.end());
  in.push_back(0);
  SQLWCHAR out[1024];
  SQLSMALLINT outLen = 0;
  SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, in.data(), SQL_NTS, out, 1024, &outLen, SQL_DRIVER_NOPROMPT);
  if (!ok(rc)) {
    Diagnostic d = diagnose(SQL_HANDLE_DBC, dbc, "cannot connect to the database");
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    shared->failures.fetch_add(1, std::memory_order_relaxed);
    return base::fail(std::move(d.text));
  }
  return std::make_unique<Connection>(shared, dbc);
}

// Whether the connection still reaches a server that answers, asked with a statement
// of our own that ends by the deadline. The driver waits out its time limit twice
// (once for the answer, once for the cancel it then sends), so it gets half the time.
bool answers(Connection& conn, Clock::time_point deadline) {
  Statement st(conn);
  auto left = std::chrono::floor<std::chrono::seconds>(deadline - Clock::now()).count();
  st.setTimeLimit(static_cast<SQLULEN>(std::max<std::int64_t>(left / 2, 1)));
  if (!st.execute("SELECT 1", {})) return false;
  return st.rowCount().has_value();
}

// A connection for one statement or transaction: an idle one when there is one that
// answers, else a new one. An idle connection found dead is closed with every other
// idle one (they lead to the same lost server), so that after a database restart the
// statement runs once, on a fresh connection. The whole search gives up after the
// pool's connect time limit.
base::Result<std::unique_ptr<Connection>> acquire(const std::shared_ptr<Shared>& shared) {
  const Clock::time_point deadline = Clock::now() + shared->options.connectTimeout;
  for (;;) {
    IdleConnection idle;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->idle.empty()) break;
      idle = shared->idle.back();
      shared->idle.pop_back();
    }
    auto conn = std::make_unique<Connection>(shared, idle.dbc);
    if (Clock::now() - idle.since < kTrustedRest || answers(*conn, deadline)) return conn;
    conn->markBroken(true);
    if (Clock::now() >= deadline) return base::fail("the database did not answer in time");
  }
  return connect(shared, deadline);
}

// ---------------------------------------------------------------- reading cells

enum class CellKind { Text, Integer, Real, Exact, Date, Time, Timestamp, Offset };

CellKind kindOf(SQLSMALLINT sqlType) {
  switch (sqlType) {
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
    case SQL_BIT: return CellKind::Integer;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: return CellKind::Real;
    case SQL_DECIMAL:
    case SQL_NUMERIC: return CellKind::Exact;
    case SQL_TYPE_DATE:
    case SQL_DATE: return CellKind::Date;
    case SQL_TYPE_TIME:
    case SQL_TIME:
    case kSqlSsTime2: return CellKind::Time;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP: return CellKind::Timestamp;
    case kSqlSsTimestampOffset: return CellKind::Offset;
    default: return CellKind::Text;  // character, binary, GUID and anything unknown
  }
}

base::Result<Cell> readCell(Statement& st, SQLUSMALLINT col, CellKind kind) {
  SQLHSTMT h = st.handle();
  SQLLEN ind = 0;
  switch (kind) {
    case CellKind::Integer: {
      SQLBIGINT v = 0;
      if (!ok(SQLGetData(h, col, SQL_C_SBIGINT, &v, sizeof v, &ind))) return std::unexpected(st.failure("bad value"));
      if (ind == SQL_NULL_DATA) return Cell{};
      return Cell{static_cast<std::int64_t>(v)};
    }
    case CellKind::Real: {
      double v = 0;
      if (!ok(SQLGetData(h, col, SQL_C_DOUBLE, &v, sizeof v, &ind))) return std::unexpected(st.failure("bad value"));
      if (ind == SQL_NULL_DATA) return Cell{};
      return Cell{v};
    }
    case CellKind::Date:
    case CellKind::Timestamp:
    case CellKind::Time: {
      SQL_TIMESTAMP_STRUCT ts{};
      if (!ok(SQLGetData(h, col, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind)))
        return std::unexpected(st.failure("bad value"));
      if (ind == SQL_NULL_DATA) return Cell{};
      DateTime d;
      if (kind != CellKind::Time) {
        d.year = ts.year;
        d.month = ts.month;
        d.day = ts.day;
      }
      d.hour = ts.hour;
      d.minute = ts.minute;
      d.second = ts.second;
      d.nanosecond = static_cast<int>(ts.fraction);
      return Cell{d};
    }
    default: break;
  }
  // Text-shaped values: read in pieces as UTF-16.
  std::u16string text;
  std::vector<SQLWCHAR> buf(4096);
  for (;;) {
    SQLRETURN rc =
        SQLGetData(h, col, SQL_C_WCHAR, buf.data(), static_cast<SQLLEN>(buf.size() * sizeof(SQLWCHAR)), &ind);
    if (rc == SQL_NO_DATA) break;
    if (!ok(rc)) return std::unexpected(st.failure("bad value"));
    if (ind == SQL_NULL_DATA) return Cell{};
    std::size_t got = buf.size() - 1;  // a truncated piece fills the buffer but its terminator
    if (ind != SQL_NO_TOTAL && static_cast<std::size_t>(ind) / sizeof(SQLWCHAR) < buf.size())
      got = static_cast<std::size_t>(ind) / sizeof(SQLWCHAR);
    text.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
    if (rc == SQL_SUCCESS) break;
  }
  std::string utf8 = utf16ToUtf8(text.data(), text.size());
  if (kind == CellKind::Exact) return Cell{Decimal{std::move(utf8)}};
  if (kind == CellKind::Offset) {
    auto d = parseOffsetDateTime(utf8);
    if (!d) return base::fail(fmt::format("cannot read the date and time \"{}\"", utf8));
    return Cell{*d};
  }
  return Cell{std::move(utf8)};
}

// ---------------------------------------------------------------- result sets

// A result set read one row at a time from the server. It holds its connection and
// gives it back when the last row has been read or when it is destroyed.
class StreamRows final : public Rows {
 public:
  StreamRows(std::unique_ptr<Connection> conn, std::unique_ptr<Statement> stmt, std::vector<CellKind> kinds)
      : conn_(std::move(conn)), stmt_(std::move(stmt)), kinds_(std::move(kinds)), cells_(kinds_.size()) {}
  ~StreamRows() override { finish(); }

  base::Result<bool> next() override {
    if (!stmt_) return false;
    SQLRETURN rc = SQLFetch(stmt_->handle());
    if (rc == SQL_NO_DATA) {
      // Later results (none for one SELECT) are drained so their errors surface.
      for (;;) {
        SQLRETURN more = SQLMoreResults(stmt_->handle());
        if (more == SQL_NO_DATA) break;
        if (!ok(more)) {
          base::Error e = stmt_->failure("the query failed");
          finish();
          return std::unexpected(std::move(e));
        }
      }
      finish();
      return false;
    }
    if (!ok(rc)) {
      base::Error e = stmt_->failure("cannot fetch a row");
      finish();
      return std::unexpected(std::move(e));
    }
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      auto cell = readCell(*stmt_, static_cast<SQLUSMALLINT>(i + 1), kinds_[i]);
      if (!cell) {
        finish();
        return std::unexpected(cell.error());
      }
      cells_[i] = std::move(*cell);
    }
    return true;
  }
  int columnCount() const override { return static_cast<int>(kinds_.size()); }
  const Cell& cell(int index) const override { return cells_.at(static_cast<std::size_t>(index)); }

 private:
  void finish() {
    stmt_.reset();
    conn_.reset();
  }
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<Statement> stmt_;
  std::vector<CellKind> kinds_;
  std::vector<Cell> cells_;
};

// A result set read whole (inside a transaction, whose connection must stay free
// for the next statement).
class BufferedRows final : public Rows {
 public:
  BufferedRows(int columns, std::vector<std::vector<Cell>> rows) : columns_(columns), rows_(std::move(rows)) {}
  base::Result<bool> next() override {
    if (pos_ >= rows_.size()) return false;
    ++pos_;
    return true;
  }
  int columnCount() const override { return columns_; }
  const Cell& cell(int index) const override { return rows_.at(pos_ - 1).at(static_cast<std::size_t>(index)); }

 private:
  int columns_;
  std::vector<std::vector<Cell>> rows_;
  std::size_t pos_ = 0;
};

base::Result<std::vector<CellKind>> describe(Statement& st) {
  auto has = st.seekResultSet();
  if (!has) return std::unexpected(has.error());
  std::vector<CellKind> kinds;
  if (!*has) return kinds;
  SQLSMALLINT cols = 0;
  SQLNumResultCols(st.handle(), &cols);
  for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(cols); ++c) {
    SQLWCHAR name[256];
    SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (!ok(SQLDescribeColW(st.handle(), c, name, 256, &nameLen, &type, &size, &digits, &nullable)))
      return std::unexpected(st.failure("cannot describe the result"));
    kinds.push_back(kindOf(type));
  }
  return kinds;
}

base::Result<std::unique_ptr<Rows>> runQuery(std::unique_ptr<Connection> conn, std::string_view sql,
                                             const Params& params) {
  auto st = std::make_unique<Statement>(*conn);
  if (auto r = st->execute(sql, params); !r) return std::unexpected(r.error());
  auto kinds = describe(*st);
  if (!kinds) return std::unexpected(kinds.error());
  // A statement without a result set (an UPDATE sent as a query) reads as no rows.
  if (kinds->empty()) return std::make_unique<BufferedRows>(0, std::vector<std::vector<Cell>>{});
  return std::make_unique<StreamRows>(std::move(conn), std::move(st), std::move(*kinds));
}

base::Result<std::int64_t> runExec(Connection& conn, std::string_view sql, const Params& params) {
  Statement st(conn);
  if (auto r = st.execute(sql, params); !r) return std::unexpected(r.error());
  return st.rowCount();
}

// ---------------------------------------------------------------- transactions

class OdbcTransaction final : public Transaction {
 public:
  explicit OdbcTransaction(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}
  ~OdbcTransaction() override { rollback(); }

  base::Result<std::unique_ptr<Rows>> query(std::string_view sql, const Params& params) override {
    if (!conn_) return base::fail("the transaction has already ended");
    Statement st(*conn_);
    if (auto r = st.execute(sql, params); !r) return std::unexpected(r.error());
    auto kinds = describe(st);
    if (!kinds) return std::unexpected(kinds.error());
    std::vector<std::vector<Cell>> rows;
    while (!kinds->empty()) {
      SQLRETURN rc = SQLFetch(st.handle());
      if (rc == SQL_NO_DATA) break;
      if (!ok(rc)) return std::unexpected(st.failure("cannot fetch a row"));
      std::vector<Cell> row;
      for (std::size_t i = 0; i < kinds->size(); ++i) {
        auto cell = readCell(st, static_cast<SQLUSMALLINT>(i + 1), (*kinds)[i]);
        if (!cell) return std::unexpected(cell.error());
        row.push_back(std::move(*cell));
      }
      rows.push_back(std::move(row));
    }
    return std::make_unique<BufferedRows>(static_cast<int>(kinds->size()), std::move(rows));
  }

  base::Result<std::int64_t> exec(std::string_view sql, const Params& params) override {
    if (!conn_) return base::fail("the transaction has already ended");
    return runExec(*conn_, sql, params);
  }

  base::Result<void> commit() override {
    if (!conn_) return base::fail("the transaction has already ended");
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, conn_->handle(), SQL_COMMIT);
    if (!ok(rc)) {
      Diagnostic d = diagnose(SQL_HANDLE_DBC, conn_->handle(), "the commit failed");
      if (d.linkLost) conn_->markBroken(true);
      rollback();
      return base::fail(std::move(d.text));
    }
    finish();
    return {};
  }

  void rollback() override {
    if (!conn_) return;
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, conn_->handle(), SQL_ROLLBACK);
    if (!ok(rc)) conn_->markBroken(diagnose(SQL_HANDLE_DBC, conn_->handle(), "").linkLost);
    finish();
  }

 private:
  // Back to autocommit before the connection returns to the pool; one that
  // refuses is not reused.
  void finish() {
    SQLRETURN rc = SQLSetConnectAttrW(conn_->handle(), SQL_ATTR_AUTOCOMMIT,
                                      reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(SQL_AUTOCOMMIT_ON)),
                                      SQL_IS_UINTEGER);
    if (!ok(rc)) conn_->markBroken(diagnose(SQL_HANDLE_DBC, conn_->handle(), "").linkLost);
    conn_.reset();
  }
  std::unique_ptr<Connection> conn_;
};

// ---------------------------------------------------------------- the pool

class OdbcDatabase final : public Database {
 public:
  explicit OdbcDatabase(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  base::Result<std::unique_ptr<Rows>> query(std::string_view sql, const Params& params) override {
    auto conn = acquire(shared_);
    if (!conn) return std::unexpected(conn.error());
    return runQuery(std::move(*conn), sql, params);
  }

  base::Result<std::int64_t> exec(std::string_view sql, const Params& params) override {
    auto conn = acquire(shared_);
    if (!conn) return std::unexpected(conn.error());
    return runExec(**conn, sql, params);
  }

  base::Result<std::unique_ptr<Transaction>> begin() override {
    auto conn = acquire(shared_);
    if (!conn) return std::unexpected(conn.error());
    SQLRETURN rc = SQLSetConnectAttrW((*conn)->handle(), SQL_ATTR_AUTOCOMMIT,
                                      reinterpret_cast<SQLPOINTER>(static_cast<std::uintptr_t>(SQL_AUTOCOMMIT_OFF)),
                                      SQL_IS_UINTEGER);
    if (!ok(rc)) {
      Diagnostic d = diagnose(SQL_HANDLE_DBC, (*conn)->handle(), "cannot begin a transaction");
      (*conn)->markBroken(d.linkLost);
      return base::fail(std::move(d.text));
    }
    return std::make_unique<OdbcTransaction>(std::move(*conn));
  }

  PoolStats poolStats() const override {
    PoolStats s;
    {
      std::lock_guard lock(shared_->mutex);
      s.idle = shared_->idle.size();
    }
    s.inUse = shared_->inUse.load(std::memory_order_relaxed);
    s.failures = shared_->failures.load(std::memory_order_relaxed);
    return s;  // the pool has no cap on open connections: nothing ever waits for one
  }

  base::Result<void> ping() override {
    auto conn = acquire(shared_);
    if (!conn) return std::unexpected(conn.error());
    auto rows = runQuery(std::move(*conn), "SELECT 1", {});
    if (!rows) return std::unexpected(rows.error());
    while (true) {
      auto more = (*rows)->next();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    return {};
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

base::Result<std::unique_ptr<Database>> openSqlServer(const ConnectionSettings& settings,
                                                      const SqlServerPoolOptions& options) {
  auto text = sqlServerDriverString(settings);
  if (!text) return std::unexpected(text.error());
  auto shared = std::make_shared<Shared>();
  shared->options = options;
  shared->connectionString = utf8ToUtf16(*text);
  if (!ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &shared->env)))
    return base::fail("cannot set up the ODBC environment (is unixODBC installed?)");
  if (!ok(SQLSetEnvAttr(shared->env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)))
    return base::fail(diagnose(SQL_HANDLE_ENV, shared->env, "cannot select ODBC 3").text);
  return std::make_unique<OdbcDatabase>(std::move(shared));
}

}  // namespace zarvo::db
