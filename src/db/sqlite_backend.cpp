#include "db/sqlite_backend.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "db/embedded_schema.hpp"

namespace zarvo::db {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Statement text

bool isIdentChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '@' || c == '#' || c == '$' || u >= 0x80;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------
// Dates and times

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

int daysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return days[m - 1];
}

// "H:MM", "HH:MM", "HH:MM:SS", "HH:MM:SS.fffffffff", then an optional zone.
bool parseTimePart(std::string_view s, DateTime& d, bool& hasZone) {
  std::size_t p = 0;
  int h = 0, mi = 0, se = 0, ns = 0;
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
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
      std::size_t n = p - start;
      if (n == 0 || n > 9) return false;
      int frac = 0;
      digits(s, start, n, frac);
      for (std::size_t i = n; i < 9; ++i) frac *= 10;
      ns = frac;
    }
  }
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
  if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 6 && zone[3] == ':' && digits(zone, 1, 2, zh) &&
      digits(zone, 4, 2, zm) && zh <= 14 && zm <= 59) {
    int off = zh * 60 + zm;
    d.offsetMinutes = zone[0] == '-' ? -off : off;
    hasZone = true;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The pool

struct Conn {
  sqlite3* db = nullptr;
  bool broken = false;
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (db) sqlite3_close_v2(db);
  }
};

std::string errorText(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// Result codes after which a connection is not trusted again.
bool breaksConnection(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_FULL:
      return true;
    default:
      return false;
  }
}

base::Result<void> execAll(sqlite3* db, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : errorText(db);
    sqlite3_free(err);
    return base::fail(std::move(msg));
  }
  return {};
}

