#include "db/sqlite_backend.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/log.hpp"
#include "base/percent.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "db/embedded_schema.hpp"
#include "db/sql_text.hpp"

namespace zarvo::db {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The pool

// A statement prepared once on a connection and kept for the connection's life, with
// what its columns' declared types say.
struct CachedStatement {
  sqlite3_stmt* st = nullptr;
  std::vector<DeclaredType> decl;
  bool inUse = false;
};

struct Conn {
  sqlite3* db = nullptr;
  bool broken = false;
  // The identity (device, inode) of CONFIG.sqlite and ZARVODB.sqlite as this connection
  // opened them, to tell when the file at a path is no longer the one it writes to.
  std::array<std::pair<dev_t, ino_t>, 2> files{};
  // The data versions of CONFIG and ZARVODB when this connection last looked (see
  // Pool::dataStamp); none before its first look.
  std::optional<std::pair<std::int64_t, std::int64_t>> seenVersions;
  // Statements by their text as the program wrote it. Held statements are finalised
  // before the connection closes.
  std::unordered_map<std::string, std::unique_ptr<CachedStatement>, base::TextHash, std::equal_to<>> statements;
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    for (auto& [text, cached] : statements) sqlite3_finalize(cached->st);
    if (db) sqlite3_close_v2(db);
  }
  bool isCached(sqlite3_stmt* st) const {
    for (const auto& [text, cached] : statements)
      if (cached->st == st) return true;
    return false;
  }
};

// The statements one connection keeps prepared. The program's texts are fixed, so this
// is never reached in practice; it bounds a caller that builds texts.
constexpr std::size_t kMaxCachedStatements = 64;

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
    // A connection that could not write (the file was read-only when SQLite opened it, or
    // became so) is opened again when the file may be writable once more.
    case SQLITE_READONLY: return true;
    default: return false;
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
  base::appendPercentEncoded(out, p.string(), boost::urls::unreserved_chars + '/');
  return out;
}

// Connections this thread holds from any pool. A thread that already holds one never
// waits for another (a query run while a transaction is open), so a full pool cannot
// deadlock on itself.
thread_local int tHeld = 0;

// What the library reports of itself (a journal recovered, a corrupt page, a query
// that had to build an index) becomes a line of the logger. The failures every caller
// already gets as a result, and handles, are not said twice.
void logLibraryMessage(void*, int code, const char* message) {
  int primary = code & 0xff;
  if (primary == SQLITE_SCHEMA || primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_CONSTRAINT ||
      primary == SQLITE_ERROR || primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY)
    return;
  base::logf("SQLite ({}): {}", sqlite3_errstr(code), base::clip(message ? message : ""));
}

// Process-wide settings of the library, made once before its first use. Memory
// statistics are off: nothing reads them, and keeping them takes a global lock around
// every allocation of every connection.
void configureLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Fails harmlessly when the library was already initialised by someone else.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)sqlite3_config(SQLITE_CONFIG_LOG, logLibraryMessage, nullptr);
  });
}

// Per-connection lookaside: small allocations of statements and cursors come from a
// slab of the connection instead of malloc. A library built without lookaside (Debian's
// is) accepts the call and goes on using malloc.
constexpr int kLookasideSlotBytes = 1200;
constexpr int kLookasideSlots = 100;

// Data stamps of every pool in the process come from one counter, so that stamps of two
// pools (two servers in one test binary, a pool opened again) never meet.
std::atomic<std::uint64_t> gDataStamps{0};

