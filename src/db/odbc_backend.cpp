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
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/sqlserver.hpp"

namespace zarvo::db {
namespace {

// Where Debian and other systems put the FreeTDS ODBC driver.
constexpr std::array kFreeTdsLibraries = {
    "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so", "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so",
    "/usr/lib/i386-linux-gnu/odbc/libtdsodbc.so",   "/usr/lib/arm-linux-gnueabihf/odbc/libtdsodbc.so",
    "/usr/lib/odbc/libtdsodbc.so",                  "/usr/lib64/libtdsodbc.so",
    "/usr/local/lib/libtdsodbc.so",                 "/usr/lib/libtdsodbc.so",
};

// Driver-specific SQL types of SQL Server drivers (time with fraction, datetimeoffset).
constexpr SQLSMALLINT kSqlSsTime2 = -154;
constexpr SQLSMALLINT kSqlSsTimestampOffset = -155;

// Idle connections kept for reuse; more may be open while they are in use.
constexpr std::size_t kMaxIdle = 2;

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---------------------------------------------------------------- diagnostics

struct Diagnostic {
  std::string text;      // the driver's messages, joined
  bool linkLost = false; // the connection cannot be trusted any more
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
    SQLRETURN rc = SQLGetDiagRecW(handleType, handle, rec, state, &native, msg.data(),
                                  static_cast<SQLSMALLINT>(msg.size()), &len);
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
struct Shared {
  SQLHENV env = SQL_NULL_HENV;
  std::u16string connectionString;  // holds the password: never logged
  std::mutex mutex;
  std::vector<SQLHDBC> idle;