// A file name as a SQLite URI, so that options can follow it.
std::string fileUri(const fs::path& p) {
  std::string out = "file:";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

class Pool {
 public:
  explicit Pool(fs::path dir) : dir_(std::move(dir)) {}

  base::Result<std::unique_ptr<Conn>> acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    return connect();
  }

  void release(std::unique_ptr<Conn> c) {
    if (!c || !c->db) return;
    // Whatever a caller left running goes back to a clean state first.
    while (sqlite3_stmt* st = sqlite3_next_stmt(c->db, nullptr)) sqlite3_finalize(st);
    if (!sqlite3_get_autocommit(c->db)) sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (c->broken || !sqlite3_get_autocommit(c->db)) return;
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
  }

 private:
  static constexpr std::size_t kMaxIdle = 2;

  // Creates a missing database file with its schema. The schema is written into a
  // private file that is then linked into place, so no connection ever sees a file
  // with half a schema, and a file that appeared meanwhile is never replaced.
  base::Result<void> createIfMissing(const fs::path& file, const char* schema) {
    std::error_code ec;
    if (fs::exists(file, ec)) return {};
    std::lock_guard lock(createMu_);
    if (fs::exists(file, ec)) return {};

    static std::atomic<unsigned> counter{0};
    fs::path tmp = file;
    tmp += fmt::format(".new-{}-{}", ::getpid(), counter++);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(tmp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    base::Result<void> result;
    if (rc != SQLITE_OK) {
      result = base::fail(fmt::format("{} ({})", errorText(db), file.string()));
    } else {
      result = execAll(db, "BEGIN");
      if (result) result = execAll(db, schema);
      if (result) result = execAll(db, "COMMIT");
      if (result) result = execAll(db, "PRAGMA journal_mode=WAL");
      if (!result) result = base::fail(fmt::format("creating {}: {}", file.string(), result.error().message));
    }
    sqlite3_close_v2(db);
    if (result) {
      fs::create_hard_link(tmp, file, ec);
      if (ec && ec != std::errc::file_exists)
        result = base::fail(fmt::format("creating {}: {}", file.string(), ec.message()));
    }
    fs::remove(tmp, ec);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      fs::path side = tmp;
      side += suffix;
      fs::remove(side, ec);
    }
    return result;
  }

  base::Result<std::unique_ptr<Conn>> connect() {
    std::error_code ec;
    fs::create_directories(dir_, ec);  // a failure shows when the files are opened
    const fs::path config = dir_ / "CONFIG.sqlite";
    const fs::path zarvodb = dir_ / "ZARVODB.sqlite";
    if (auto r = createIfMissing(config, kConfigSchema); !r) return std::unexpected(r.error());
    if (auto r = createIfMissing(zarvodb, kZarvodbSchema); !r) return std::unexpected(r.error());

    auto c = std::make_unique<Conn>();
    // NOMUTEX: a connection is used by one request at a time (the pool hands it out), so
    // SQLite need not lock around every call.
    int rc = sqlite3_open_v2(":memory:", &c->db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) return base::fail(errorText(c->db));
    sqlite3_extended_result_codes(c->db, 1);
    sqlite3_busy_timeout(c->db, kBusyTimeoutMs);

    for (const auto& [file, name] : {std::pair{config, "CONFIG"}, std::pair{zarvodb, "ZARVODB"}}) {
      sqlite3_stmt* st = nullptr;
      std::string sql = fmt::format("ATTACH DATABASE ?1 AS {}", name);
      rc = sqlite3_prepare_v2(c->db, sql.c_str(), -1, &st, nullptr);
      if (rc == SQLITE_OK) {
        // mode=rw: a file that vanished since it was checked is an error, not a new
        // empty database.
        std::string uri = fileUri(file) + "?mode=rw";
        sqlite3_bind_text(st, 1, uri.c_str(), -1, SQLITE_TRANSIENT);
        rc = sqlite3_step(st);
      }
      sqlite3_finalize(st);
      if (rc != SQLITE_DONE && rc != SQLITE_OK)
        return base::fail(fmt::format("{} ({})", errorText(c->db), file.string()));
    }
    // Both files in WAL mode (a file made elsewhere may still use a rollback journal).
    for (const char* pragma : {"PRAGMA CONFIG.journal_mode=WAL", "PRAGMA ZARVODB.journal_mode=WAL"}) {
      if (auto r = execAll(c->db, pragma); !r) return std::unexpected(r.error());
    }
    return c;
  }

  fs::path dir_;
  std::mutex mu_;
  std::mutex createMu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

// One connection taken from the pool, given back when the last holder lets go. A
// transaction and the result sets read inside it share one lease.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { pool_->release(std::move(conn_)); }
  sqlite3* db() const { return conn_->db; }
  void noteFailure(int rc) {
    if (breaksConnection(rc)) conn_->broken = true;
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

// ---------------------------------------------------------------------------
// Statements

bool parseParamName(const char* name, int& n) {
  if (!name) return false;
  std::string_view s(name);
  if (s.size() < 3 || s[0] != '@' || (s[1] != 'p' && s[1] != 'P')) return false;
  s.remove_prefix(2);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc{} && end == s.data() + s.size() && n >= 1;
}

struct StmtDeleter {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

base::Result<Stmt> prepare(Lease& lease, std::string_view sql, const Params& params) {
  std::string text = mapThreePartNames(sql);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(lease.db(), text.data(), static_cast<int>(text.size()), &raw, &tail);
  Stmt st(raw);
  if (rc != SQLITE_OK) {
    lease.noteFailure(rc);
    return base::fail(errorText(lease.db()));
  }
  if (!st) return base::fail("the statement text holds no statement");
  // One statement per call: a second one would run unseen.
  std::string_view rest(tail, text.data() + text.size() - tail);
  while (!trimBlanks(rest).empty()) {
    sqlite3_stmt* more = nullptr;
    const char* next = nullptr;
    rc = sqlite3_prepare_v2(lease.db(), rest.data(), static_cast<int>(rest.size()), &more, &next);
    if (more) {
      sqlite3_finalize(more);
      return base::fail("the statement text holds more than one statement");
    }
    if (rc != SQLITE_OK) return base::fail(errorText(lease.db()));
    if (next == rest.data()) break;
    rest = std::string_view(next, text.data() + text.size() - next);
  }

  int count = sqlite3_bind_parameter_count(st.get());
  int highest = 0;
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(st.get(), i);
    int n = 0;
    if (!parseParamName(name, n))
      return base::fail(fmt::format("statement parameter {} is not of the form @p1, @p2, ...", name ? name : "?"));
    highest = std::max(highest, n);
    if (static_cast<std::size_t>(n) > params.size()) continue;
    const Param& p = params[static_cast<std::size_t>(n) - 1];
    if (const auto* s = std::get_if<std::string>(&p))
      rc = sqlite3_bind_text64(st.get(), i, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else
      rc = sqlite3_bind_int64(st.get(), i, std::get<std::int64_t>(p));
    if (rc != SQLITE_OK) return base::fail(errorText(lease.db()));
  }
  if (static_cast<std::size_t>(highest) != params.size())
    return base::fail(fmt::format("the statement uses parameters up to @p{} but {} values were given", highest,
                                  params.size()));
  return st;
}

std::string columnText(sqlite3_stmt* st, int i) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
  int n = sqlite3_column_bytes(st, i);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::string decimalText(sqlite3_stmt* st, int i, int type, int scale) {
  if (type == SQLITE_INTEGER) {
    std::string s = std::to_string(sqlite3_column_int64(st, i));
    if (scale > 0) s += "." + std::string(static_cast<std::size_t>(scale), '0');
    return s;
  }
  double v = sqlite3_column_double(st, i);
  if (scale >= 0) return fmt::format("{:.{}f}", v, scale);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc{} ? std::string(buf, end) : fmt::format("{}", v);
}

Cell readCell(sqlite3_stmt* st, int i, const DeclaredType& decl) {
  int type = sqlite3_column_type(st, i);
  if (type == SQLITE_NULL) return Cell{};
  auto byStorage = [&]() -> Cell {
    switch (type) {
      case SQLITE_INTEGER:
        return sqlite3_column_int64(st, i);
      case SQLITE_FLOAT:
        return sqlite3_column_double(st, i);
      default:
        return columnText(st, i);
    }
  };
  switch (decl.kind) {
    case DeclaredKind::None:
      return byStorage();
    case DeclaredKind::Text:
      return columnText(st, i);
    case DeclaredKind::Integer:
      return byStorage();
    case DeclaredKind::Real:
      if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) return sqlite3_column_double(st, i);
      return byStorage();
    case DeclaredKind::Decimal:
      if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) return Decimal{decimalText(st, i, type, decl.scale)};
      return byStorage();
    case DeclaredKind::Date:
    case DeclaredKind::Time:
    case DeclaredKind::DateTime:
    case DeclaredKind::DateTimeOffset:
      if (type == SQLITE_TEXT) {
        std::string text = columnText(st, i);
        if (auto d = parseStoredDateTime(text, decl.kind)) return *d;
        return text;
      }
      return byStorage();
  }
  return byStorage();
}

class SqliteRows final : public Rows {
 public:
  SqliteRows(std::shared_ptr<Lease> lease, Stmt st) : lease_(std::move(lease)), st_(std::move(st)) {
    int n = sqlite3_column_count(st_.get());
    decl_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* d = sqlite3_column_decltype(st_.get(), i);
      decl_.push_back(d ? classifyDeclaredType(d) : DeclaredType{});
    }
    cells_.resize(static_cast<std::size_t>(n));
  }

  ~SqliteRows() override { finish(); }

  base::Result<bool> next() override {
    if (!st_) return false;
    int rc = sqlite3_step(st_.get());
    if (rc == SQLITE_ROW) {
      for (std::size_t i = 0; i < cells_.size(); ++i)
        cells_[i] = readCell(st_.get(), static_cast<int>(i), decl_[i]);
      return true;
    }
    std::string err;
    if (rc != SQLITE_DONE) {
      err = errorText(lease_->db());
      lease_->noteFailure(rc);
    }
    finish();
    if (!err.empty()) return base::fail(std::move(err));
    return false;
  }

  int columnCount() const override { return static_cast<int>(cells_.size()); }

  const Cell& cell(int index) const override {
    static const Cell kNull{};
    if (index < 0 || static_cast<std::size_t>(index) >= cells_.size()) return kNull;
    return cells_[static_cast<std::size_t>(index)];
  }

 private:
  // The statement is finalised and the connection let go as soon as the rows end.
  void finish() {
    st_.reset();
    lease_.reset();
  }

  std::shared_ptr<Lease> lease_;
  Stmt st_;
  std::vector<DeclaredType> decl_;
  std::vector<Cell> cells_;
};