// What a CONFIG file of an older version lacks, added in one transaction: the content
// table's end date (PN_DATE_END) and the list of ended sessions (REVOKED_SESSION).
// Returns what was added ("" when nothing was missing).
base::Result<std::string> upgradeConfig(const fs::path& file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  struct Close {
    sqlite3* db;
    ~Close() { sqlite3_close_v2(db); }
  } close{db};
  if (rc != SQLITE_OK) return base::fail(errorText(db));
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  auto exists = [&](const char* sql) -> base::Result<bool> {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return base::fail(errorText(db));
    int step = sqlite3_step(st);
    sqlite3_finalize(st);
    if (step != SQLITE_ROW && step != SQLITE_DONE) return base::fail(errorText(db));
    return step == SQLITE_ROW;
  };
  auto table = exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'NEWQZT_PROMOTION_NEWS'");
  if (!table) return std::unexpected(table.error());
  if (!*table) return std::string();  // not a content database of ours: left alone
  auto dateEnd = exists("SELECT 1 FROM pragma_table_info('NEWQZT_PROMOTION_NEWS') WHERE name = 'PN_DATE_END'");
  if (!dateEnd) return std::unexpected(dateEnd.error());
  auto revoked = exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'REVOKED_SESSION'");
  if (!revoked) return std::unexpected(revoked.error());
  if (*dateEnd && *revoked) return std::string();
  std::string added;
  auto ok = execAll(db, "BEGIN IMMEDIATE");
  if (ok && !*dateEnd) {
    ok = execAll(db, "ALTER TABLE NEWQZT_PROMOTION_NEWS ADD COLUMN PN_DATE_END DATE");
    added = "column NEWQZT_PROMOTION_NEWS.PN_DATE_END";
  }
  if (ok && !*revoked) {
    ok = execAll(db,
                 "CREATE TABLE IF NOT EXISTS REVOKED_SESSION ("
                 "TOKEN_HASH NVARCHAR(64) NOT NULL PRIMARY KEY, EXPIRES BIGINT NOT NULL)");
    added += std::string(added.empty() ? "" : " and ") + "table REVOKED_SESSION";
  }
  if (ok) ok = execAll(db, "COMMIT");
  if (!ok) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(ok.error());
  }
  return added;
}

// At most `limit` connections are open at once; a request that finds them all busy
// waits for one to come back. Every connection given back stays open and idle for the
// next request, so a steady load opens none. A connection opened beyond the limit for a
// thread that already held one is closed when given back.
class Pool {
 public:
  Pool(fs::path dir, std::size_t limit) : dir_(std::move(dir)), limit_(std::max<std::size_t>(limit, 1)) {
    configureLibrary();
  }