  ~Shared() {
    for (SQLHDBC dbc : idle) {
      SQLDisconnect(dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
};

// One connection taken from the pool; returned to it (or closed when broken) on
// destruction.
class Connection {
 public:
  Connection(std::shared_ptr<Shared> shared, SQLHDBC dbc) : shared_(std::move(shared)), dbc_(dbc) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (dbc_ == SQL_NULL_HDBC) return;
    if (!broken_) {
      std::lock_guard lock(shared_->mutex);
      if (shared_->idle.size() < kMaxIdle) {
        shared_->idle.push_back(dbc_);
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
    broken_ = true;
    if (!linkLost) return;
    std::vector<SQLHDBC> stale;
    {
      std::lock_guard lock(shared_->mutex);
      stale.swap(shared_->idle);
    }
    for (SQLHDBC dbc : stale) {
      SQLDisconnect(dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
  }

 private:
  std::shared_ptr<Shared> shared_;
  SQLHDBC dbc_;
  bool broken_ = false;
};

base::Result<std::unique_ptr<Connection>> acquire(const std::shared_ptr<Shared>& shared) {
  {
    std::lock_guard lock(shared->mutex);
    if (!shared->idle.empty()) {
      SQLHDBC dbc = shared->idle.back();
      shared->idle.pop_back();
      return std::make_unique<Connection>(shared, dbc);
    }
  }
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!ok(SQLAllocHandle(SQL_HANDLE_DBC, shared->env, &dbc)))
    return base::fail(diagnose(SQL_HANDLE_ENV, shared->env, "cannot allocate an ODBC connection").text);
  const std::u16string& cs = shared->connectionString;
  std::vector<SQLWCHAR> in(cs.begin(), cs.end());
  in.push_back(0);
  SQLWCHAR out[1024];
  SQLSMALLINT outLen = 0;
  SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, in.data(), SQL_NTS, out, 1024, &outLen, SQL_DRIVER_NOPROMPT);
  if (!ok(rc)) {
    Diagnostic d = diagnose(SQL_HANDLE_DBC, dbc, "cannot connect to the database");
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    return base::fail(std::move(d.text));
  }
  return std::make_unique<Connection>(shared, dbc);
}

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
        rc = SQLBindParameter(stmt_, marker, SQL_PARAM_INPUT, SQL_C_WCHAR, sqlType, chars, 0,
                              texts_[i].data(), static_cast<SQLLEN>(texts_[i].size() * sizeof(SQLWCHAR)),
                              &lengths_[i]);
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
  std::vector<std::u16string> texts_;
  std::vector<std::int64_t> ints_;
  std::vector<SQLLEN> lengths_;
};

// ---------------------------------------------------------------- reading cells

enum class CellKind { Text, Integer, Real, Exact, Date, Time, Timestamp, Offset };

CellKind kindOf(SQLSMALLINT sqlType) {
  switch (sqlType) {
    case SQL_TINYINT: case SQL_SMALLINT: case SQL_INTEGER: case SQL_BIGINT: case SQL_BIT:
      return CellKind::Integer;
    case SQL_REAL: case SQL_FLOAT: case SQL_DOUBLE:
      return CellKind::Real;
    case SQL_DECIMAL: case SQL_NUMERIC:
      return CellKind::Exact;
    case SQL_TYPE_DATE: case SQL_DATE:
      return CellKind::Date;
    case SQL_TYPE_TIME: case SQL_TIME: case kSqlSsTime2:
      return CellKind::Time;
    case SQL_TYPE_TIMESTAMP: case SQL_TIMESTAMP:
      return CellKind::Timestamp;
    case kSqlSsTimestampOffset:
      return CellKind::Offset;
    default:
      return CellKind::Text;  // character, binary, GUID and anything unknown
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
    default:
      break;
  }
  // Text-shaped values: read in pieces as UTF-16.
  std::u16string text;
  std::vector<SQLWCHAR> buf(4096);
  for (;;) {
    SQLRETURN rc = SQLGetData(h, col, SQL_C_WCHAR, buf.data(), static_cast<SQLLEN>(buf.size() * sizeof(SQLWCHAR)),
                              &ind);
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
  const Cell& cell(int index) const override {
    return rows_.at(pos_ - 1).at(static_cast<std::size_t>(index));
  }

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

// ---------------------------------------------------------------- text helpers

std::u16string utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      n = 3;
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      n = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    i += n;
    if (cp >= 0x10000) {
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
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    char32_t cp = data[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length && data[i + 1] >= 0xDC00 && data[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (data[i + 1] - 0xDC00);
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
  if (freetds && (value.find("};") != std::string_view::npos))
    return base::fail("FreeTDS cannot take a value holding \"};\"");
  // Readers of connection strings drop blanks of every kind around a plain value.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  bool plain = value.find_first_of(";{}") == std::string_view::npos &&
               (value.empty() || (!blank(value.front()) && !blank(value.back())));
  if (plain) return std::string(value);
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}' && !freetds) out += '}';
  }
  out += '}';
  return out;
}

namespace {
bool identChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}
}  // namespace

base::Result<OdbcStatementText> toOdbcMarkers(std::string_view sql, std::size_t paramCount) {
  OdbcStatementText out;
  out.text.reserve(sql.size());
  std::size_t i = 0;
  // Copies a quoted stretch that ends with `close` (doubled `close` stays inside).
  auto copyQuoted = [&](char close) {
    out.text += sql[i++];
    while (i < sql.size()) {
      char c = sql[i++];
      out.text += c;
      if (c == close) {
        if (i < sql.size() && sql[i] == close) {
          out.text += sql[i++];
          continue;
        }
        return;
      }
    }
  };
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'') {
      copyQuoted('\'');
    } else if (c == '"') {
      copyQuoted('"');
    } else if (c == '[') {
      copyQuoted(']');
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      std::size_t end = sql.find('\n', i);
      if (end == std::string_view::npos) end = sql.size();
      out.text.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      // Block comments nest in T-SQL.
      int depth = 0;
      std::size_t start = i;
      while (i < sql.size()) {
        if (sql[i] == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
          ++depth;
          i += 2;
        } else if (sql[i] == '*' && i + 1 < sql.size() && sql[i + 1] == '/') {
          i += 2;
          if (--depth == 0) break;
        } else {
          ++i;
        }
      }
      out.text.append(sql.substr(start, i - start));
    } else if (c == '?') {
      return base::fail("statement text holds a \"?\" outside quotes");
    } else if (c == '@' && (i == 0 || !identChar(sql[i - 1])) && i + 2 < sql.size() + 0 &&
               (sql[i + 1] == 'p' || sql[i + 1] == 'P') && std::isdigit(static_cast<unsigned char>(sql[i + 2])) &&
               sql[i + 2] != '0') {
      std::size_t end = i + 2;
      while (end < sql.size() && std::isdigit(static_cast<unsigned char>(sql[end]))) ++end;
      if (end < sql.size() && identChar(sql[end])) {
        out.text.append(sql.substr(i, end - i));  // a longer name such as @p1x
        i = end;
        continue;
      }
      int n = 0;
      auto [ptr, ec] = std::from_chars(sql.data() + i + 2, sql.data() + end, n);
      if (ec != std::errc{} || n < 1 || static_cast<std::size_t>(n) > paramCount)
        return base::fail(fmt::format("statement uses {} but {} parameter{} given", sql.substr(i, end - i),
                                      paramCount, paramCount == 1 ? " was" : "s were"));
      out.order.push_back(n);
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
    if (pos + len > t.size()) return false;
    for (std::size_t k = pos; k < pos + len; ++k)
      if (!std::isdigit(static_cast<unsigned char>(t[k]))) return false;
    std::from_chars(t.data() + pos, t.data() + pos + len, v);
    return true;
  };
  DateTime d;
  if (!num(0, 4, d.year) || t.size() < 19 || t[4] != '-' || !num(5, 2, d.month) || t[7] != '-' ||
      !num(8, 2, d.day) || (t[10] != ' ' && t[10] != 'T') || !num(11, 2, d.hour) || t[13] != ':' ||
      !num(14, 2, d.minute) || t[16] != ':' || !num(17, 2, d.second))
    return std::nullopt;
  std::size_t p = 19;
  if (p < t.size() && t[p] == '.') {
    ++p;
    int digits = 0;
    long frac = 0;
    while (p < t.size() && std::isdigit(static_cast<unsigned char>(t[p]))) {
      if (digits < 9) {
        frac = frac * 10 + (t[p] - '0');
        ++digits;
      }
      ++p;
    }
    while (digits++ < 9) frac *= 10;
    d.nanosecond = static_cast<int>(frac);
  }
  while (p < t.size() && t[p] == ' ') ++p;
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
  d.offsetMinutes = sign * (hh * 60 + mm);
  return d;
}

// ---------------------------------------------------------------- connection string

std::string findFreeTdsDriver() {
  for (const char* path : kFreeTdsLibraries)
    if (::access(path, R_OK) == 0) return path;
  return "FreeTDS";  // the name the Debian package registers, as a last resort
}

base::Result<std::string> sqlServerDriverString(const ConnectionSettings& settings) {
  auto server = settings.get("server");
  if (!server || server->empty()) return base::fail("connection string: no \"server\" given");
  std::string driver = settings.value("driver");
  bool freetds = driver.empty() || lower(driver).find("tds") != std::string::npos;
  if (driver.empty()) driver = findFreeTdsDriver();

  std::string encrypt = lower(settings.value("encrypt", "false"));
  std::string mode;
  if (encrypt == "disable") {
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
    if (server->find('\\') == std::string::npos || settings.port()) parts.emplace_back("Port", std::to_string(port));
  } else {
    parts.emplace_back("Server", server->find('\\') == std::string::npos ? fmt::format("tcp:{},{}", *server, port)
                                                                         : *server);
  }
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
    if (!quoted)
      return base::fail(fmt::format("connection string: the value of \"{}\" cannot be passed to the driver",
                                    key == "PWD" ? "password" : key == "UID" ? "user id" : lower(key)));
    out += key;
    out += '=';
    out += *quoted;
    out += ';';
  }
  return out;
}

base::Result<std::unique_ptr<Database>> openSqlServer(const ConnectionSettings& settings) {
  auto text = sqlServerDriverString(settings);
  if (!text) return std::unexpected(text.error());
  auto shared = std::make_shared<Shared>();
  shared->connectionString = utf8ToUtf16(*text);
  if (!ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &shared->env)))
    return base::fail("cannot set up the ODBC environment (is unixODBC installed?)");
  if (!ok(SQLSetEnvAttr(shared->env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)))
    return base::fail(diagnose(SQL_HANDLE_ENV, shared->env, "cannot select ODBC 3").text);
  return std::make_unique<OdbcDatabase>(std::move(shared));
}

}  // namespace zarvo::db