base::Result<std::unique_ptr<Rows>> runQuery(const std::shared_ptr<Lease>& lease, std::string_view sql,
                                             const Params& params) {
  auto st = prepare(*lease, sql, params);
  if (!st) return std::unexpected(st.error());
  return std::make_unique<SqliteRows>(lease, std::move(*st));
}

base::Result<std::int64_t> runExec(Lease& lease, std::string_view sql, const Params& params) {
  auto st = prepare(lease, sql, params);
  if (!st) return std::unexpected(st.error());
  sqlite3_int64 before = sqlite3_total_changes64(lease.db());
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    std::string err = errorText(lease.db());
    lease.noteFailure(rc);
    return base::fail(std::move(err));
  }
  // A statement that changed nothing (a SELECT, DDL, or a write that matched no row)
  // leaves the change counter of an earlier statement in place: count it as 0.
  if (sqlite3_total_changes64(lease.db()) == before) return 0;
  return static_cast<std::int64_t>(sqlite3_changes64(lease.db()));
}

class SqliteTransaction final : public Transaction {
 public:
  explicit SqliteTransaction(std::shared_ptr<Lease> lease) : lease_(std::move(lease)) {}
  ~SqliteTransaction() override { rollback(); }

  base::Result<std::unique_ptr<Rows>> query(std::string_view sql, const Params& params) override {
    if (done_) return base::fail("the transaction has already ended");
    return runQuery(lease_, sql, params);
  }