  base::Result<std::unique_ptr<Conn>> acquire() {
    {
      std::unique_lock lock(mu_);
      if (tHeld == 0 && idle_.empty() && open_ >= limit_) {
        ++waits_;
        cv_.wait(lock, [&] { return !idle_.empty() || open_ < limit_; });
      }
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        ++tHeld;
        return c;
      }
      ++open_;
    }
    auto c = connect();
    if (!c) {
      failures_.fetch_add(1, std::memory_order_relaxed);
      closed();
      return c;
    }
    ++tHeld;
    return c;
  }

  // `sameThread`: given back by the thread that took it.
  void release(std::unique_ptr<Conn> c, bool sameThread) {
    if (sameThread) --tHeld;
    if (!c) {
      closed();
      return;
    }
    if (c->db) {
      // Whatever a caller left running goes back to a clean state first: kept
      // statements are reset, others finalised.
      sqlite3_stmt* st = nullptr;
      while ((st = sqlite3_next_stmt(c->db, st)) != nullptr) {
        if (c->isCached(st)) continue;
        sqlite3_finalize(st);
        st = nullptr;  // the list changed: start over
      }
      for (auto& [text, cached] : c->statements) {
        sqlite3_reset(cached->st);
        cached->inUse = false;
      }
      if (!sqlite3_get_autocommit(c->db)) sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // A connection on which SQLite can only read CONFIG (opened while the file was
    // read-only) is not kept: the next request opens one that may write again.
    if (!c->db || c->broken || !sqlite3_get_autocommit(c->db) || sqlite3_db_readonly(c->db, "CONFIG") == 1) {
      c.reset();
      closed();
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (open_ <= limit_) {
        idle_.push_back(std::move(c));
        cv_.notify_one();
        return;
      }
      --open_;
    }
    c.reset();
    cv_.notify_one();
  }

  // Before a write: the connection's database files are still the files at their paths.
  // SQLite goes on writing to an open file that was deleted or replaced, and those writes
  // would be lost, so while a file is missing every write fails (with one log line) until
  // a database file is at its path again; a connection whose file was replaced fails its
  // write and is not used again, and the next one opens the file now there.
  base::Result<void> writable(const Conn& c) {
    const fs::path paths[] = {dir_ / "CONFIG.sqlite", dir_ / "ZARVODB.sqlite"};
    for (std::size_t i = 0; i < 2; ++i) {
      struct stat at {};
      if (::stat(paths[i].c_str(), &at) != 0) {
        std::lock_guard lock(watchMu_);
        if (!lost_)
          base::logf("❌ Database file {} was deleted while the server ran: writes are refused until it is back",
                     paths[i].string());
        lost_ = true;
        return base::fail(fmt::format("database file {} is missing", paths[i].string()));
      }
      if (at.st_dev != c.files[i].first || at.st_ino != c.files[i].second) {
        std::lock_guard lock(watchMu_);
        if (replaced_.insert({at.st_dev, at.st_ino}).second)
          base::logf(
              "Database file {} is not the file the server opened: connections are opened again on the file "
              "now there",
              paths[i].string());
        return base::fail(fmt::format("database file {} was replaced while the server ran; the statement was not run",
                                      paths[i].string()));
      }
    }
    std::lock_guard lock(watchMu_);
    if (lost_) {
      base::logf("Database files are back in {}: writes are taken again", dir_.string());
      lost_ = false;
    }
    return {};
  }

  // Called after anything that may have written through this process's connections
  // (a statement run for its effect, a commit, a query that writes): what was read before
  // may no longer be what the database holds.
  void dataChanged() { stamp_.store(++gDataStamps); }

  // The stamp for a read about to be made on `c`. SQLite's data version of a database on
  // one connection moves when any other connection, of this process or another, commits to
  // it; so a connection that finds either version moved since it last looked (or looks for
  // the first time) moves the stamp on. Writes through the connection itself do not move
  // its versions: those come through dataChanged().
  std::uint64_t dataStamp(Conn& c, std::pair<std::int64_t, std::int64_t> versions) {
    if (c.seenVersions != versions) {
      c.seenVersions = versions;
      dataChanged();
    }
    return stamp_.load();
  }

  PoolStats stats() {
    std::lock_guard lock(mu_);
    PoolStats s;
    s.idle = idle_.size();
    s.inUse = open_ > s.idle ? open_ - s.idle : 0;
    s.waits = waits_;
    s.failures = failures_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  void closed() {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    cv_.notify_one();
  }

  // Creates a missing database file with its schema. The schema is written into a
  // private file that is then linked into place, so no connection ever sees a file
  // with half a schema, and a file that appeared meanwhile is never replaced.
  base::Result<void> createIfMissing(const fs::path& file, const char* schema) {
    std::error_code ec;
    if (fs::exists(file, ec)) return {};
    std::lock_guard lock(createMu_);
    if (fs::exists(file, ec)) return {};
    // Only the first connection may create: a file missing later was deleted under the
    // server, and an empty database in its place would take writes that are then lost
    // among the missing content.
    if (opened_) return base::fail(fmt::format("database file {} is missing", file.string()));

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
      else if (!ec)
        base::logf("Created a new empty database {} in {}: there was no database file", file.filename().string(),
                   dir_.string());
    }
    fs::remove(tmp, ec);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      fs::path side = tmp;
      side += suffix;
      fs::remove(side, ec);
    }
    return result;
  }

  // Brings a CONFIG file made by an older version up to the current schema, once per
  // process, before the first connection uses it; says so in one line when it changed.
  void upgradeOnce(const fs::path& config) {
    std::call_once(upgraded_, [&] {
      auto done = upgradeConfig(config);
      if (!done)
        base::logf("❌ Could not bring {} up to the current schema: {}", config.string(), done.error().message);
      else if (!done->empty())
        base::logf("✅ Brought {} up to the current schema: added {}", config.string(), *done);
    });
  }

  base::Result<std::unique_ptr<Conn>> connect() {
    std::error_code ec;
    fs::create_directories(dir_, ec);  // a failure shows when the files are opened
    const fs::path config = dir_ / "CONFIG.sqlite";
    const fs::path zarvodb = dir_ / "ZARVODB.sqlite";
    if (auto r = createIfMissing(config, kConfigSchema); !r) return std::unexpected(r.error());
    upgradeOnce(config);
    if (auto r = createIfMissing(zarvodb, kZarvodbSchema); !r) return std::unexpected(r.error());

    auto c = std::make_unique<Conn>();
    // NOMUTEX: a connection is used by one request at a time (the pool hands it out), so
    // SQLite need not lock around every call.
    int rc =
        sqlite3_open_v2(":memory:", &c->db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return base::fail(errorText(c->db));
    (void)sqlite3_db_config(c->db, SQLITE_DBCONFIG_LOOKASIDE, nullptr, kLookasideSlotBytes, kLookasideSlots);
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
    // The files as this connection has them: the attachments were just made, so the
    // files at the paths now are the ones it opened.
    for (std::size_t i = 0; const fs::path& file : {config, zarvodb}) {
      struct stat at {};
      if (::stat(file.c_str(), &at) != 0)
        return base::fail(fmt::format("{}: {}", file.string(), base::errnoText(errno)));
      c->files[i++] = {at.st_dev, at.st_ino};
    }
    opened_ = true;
    return c;
  }

  fs::path dir_;
  std::atomic<std::uint64_t> stamp_{++gDataStamps};
  std::atomic<std::uint64_t> failures_{0};
  std::uint64_t waits_ = 0;  // under mu_
  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t open_ = 0;
  std::mutex createMu_;
  std::once_flag upgraded_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::atomic<bool> opened_{false};  // a connection was made: missing files are no longer created
  std::mutex watchMu_;
  bool lost_ = false;                           // under watchMu_: a file is gone
  std::set<std::pair<dev_t, ino_t>> replaced_;  // under watchMu_: files found in place of others
};

// One connection taken from the pool, given back when the last holder lets go. A
// transaction and the result sets read inside it share one lease.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)), thread_(std::this_thread::get_id()) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { pool_->release(std::move(conn_), std::this_thread::get_id() == thread_); }
  sqlite3* db() const { return conn_->db; }
  Conn& conn() { return *conn_; }
  void noteFailure(int rc) {
    if (breaksConnection(rc)) conn_->broken = true;
  }
  base::Result<void> writable() {
    auto ok = pool_->writable(*conn_);
    if (!ok) conn_->broken = true;
    return ok;
  }
  Pool& pool() { return *pool_; }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  std::thread::id thread_;
};

// ---------------------------------------------------------------------------
// Statements

bool parseParamName(const char* name, int& n) {
  if (!name) return false;
  std::string_view s(name);
  if (s.size() < 3 || s[0] != '@' || (s[1] != 'p' && s[1] != 'P')) return false;
  auto number = base::parseDecimal<int>(s.substr(2));
  if (!number || *number < 1) return false;
  n = *number;
  return true;
}

// A statement being run. A kept statement is reset (bindings cleared) for its next use
// when let go, any other finalised.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3_stmt* st, CachedStatement* cached) : st_(st), cached_(cached) {}
  Stmt(Stmt&& o) noexcept : st_(std::exchange(o.st_, nullptr)), cached_(std::exchange(o.cached_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept {
    if (this != &o) {
      reset();
      st_ = std::exchange(o.st_, nullptr);
      cached_ = std::exchange(o.cached_, nullptr);
    }
    return *this;
  }
  ~Stmt() { reset(); }

  sqlite3_stmt* get() const { return st_; }
  explicit operator bool() const { return st_ != nullptr; }
  // Gives the statement up without finalising or resetting it.
  sqlite3_stmt* release() {
    cached_ = nullptr;
    return std::exchange(st_, nullptr);
  }
  // The declared kinds of the columns when the statement is a kept one.
  const std::vector<DeclaredType>* declared() const { return cached_ ? &cached_->decl : nullptr; }

  void reset() {
    if (!st_) return;
    if (cached_) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
      cached_->inUse = false;
    } else {
      sqlite3_finalize(st_);
    }
    st_ = nullptr;
    cached_ = nullptr;
  }

 private:
  sqlite3_stmt* st_ = nullptr;
  CachedStatement* cached_ = nullptr;
};

std::vector<DeclaredType> declaredTypes(sqlite3_stmt* st) {
  int n = sqlite3_column_count(st);
  std::vector<DeclaredType> decl;
  decl.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* d = sqlite3_column_decltype(st, i);
    decl.push_back(d ? classifyDeclaredType(d) : DeclaredType{});
  }
  return decl;
}