  base::Result<std::int64_t> exec(std::string_view sql, const Params& params) override {
    if (done_) return base::fail("the transaction has already ended");
    return runExec(*lease_, sql, params);
  }

  base::Result<void> commit() override {
    if (done_) return base::fail("the transaction has already ended");
    done_ = true;
    char* err = nullptr;
    int rc = sqlite3_exec(lease_->db(), "COMMIT", nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string msg = err ? err : errorText(lease_->db());
      sqlite3_free(err);
      lease_->noteFailure(rc);
      if (!sqlite3_get_autocommit(lease_->db())) sqlite3_exec(lease_->db(), "ROLLBACK", nullptr, nullptr, nullptr);
      return base::fail(std::move(msg));
    }
    return {};
  }

  void rollback() override {
    if (done_) return;
    done_ = true;
    if (!sqlite3_get_autocommit(lease_->db())) sqlite3_exec(lease_->db(), "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  std::shared_ptr<Lease> lease_;
  bool done_ = false;
};

class SqliteDatabase final : public Database {
 public:
  explicit SqliteDatabase(fs::path dir) : pool_(std::make_shared<Pool>(std::move(dir))) {}

  base::Result<std::unique_ptr<Rows>> query(std::string_view sql, const Params& params) override {
    auto lease = take();
    if (!lease) return std::unexpected(lease.error());
    return runQuery(*lease, sql, params);
  }

  base::Result<std::int64_t> exec(std::string_view sql, const Params& params) override {
    auto lease = take();
    if (!lease) return std::unexpected(lease.error());
    return runExec(**lease, sql, params);
  }

  base::Result<std::unique_ptr<Transaction>> begin() override {
    auto lease = take();
    if (!lease) return std::unexpected(lease.error());
    // IMMEDIATE takes the write lock now, waiting for another writer if need be, so
    // the statements inside never fail on a lock taken by someone else meanwhile.
    if (auto r = execAll((*lease)->db(), "BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
    return std::make_unique<SqliteTransaction>(std::move(*lease));
  }

  base::Result<void> ping() override {
    auto lease = take();
    if (!lease) return std::unexpected(lease.error());
    auto rows = runQuery(*lease,
                         "SELECT (SELECT count(*) FROM CONFIG.sqlite_master) + "
                         "(SELECT count(*) FROM ZARVODB.sqlite_master)",
                         {});
    if (!rows) return std::unexpected(rows.error());
    auto more = (*rows)->next();
    if (!more) return std::unexpected(more.error());
    return {};
  }

 private:
  base::Result<std::shared_ptr<Lease>> take() {
    auto c = pool_->acquire();
    if (!c) return std::unexpected(c.error());
    return std::make_shared<Lease>(pool_, std::move(*c));
  }

  std::shared_ptr<Pool> pool_;
};

}  // namespace

// ---------------------------------------------------------------------------

std::string mapThreePartNames(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  std::size_t i = 0;
  const std::size_t n = sql.size();
  auto copyUntil = [&](std::string_view close, std::size_t from) {
    std::size_t end = sql.find(close, from);
    end = end == std::string_view::npos ? n : end + close.size();
    out.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < n) {
    char c = sql[i];
    if (c == '\'') {
      // A string literal: '' inside stands for one quote.
      std::size_t j = i + 1;
      while (j < n) {
        if (sql[j] == '\'') {
          if (j + 1 < n && sql[j + 1] == '\'') {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '"') {
      copyUntil("\"", i + 1);
    } else if (c == '[') {
      copyUntil("]", i + 1);
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      copyUntil("\n", i + 2);
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      copyUntil("*/", i + 2);
    } else if (isIdentChar(c)) {
      std::size_t j = i;
      while (j < n && isIdentChar(sql[j])) ++j;
      std::string_view word = sql.substr(i, j - i);
      out.append(word);
      i = j;
      bool database = (word.size() == 6 && startsWithNoCase(word, "CONFIG")) ||
                       (word.size() == 7 && startsWithNoCase(word, "ZARVODB"));
      bool qualifiedBefore = !out.empty() && out.size() > word.size() && out[out.size() - word.size() - 1] == '.';
      if (database && !qualifiedBefore && startsWithNoCase(sql.substr(i), ".dbo.")) {
        out += '.';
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
  std::string_view base = decl;
  std::string_view args;
  if (auto p = decl.find('('); p != std::string_view::npos) {
    base = decl.substr(0, p);
    auto q = decl.find(')', p);
    args = decl.substr(p + 1, q == std::string_view::npos ? std::string_view::npos : q - p - 1);
  }
  std::string name = upper(trimBlanks(base));
  if (name == "DATETIMEOFFSET") {
    t.kind = DeclaredKind::DateTimeOffset;
  } else if (name == "DATETIME" || name == "DATETIME2" || name == "SMALLDATETIME") {
    t.kind = DeclaredKind::DateTime;
  } else if (name == "DATE") {
    t.kind = DeclaredKind::Date;
  } else if (name == "TIME") {
    t.kind = DeclaredKind::Time;
  } else if (name == "DECIMAL" || name == "NUMERIC" || name == "MONEY" || name == "SMALLMONEY") {
    t.kind = DeclaredKind::Decimal;
    if (name == "MONEY" || name == "SMALLMONEY") t.scale = 4;
    if (!args.empty()) {
      auto comma = args.find(',');
      t.scale = 0;
      if (comma != std::string_view::npos) {
        std::string_view s = trimBlanks(args.substr(comma + 1));
        int v = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc{} && end == s.data() + s.size() && v >= 0 && v <= 38) t.scale = v;
      }
    }
  } else if (name == "INT" || name == "INTEGER" || name == "BIGINT" || name == "SMALLINT" || name == "TINYINT" ||
             name == "BIT") {
    t.kind = DeclaredKind::Integer;
  } else if (name == "REAL" || name == "FLOAT" || name == "DOUBLE" || name == "DOUBLE PRECISION") {
    t.kind = DeclaredKind::Real;
  } else if (name.find("CHAR") != std::string::npos || name.find("TEXT") != std::string::npos ||
             name.find("CLOB") != std::string::npos) {
    t.kind = DeclaredKind::Text;
  }
  return t;
}

std::optional<DateTime> parseStoredDateTime(std::string_view text, DeclaredKind kind) {
  std::string_view s = trimBlanks(text);
  DateTime d;
  bool hasDate = false, hasTime = false, hasZone = false;
  int y = 0, m = 0, day = 0;
  if (digits(s, 0, 4, y) && s.size() >= 10 && s[4] == '-' && digits(s, 5, 2, m) && s[7] == '-' &&
      digits(s, 8, 2, day)) {
    if (y < 1 || m < 1 || m > 12 || day < 1 || day > daysInMonth(y, m)) return std::nullopt;
    d.year = y;
    d.month = m;
    d.day = day;
    hasDate = true;
    std::string_view rest = s.substr(10);
    if (!rest.empty()) {
      if (rest[0] != ' ' && rest[0] != 'T') return std::nullopt;
      if (!parseTimePart(trimBlanks(rest.substr(1)), d, hasZone)) return std::nullopt;
      hasTime = true;
    }
  } else {
    if (!parseTimePart(s, d, hasZone)) return std::nullopt;
    hasTime = true;
  }

  switch (kind) {
    case DeclaredKind::Date:
      if (!hasDate) return std::nullopt;
      d.hour = d.minute = d.second = d.nanosecond = 0;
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
      if (!hasZone) d.offsetMinutes = 0;
      break;
    default:
      return std::nullopt;
  }
  (void)hasTime;
  return d;
}

base::Result<std::unique_ptr<Database>> openSqliteDir(const std::filesystem::path& dir) {
  if (dir.empty()) return base::fail("connection string: driver=sqlite needs dir=PATH");
  // Fixed now: the server changes into its site directory after opening the pool, and
  // connections made later must still find the same files.
  std::error_code ec;
  auto absolute = std::filesystem::absolute(dir, ec);
  return std::make_unique<SqliteDatabase>(ec ? dir : absolute);
}

base::Result<std::unique_ptr<Database>> openSqlite(const ConnectionSettings& settings) {
  return openSqliteDir(settings.value("dir"));
}

}  // namespace zarvo::db