// Compiles the one statement of `text`; `keep` asks for a statement that lives as long as
// the connection.
base::Result<sqlite3_stmt*> compile(Lease& lease, std::string_view sql, bool keep) {
  std::string text = mapThreePartNames(sql);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(lease.db(), text.data(), static_cast<int>(text.size()),
                              keep ? SQLITE_PREPARE_PERSISTENT : 0, &raw, &tail);
  Stmt st(raw, nullptr);
  if (rc != SQLITE_OK) {
    lease.noteFailure(rc);
    return base::fail(errorText(lease.db()));
  }
  if (!st) return base::fail("the statement text holds no statement");
  // One statement per call: a second one would run unseen.
  std::string_view rest(tail, text.data() + text.size() - tail);
  while (!trimSqlSpace(rest).empty()) {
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
  return st.release();
}

base::Result<Stmt> prepare(Lease& lease, std::string_view sql, const Params& params) {
  // The statement kept for this text on this connection, unless another result set of
  // the same lease is still reading it.
  Conn& conn = lease.conn();
  Stmt st;
  auto found = conn.statements.find(sql);
  if (found != conn.statements.end() && !found->second->inUse) {
    found->second->inUse = true;
    st = Stmt(found->second->st, found->second.get());
  } else {
    bool keep = found == conn.statements.end() && conn.statements.size() < kMaxCachedStatements;
    auto compiled = compile(lease, sql, keep);
    if (!compiled) return std::unexpected(compiled.error());
    if (keep) {
      auto cached = std::make_unique<CachedStatement>();
      cached->st = *compiled;
      cached->decl = declaredTypes(*compiled);
      cached->inUse = true;
      CachedStatement* p = cached.get();
      conn.statements.emplace(std::string(sql), std::move(cached));
      st = Stmt(*compiled, p);
    } else {
      st = Stmt(*compiled, nullptr);
    }
  }

  int rc = SQLITE_OK;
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
    return base::fail(
        fmt::format("the statement uses parameters up to @p{} but {} values were given", highest, params.size()));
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

// Reads column `i` into `cell`, reusing the room of the text it held before.
void readCell(sqlite3_stmt* st, int i, const DeclaredType& decl, Cell& cell) {
  int type = sqlite3_column_type(st, i);
  if (type == SQLITE_NULL) {
    cell = std::monostate{};
    return;
  }
  auto text = [&] {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
    std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
    if (auto* s = std::get_if<std::string>(&cell))
      s->assign(p ? p : "", p ? n : 0);
    else
      cell.emplace<std::string>(p ? p : "", p ? n : 0);
  };
  auto byStorage = [&] {
    switch (type) {
      case SQLITE_INTEGER: cell = static_cast<std::int64_t>(sqlite3_column_int64(st, i)); return;
      case SQLITE_FLOAT: cell = sqlite3_column_double(st, i); return;
      default: text(); return;
    }
  };
  switch (decl.kind) {
    case DeclaredKind::None:
    case DeclaredKind::Integer: byStorage(); return;
    case DeclaredKind::Text: text(); return;
    case DeclaredKind::Real:
      if (type == SQLITE_INTEGER || type == SQLITE_FLOAT)
        cell = sqlite3_column_double(st, i);
      else
        byStorage();
      return;
    case DeclaredKind::Decimal:
      if (type == SQLITE_INTEGER || type == SQLITE_FLOAT)
        cell = Decimal{decimalText(st, i, type, decl.scale)};
      else
        byStorage();
      return;
    case DeclaredKind::Date:
    case DeclaredKind::Time:
    case DeclaredKind::DateTime:
    case DeclaredKind::DateTimeOffset:
      if (type == SQLITE_TEXT) {
        std::string stored = columnText(st, i);
        if (auto d = parseStoredDateTime(stored, decl.kind))
          cell = *d;
        else
          cell = std::move(stored);
        return;
      }
      byStorage();
      return;
  }
  byStorage();
}

class SqliteRows final : public Rows {
 public:
  SqliteRows(std::shared_ptr<Lease> lease, Stmt st) : lease_(std::move(lease)), st_(std::move(st)) {
    if (const auto* kept = st_.declared()) {
      decl_ = kept;
    } else {
      ownDecl_ = declaredTypes(st_.get());
      decl_ = &ownDecl_;
    }
    cells_.resize(decl_->size());
  }

  ~SqliteRows() override { finish(); }

  base::Result<bool> next() override {
    if (!st_) return false;
    int rc = sqlite3_step(st_.get());
    if (rc == SQLITE_ROW) {
      for (std::size_t i = 0; i < cells_.size(); ++i) readCell(st_.get(), static_cast<int>(i), (*decl_)[i], cells_[i]);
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
    const bool wrote = st_ && !sqlite3_stmt_readonly(st_.get());
    st_.reset();
    if (wrote) lease_->pool().dataChanged();
    lease_.reset();
  }

  std::shared_ptr<Lease> lease_;
  Stmt st_;
  const std::vector<DeclaredType>* decl_ = nullptr;
  std::vector<DeclaredType> ownDecl_;
  std::vector<Cell> cells_;
};

base::Result<std::unique_ptr<Rows>> runQuery(const std::shared_ptr<Lease>& lease, std::string_view sql,
                                             const Params& params) {
  auto st = prepare(*lease, sql, params);
  if (!st) return std::unexpected(st.error());
  return std::make_unique<SqliteRows>(lease, std::move(*st));
}

base::Result<std::int64_t> runExec(Lease& lease, std::string_view sql, const Params& params) {
  if (auto ok = lease.writable(); !ok) return std::unexpected(ok.error());
  auto st = prepare(lease, sql, params);
  if (!st) return std::unexpected(st.error());
  sqlite3_int64 before = sqlite3_total_changes64(lease.db());
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
  }
  lease.pool().dataChanged();  // also after a failure: part of it may have been written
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
    if (auto ok = lease_->writable(); !ok) {
      sqlite3_exec(lease_->db(), "ROLLBACK", nullptr, nullptr, nullptr);
      return ok;
    }
    char* err = nullptr;
    int rc = sqlite3_exec(lease_->db(), "COMMIT", nullptr, nullptr, &err);
    lease_->pool().dataChanged();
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

// The data version of one database as the connection sees it now. (The table form of
// the pragma reads the main database whatever schema it names; the statement form does
// not.)
std::optional<std::int64_t> dataVersion(Lease& lease, std::string_view pragma) {
  auto st = prepare(lease, pragma, {});
  if (!st || sqlite3_step(st->get()) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(st->get(), 0);
}

class SqliteDatabase final : public Database {
 public:
  SqliteDatabase(fs::path dir, std::size_t connections) : pool_(std::make_shared<Pool>(std::move(dir), connections)) {}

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
    if (auto ok = (*lease)->writable(); !ok) return std::unexpected(ok.error());
    if (auto r = execAll((*lease)->db(), "BEGIN IMMEDIATE"); !r) {
      // A file SQLite can only read fails here: the connection is not kept.
      (*lease)->noteFailure(sqlite3_extended_errcode((*lease)->db()));
      return std::unexpected(r.error());
    }
    return std::make_unique<SqliteTransaction>(std::move(*lease));
  }

  PoolStats poolStats() const override { return pool_->stats(); }

  std::optional<std::uint64_t> dataStamp() override {
    auto lease = take();
    if (!lease) return std::nullopt;
    auto config = dataVersion(**lease, "PRAGMA CONFIG.data_version");
    auto zarvodb = dataVersion(**lease, "PRAGMA ZARVODB.data_version");
    if (!config || !zarvodb) return std::nullopt;
    return pool_->dataStamp((*lease)->conn(), {*config, *zarvodb});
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

std::size_t defaultSqliteConnections() { return std::max<std::size_t>(4, 2 * base::usableCores()); }

base::Result<std::unique_ptr<Database>> openSqliteDir(const std::filesystem::path& dir, std::size_t connections) {
  if (dir.empty()) return base::fail("connection string: driver=sqlite needs dir=PATH");
  if (connections < 1) return base::fail("connection string: connections must be at least 1");
  // Fixed now: the server changes into its site directory after opening the pool, and
  // connections made later must still find the same files.
  std::error_code ec;
  auto absolute = std::filesystem::absolute(dir, ec);
  return std::make_unique<SqliteDatabase>(ec ? dir : absolute, connections);
}

base::Result<std::unique_ptr<Database>> openSqlite(const ConnectionSettings& settings) {
  std::size_t connections = defaultSqliteConnections();
  if (auto text = settings.get("connections")) {
    std::string_view t = trimSqlSpace(*text);
    auto n = base::parseDecimal<std::size_t>(t);
    if (!n || *n < 1 || *n > kMaxSqliteConnections)
      return base::fail(
          fmt::format("connection string: connections must be a number from 1 to {}", kMaxSqliteConnections));
    connections = *n;
  }
  return openSqliteDir(settings.value("dir"), connections);
}

}  // namespace zarvo::db
