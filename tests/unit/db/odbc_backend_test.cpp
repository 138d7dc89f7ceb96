// The SQL Server backend end to end: ODBC + FreeTDS against the project's TDS test
// server (tests/tds/tds_server.py), started here on a free port over temporary
// SQLite files made from sql/sqlite/ plus a few tables of this test's own.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlserver.hpp"

namespace zarvo::db {
namespace {

namespace fs = std::filesystem;

const char* kUser = "zarvo_web";
// Holds ";", "}" and "{" on purpose, so each login in these tests also exercises the quoting of
// braced values.
const char* kPassword = "Pw;with}odd{chars";

// Reads the file whole and unchanged; a file that cannot be opened gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a script of several statements on its own connection, opening the file or creating it if it
// is missing. Returns void so that ASSERT can be used.
void execSqlite(const fs::path& file, const std::string& script) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err);
  // The message is copied first because sqlite3_free releases it, and the handle is closed before
  // the assertion can leave the function.
  std::string message = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// The Python test server as a child process.
class TdsServer {
 public:
  // An empty hangFile means the server is started without the --hang-file option.
  TdsServer(fs::path dir, fs::path failFile, fs::path hangFile = {})
      : dir_(std::move(dir)), failFile_(std::move(failFile)), hangFile_(std::move(hangFile)) {}
  ~TdsServer() { stop(); }

  // Starts on `port` (0: any free port) and waits for "listening on N".
  bool start(int port = 0) {
    // The pipe carries the child's standard output back to the parent, which learns the chosen
    // port from the first line.
    int out[2];
    if (pipe(out) != 0) return false;
    std::string script = std::string(ZARVO_SOURCE_DIR) + "/tests/tds/tds_server.py";
    std::string portText = std::to_string(port);
    // If fork fails, pid_ is -1: the parent then reads end of file, finds no "listening on" line
    // and returns false.
    pid_ = fork();
    if (pid_ == 0) {
      // After the copy to standard output both original ends are closed, so the child holds the
      // write side through that one descriptor.
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      // ZARVO_TDS_VERBOSE=1 shows the server's log of requests.
      bool verbose = std::getenv("ZARVO_TDS_VERBOSE") != nullptr;
      if (!verbose) {
        int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, STDERR_FILENO);
      }
      // The array stores bare pointers; they stay valid because the strings behind them live until
      // execvp replaces the process image.
      std::vector<const char*> argv = {"python3",    script.c_str(),   "--dir",       dir_.c_str(),
                                       "--port",     portText.c_str(), "--user",      kUser,
                                       "--password", kPassword,        "--fail-file", failFile_.c_str()};
      if (!hangFile_.empty()) {
        argv.push_back("--hang-file");
        argv.push_back(hangFile_.c_str());
      }
      if (verbose) argv.push_back("--verbose");
      // execvp finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      execvp("python3", const_cast<char* const*>(argv.data()));
      // Reached only when execvp fails. _exit skips the exit handlers and stream buffers inherited
      // from the test process, which would otherwise run or be flushed twice.
      _exit(127);
    }
    // The parent has to drop its copy of the write end; otherwise a child that dies early would
    // never produce end of file and the read loop would block forever.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // rfind with position 0 is a prefix test. Any other first line, or none, counts as a failed
    // start, and stop() then ends and reaps the child.
    if (line.rfind("listening on ", 0) != 0) {
      stop();
      return false;
    }
    // "listening on " is 13 characters long, so "listening on 40123" leaves "40123".
    port_ = std::stoi(line.substr(13));
    return true;
  }

  void stop() {
    // Makes a second call harmless, the destructor's included. It also keeps kill() from getting 0
    // or -1, which address a process group or all reachable processes.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits until the process is gone, which reaps it and closes its sockets, so a restart on the
    // same port can follow at once.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Keeps the last port after stop(), which the restart tests rely on when they call
  // start(own.port()).
  int port() const { return port_; }

 private:
  fs::path dir_, failFile_, hangFile_;
  pid_t pid_ = -1;
  int port_ = 0;
};

std::string connectionString(int port, const std::string& password = kPassword) {
  // The password goes in braces: it holds ";" and "}".
  std::string quoted;
  // Doubles each closing brace, so a}b is sent as {a}}b} and the parser gets a}b back.
  for (char c : password) {
    quoted += c;
    if (c == '}') quoted += '}';
  }
  return "server=127.0.0.1;user id=" + std::string(kUser) + ";password={" + quoted + "};port=" + std::to_string(port) +
         ";database=CONFIG;encrypt=disable";
}

// Opening a pool does not contact the server: with a wrong password or a dead port this still
// returns a pool, and the failure comes with the first ping or statement. Null is returned only
// when parsing or opening itself fails, which is also recorded as a test failure.
std::unique_ptr<Database> openPool(const std::string& text, const SqlServerPoolOptions& options = {}) {
  auto settings = parseConnectionString(text);
  EXPECT_TRUE(settings.has_value()) << (settings ? "" : settings.error().message);
  if (!settings) return nullptr;
  auto db = openSqlServer(*settings, options);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
  return db ? std::move(*db) : nullptr;
}

// All rows of a query, or the failure.
base::Result<std::vector<std::vector<Cell>>> readAll(base::Result<std::unique_ptr<Rows>> rows) {
  // Takes the query's result directly, so a failed query and a failure while reading come out of
  // the same return value.
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::vector<Cell>> out;
  for (;;) {
    auto more = (*rows)->next();
    // An error partway through discards the rows already read, so a cut-off result is not mistaken
    // for a complete one.
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    std::vector<Cell> row;
    for (int i = 0; i < (*rows)->columnCount(); ++i) row.push_back((*rows)->cell(i));
    out.push_back(std::move(row));
  }
  return out;
}

class OdbcBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/zarvo-odbc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new fs::path(tmpl);
    fs::path sql = fs::path(ZARVO_SOURCE_DIR) / "sql" / "sqlite";
    execSqlite(*dir_ / "CONFIG.sqlite", readFile(sql / "config_schema.sql"));
    execSqlite(*dir_ / "ZARVODB.sqlite", readFile(sql / "zarvodb_schema.sql"));
    // Row 1 of ODBC_TYPES has a value in each column and row 2 has NULL everywhere but in ID. NAME
    // compares without case through NOCASE. ODBC_MANY gets the numbers 1 to 3000, enough rows for
    // a result that is abandoned early.
    execSqlite(*dir_ / "CONFIG.sqlite", R"sql(
      CREATE TABLE ODBC_TYPES (
        ID INTEGER PRIMARY KEY, T_INT INT, T_BIG BIGINT, T_SMALL SMALLINT, T_TINY TINYINT, T_BIT BIT,
        T_FLOAT FLOAT, T_REAL REAL, T_DEC DECIMAL(12,2), T_MONEY MONEY, T_DATE DATE, T_TIME TIME,
        T_DT2 DATETIME2, T_DT DATETIME, T_SDT SMALLDATETIME, T_DTO DATETIMEOFFSET, T_TEXT NVARCHAR(50));
      INSERT INTO ODBC_TYPES VALUES (1, -7, 5000000000, -300, 200, 1, 1.25, 0.5, 1234.5, 12.34,
        '2025-03-07', '14:05:09.5', '2025-03-07 14:05:09.1234567', '2025-03-07 14:05:09',
        '2025-03-07 14:05:00', '2025-03-07 14:05:09 +07:00', 'ราคา ๑๒๓ บาท');
      INSERT INTO ODBC_TYPES (ID) VALUES (2);
      CREATE TABLE ODBC_NOTES (ID INTEGER PRIMARY KEY AUTOINCREMENT, NAME NVARCHAR(4000) COLLATE NOCASE,
        BODY NTEXT);
      CREATE TABLE ODBC_MANY (N INT);
      WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 3000)
        INSERT INTO ODBC_MANY SELECT n FROM c;
    )sql");
    failFile_ = new fs::path(*dir_ / "fail-rules");
    server_ = new TdsServer(*dir_, *failFile_);
    ASSERT_TRUE(server_->start()) << "the TDS test server did not start";
  }

  static void TearDownTestSuite() {
    // The server is stopped first because it works on the SQLite files in the directory removed
    // below.
    delete server_;
    server_ = nullptr;
    // With an error code, remove_all reports a failure without throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
    delete failFile_;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    // Drops rules left by the previous test, since the server and its rule file are shared. Each
    // test gets a new pool, but the rows in ODBC_NOTES stay, so tests use names of their own.
    setFailRules("");
    db_ = openPool(connectionString(server_->port()));
    ASSERT_NE(db_, nullptr);
  }

  // The temporary stream is destroyed at the end of the statement, so the rules are on disk before
  // the next query is sent.
  static void setFailRules(const std::string& rules) { std::ofstream(*failFile_, std::ios::trunc) << rules; }

  // @@SPID is the session number of the connection that ran the query; comparing two values shows
  // whether the pool reused a connection. Returns -1 when the query fails.
  static int spidOf(Database& db) {
    auto rows = readAll(db.query("SELECT @@SPID"));
    if (!rows || rows->size() != 1) return -1;
    return static_cast<int>(std::get<std::int64_t>((*rows)[0][0]));
  }

  static inline fs::path* dir_ = nullptr;
  static inline fs::path* failFile_ = nullptr;
  static inline TdsServer* server_ = nullptr;
  std::unique_ptr<Database> db_;
};

TEST_F(OdbcBackendTest, PingSucceedsWithTheRightLogin) {
  auto r = db_->ping();
  EXPECT_TRUE(r.has_value()) << r.error().message;
}

TEST_F(OdbcBackendTest, RefusedLoginFailsPingWithTheServersText) {
  auto db = openPool(connectionString(server_->port(), "not-the-password"));
  ASSERT_NE(db, nullptr);
  auto r = db->ping();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("Login failed for user 'zarvo_web'."), std::string::npos) << r.error().message;
  // The message is likely to reach a log, so the password must not be in it.
  EXPECT_EQ(r.error().message.find("not-the-password"), std::string::npos);
}

TEST_F(OdbcBackendTest, DemandedEncryptionIsNotQuietlyDropped) {
  // The test server offers no encryption; a string that demands it must not connect.
  std::string text = connectionString(server_->port());
  // 15 is the length of "encrypt=disable".
  text.replace(text.find("encrypt=disable"), 15, "encrypt=true");
  auto db = openPool(text);
  ASSERT_NE(db, nullptr);
  auto r = db->ping();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().message.empty());
}

TEST_F(OdbcBackendTest, UnreachableServerFailsPingAndEveryStatement) {
  // A port nobody listens on: bind one, note it, close it.
  TdsServer dead(*dir_, *failFile_);
  ASSERT_TRUE(dead.start());
  int port = dead.port();
  dead.stop();
  auto db = openPool(connectionString(port));
  ASSERT_NE(db, nullptr);
  auto r = db->ping();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().message.empty());
  // Each way into the pool needs a connection first, so all three fail without reaching the
  // server.
  EXPECT_FALSE(db->query("SELECT 1").has_value());
  EXPECT_FALSE(db->exec("DELETE FROM CONFIG.dbo.ODBC_NOTES").has_value());
  EXPECT_FALSE(db->begin().has_value());
}

TEST_F(OdbcBackendTest, EachColumnTypeArrivesAsItsCell) {
  auto rows = readAll(
      db_->query("SELECT T_INT, T_BIG, T_SMALL, T_TINY, T_BIT, T_FLOAT, T_REAL, T_DEC, T_MONEY, T_DATE, T_TIME, T_DT2, "
                 "T_DT, T_SDT, T_DTO, T_TEXT FROM CONFIG.dbo.ODBC_TYPES ORDER BY ID"));
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  const auto& r = (*rows)[0];
  ASSERT_EQ(r.size(), 16u);
  EXPECT_EQ(r[0], Cell{std::int64_t{-7}});
  // Above the int32 range, so a column fetched in 32 bits would show here.
  EXPECT_EQ(r[1], Cell{std::int64_t{5000000000}});
  EXPECT_EQ(r[2], Cell{std::int64_t{-300}});
  EXPECT_EQ(r[3], Cell{std::int64_t{200}});
  EXPECT_EQ(r[4], Cell{std::int64_t{1}});
  EXPECT_EQ(r[5], Cell{1.25});
  EXPECT_EQ(r[6], Cell{0.5});
  // DECIMAL(12,2) fixes two decimals, so the stored 1234.5 arrives as the text "1234.50".
  EXPECT_EQ(r[7], Cell{Decimal{"1234.50"}});
  ASSERT_TRUE(std::holds_alternative<Decimal>(r[8]));
  // Compares just the first five characters, leaving open how many further decimals MONEY is sent
  // with.
  EXPECT_EQ(std::get<Decimal>(r[8]).text.substr(0, 5), "12.34");
  EXPECT_EQ(r[9], Cell{(DateTime{2025, 3, 7})});
  // A time without a date is placed on 1 January of year 1, and half a second is 500000000 ns.
  EXPECT_EQ(r[10], Cell{(DateTime{1, 1, 1, 14, 5, 9, 500000000})});
  // Seven decimals is the finest DATETIME2 step, so .1234567 becomes 123456700 ns.
  EXPECT_EQ(r[11], Cell{(DateTime{2025, 3, 7, 14, 5, 9, 123456700})});
  EXPECT_EQ(r[12], Cell{(DateTime{2025, 3, 7, 14, 5, 9})});
  EXPECT_EQ(r[13], Cell{(DateTime{2025, 3, 7, 14, 5, 0})});
  // +07:00 is kept as 7 * 60 = 420 minutes beside the local time; the hour is not shifted to UTC.
  EXPECT_EQ(r[14], Cell{(DateTime{2025, 3, 7, 14, 5, 9, 0, 420})});
  EXPECT_EQ(r[15], Cell{std::string("ราคา ๑๒๓ บาท")});
  for (const Cell& c : (*rows)[1]) EXPECT_TRUE(std::holds_alternative<std::monostate>(c));
}

TEST_F(OdbcBackendTest, ThaiTextRoundTripsThroughParametersAndResults) {
  // Thai letters take three bytes in UTF-8. The motorcycle lies outside the basic plane and needs
  // a surrogate pair in UTF-16, so a conversion that assumes one unit per character would damage
  // it.
  const std::string name = "โปรโมชั่นสงกรานต์ 🏍️ ลด ๒๐%";
  auto n = db_->exec("INSERT INTO CONFIG.dbo.ODBC_NOTES (NAME, BODY) VALUES (@p1, @p2)", {name, std::string("ก")});
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(*n, 1);
  auto rows = readAll(db_->query("SELECT NAME, LEN(NAME) FROM CONFIG.dbo.ODBC_NOTES WHERE NAME = @p1", {name}));
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0], Cell{name});
}

TEST_F(OdbcBackendTest, TextLongerThanFourThousandCharactersRoundTrips) {
  std::string body;
  // Each turn adds three Thai characters and a digit, 10 bytes in UTF-8, so the body has 12000
  // characters in 30000 bytes. The changing digit makes a lost or repeated chunk visible.
  for (int i = 0; i < 3000; ++i) body += "ข้อ" + std::to_string(i % 10);
  auto n = db_->exec("INSERT INTO CONFIG.dbo.ODBC_NOTES (NAME, BODY) VALUES (@p1, @p2)", {std::string("long"), body});
  ASSERT_TRUE(n.has_value()) << n.error().message;
  // "LONG" finds the row stored as "long" because NAME compares without case.
  auto rows = readAll(db_->query("SELECT BODY FROM CONFIG.dbo.ODBC_NOTES WHERE NAME = @p1", {std::string("LONG")}));
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  ASSERT_TRUE(std::holds_alternative<std::string>((*rows)[0][0]));
  const std::string& got = std::get<std::string>((*rows)[0][0]);
  EXPECT_EQ(got.size(), body.size());
  // Compares outside the macro so that a failure prints the first differing byte position instead
  // of both long texts.
  EXPECT_TRUE(got == body) << "the text differs from byte "
                           << std::mismatch(got.begin(), got.end(), body.begin(), body.end()).first - got.begin();
}

TEST_F(OdbcBackendTest, ParametersBindInOrderAndMayRepeat) {
  Params ps;
  // Values 100 to 1000, with the first then replaced by text so that the types are mixed as well.
  for (int i = 1; i <= 10; ++i) ps.emplace_back(std::int64_t{i * 100});
  ps[0] = std::string("first");
  // @p10 must not be taken for @p1 followed by "0", a marker inside quotes has to stay plain text,
  // and a repeated marker must get the same value again.
  auto rows = readAll(db_->query("SELECT @p2, @p1, @p2, '@p1 in quotes', @p10, @p1", ps));
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = (*rows)[0];
  EXPECT_EQ(r[0], Cell{std::int64_t{200}});
  EXPECT_EQ(r[1], Cell{std::string("first")});
  EXPECT_EQ(r[2], Cell{std::int64_t{200}});
  EXPECT_EQ(r[3], Cell{std::string("@p1 in quotes")});
  EXPECT_EQ(r[4], Cell{std::int64_t{1000}});
  EXPECT_EQ(r[5], Cell{std::string("first")});

  // @p3 has no value when two parameters are given, so the query is refused rather than sent with
  // a gap.
  auto missing = db_->query("SELECT @p1, @p3", {std::string("a"), std::string("b")});
  EXPECT_FALSE(missing.has_value());
}

TEST_F(OdbcBackendTest, EmptyTextIsBoundAsEmptyTextNotNull) {
  auto rows = readAll(db_->query("SELECT @p1, CASE WHEN @p1 IS NULL THEN 'null' ELSE 'text' END", {std::string()}));
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  // An empty string and NULL are different cells; the second column asks the server itself which
  // one it received.
  EXPECT_EQ((*rows)[0][0], Cell{std::string()});
  EXPECT_EQ((*rows)[0][1], Cell{std::string("text")});
}

TEST_F(OdbcBackendTest, TransactionsCommitAndRollBack) {
  // Counts through the pool and not through the transaction, so it shows what remains after the
  // transaction has ended.
  auto count = [&](const std::string& name) -> std::int64_t {
    auto rows = readAll(db_->query("SELECT COUNT(*) FROM CONFIG.dbo.ODBC_NOTES WHERE NAME = @p1", {name}));
    EXPECT_TRUE(rows.has_value()) << rows.error().message;
    return rows ? std::get<std::int64_t>((*rows)[0][0]) : -1;
  };
  {
    auto tx = db_->begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().message;
    ASSERT_TRUE((*tx)->exec("INSERT INTO CONFIG.dbo.ODBC_NOTES (NAME) VALUES (@p1)", {std::string("tx-rb")}));
    // The open transaction sees its own uncommitted row, which proves that the insert had run
    // before the rollback undid it.
    auto inside =
        readAll((*tx)->query("SELECT COUNT(*) FROM CONFIG.dbo.ODBC_NOTES WHERE NAME = @p1", {std::string("tx-rb")}));
    ASSERT_TRUE(inside.has_value()) << inside.error().message;
    EXPECT_EQ((*inside)[0][0], Cell{std::int64_t{1}});
    (*tx)->rollback();
    EXPECT_FALSE((*tx)->exec("SELECT 1").has_value()) << "a finished transaction takes no statements";
  }
  EXPECT_EQ(count("tx-rb"), 0);
  {
    auto tx = db_->begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->exec("INSERT INTO CONFIG.dbo.ODBC_NOTES (NAME) VALUES (@p1)", {std::string("tx-drop")}));
  }  // destroyed without commit
  EXPECT_EQ(count("tx-drop"), 0);
  {
    auto tx = db_->begin();
    ASSERT_TRUE(tx.has_value());
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE((*tx)->exec("INSERT INTO CONFIG.dbo.ODBC_NOTES (NAME) VALUES (@p1)", {std::string("tx-ok")}));
    auto c = (*tx)->commit();
    ASSERT_TRUE(c.has_value()) << c.error().message;
  }
  EXPECT_EQ(count("tx-ok"), 3);
  // The connection went back to autocommit: a plain statement now stands alone.
  ASSERT_TRUE(db_->exec("DELETE FROM CONFIG.dbo.ODBC_NOTES WHERE NAME = @p1", {std::string("tx-ok")}));
  // A second pool uses other connections. It would still see the rows if the DELETE above had been
  // left pending in an open transaction.
  auto again = openPool(connectionString(server_->port()));
  auto rows = readAll(again->query("SELECT COUNT(*) FROM CONFIG.dbo.ODBC_NOTES WHERE NAME = 'tx-ok'"));
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ((*rows)[0][0], Cell{std::int64_t{0}});
}

TEST_F(OdbcBackendTest, ExecCountsAffectedRows) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(db_->exec("INSERT INTO CONFIG.dbo.ODBC_NOTES (NAME) VALUES ('count-me')"));
  auto n = db_->exec("UPDATE CONFIG.dbo.ODBC_NOTES SET BODY = @p1 WHERE NAME = @p2",
                     {std::string("x"), std::string("COUNT-ME")});
  ASSERT_TRUE(n.has_value()) << n.error().message;
  // All four rows match "COUNT-ME" without regard to case, and the driver reports them as
  // affected.
  EXPECT_EQ(*n, 4);
  auto none = db_->exec("DELETE FROM CONFIG.dbo.ODBC_NOTES WHERE ID = @p1", {std::int64_t{-1}});
  ASSERT_TRUE(none.has_value()) << none.error().message;
  // Matching no row is a success with count 0, not an error.
  EXPECT_EQ(*none, 0);
  // A statement without a result set, sent as a query, runs and reads as no rows.
  auto asQuery = readAll(db_->query("DELETE FROM CONFIG.dbo.ODBC_NOTES WHERE NAME = 'count-me'"));
  ASSERT_TRUE(asQuery.has_value()) << asQuery.error().message;
  EXPECT_TRUE(asQuery->empty());
  auto left = readAll(db_->query("SELECT COUNT(*) FROM CONFIG.dbo.ODBC_NOTES WHERE NAME = 'count-me'"));
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ((*left)[0][0], Cell{std::int64_t{0}});
}

TEST_F(OdbcBackendTest, ServerErrorsComeBackInTheServersWords) {
  auto r = db_->query("SELECT * FROM CONFIG.dbo.NO_SUCH_TABLE");
  // The error comes from query() itself, before any row is asked for.
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("Invalid object name"), std::string::npos) << r.error().message;
  // The connection stays usable after a statement error.
  EXPECT_TRUE(db_->ping().has_value());
}

TEST_F(OdbcBackendTest, ChosenStatementFailsAndOthersDoNot) {
  // One rule per line, matched against the statement text. The first keeps failing what it
  // matches, while {next=1} fails a single matching statement and is then used up.
  setFailRules("ODBC_NOTES WHERE NAME = 'doomed'\n{next=1}SELECT 42\n");
  auto r = db_->exec("DELETE FROM CONFIG.dbo.ODBC_NOTES WHERE NAME = 'doomed'");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("fail rule"), std::string::npos) << r.error().message;
  EXPECT_TRUE(db_->exec("DELETE FROM CONFIG.dbo.ODBC_NOTES WHERE NAME = 'spared'").has_value());

  // Goes through readAll so that the failure counts whether it comes from the query or from
  // fetching.
  EXPECT_FALSE(readAll(db_->query("SELECT 42")).has_value());
  auto second = readAll(db_->query("SELECT 42"));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ((*second)[0][0], Cell{std::int64_t{42}});
}

TEST_F(OdbcBackendTest, FailureInsideATransactionRollsItBack) {
  setFailRules("'tx-second'");
  {
    auto tx = db_->begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->exec("INSERT INTO CONFIG.dbo.ODBC_NOTES (NAME) VALUES ('tx-first')"));
    // Leaving the scope right after this failure drops the transaction uncommitted, which must
    // also undo the first insert.
    ASSERT_FALSE((*tx)->exec("INSERT INTO CONFIG.dbo.ODBC_NOTES (NAME) VALUES ('tx-second')"));
  }
  // The pattern also covers names used in TransactionsCommitAndRollBack, so the expected 0 depends
  // on that test leaving no tx- rows behind.
  auto rows = readAll(db_->query("SELECT COUNT(*) FROM CONFIG.dbo.ODBC_NOTES WHERE NAME LIKE 'tx-%'"));
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ((*rows)[0][0], Cell{std::int64_t{0}});
}

TEST_F(OdbcBackendTest, AbandonedResultSetLeavesAUsableConnection) {
  // Remembered so that the end of the test can tell the reuse of this connection from a silent
  // replacement.
  int spid = spidOf(*db_);
  {
    auto rows = db_->query("SELECT N FROM CONFIG.dbo.ODBC_MANY ORDER BY N");
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    auto first = (*rows)->next();
    ASSERT_TRUE(first.has_value() && *first);
    EXPECT_EQ((*rows)->cell(0), Cell{std::int64_t{1}});
  }  // dropped after one of 3000 rows
  // Unread rows left on the connection would break or mix into this query; the full count of 3000
  // shows that they were cleared.
  auto rows = readAll(db_->query("SELECT COUNT(*) FROM CONFIG.dbo.ODBC_MANY"));
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_EQ((*rows)[0][0], Cell{std::int64_t{3000}});
  EXPECT_EQ(spidOf(*db_), spid) << "the connection was reused";
}

// Opens `open` connections at once, gives them back, then takes three again: how
// many of those three were kept idle in between.
int reusedAfterFiveAtOnce(Database& db) {
  std::set<int> before;
  {
    // Holding the transactions keeps their connections busy, so each begin() has to use another
    // one.
    std::vector<std::unique_ptr<Transaction>> held;
    for (int i = 0; i < 5; ++i) {
      auto tx = db.begin();
      EXPECT_TRUE(tx.has_value()) << tx.error().message;
      if (!tx) return -1;
      auto rows = readAll((*tx)->query("SELECT @@SPID"));
      EXPECT_TRUE(rows.has_value());
      if (!rows) return -1;
      before.insert(static_cast<int>(std::get<std::int64_t>((*rows)[0][0])));
      held.push_back(std::move(*tx));
    }
  }  // five open at once (no cap), all returned
  // Five distinct session numbers prove that five connections were open together.
  EXPECT_EQ(before.size(), 5u);
  int reused = 0;
  // The three are held as well; otherwise one idle connection could be handed out three times and
  // be counted each time.
  std::vector<std::unique_ptr<Transaction>> held;
  for (int i = 0; i < 3; ++i) {
    auto tx = db.begin();
    EXPECT_TRUE(tx.has_value());
    if (!tx) return -1;
    auto rows = readAll((*tx)->query("SELECT @@SPID"));
    EXPECT_TRUE(rows.has_value());
    if (!rows) return -1;
    if (before.count(static_cast<int>(std::get<std::int64_t>((*rows)[0][0])))) ++reused;
    held.push_back(std::move(*tx));
  }
  return reused;
}

TEST_F(OdbcBackendTest, PoolKeepsAtMostItsIdleCap) {
  // The options are the connect time limit and the number of idle connections kept. With a cap of
  // 2, three of the five are closed on return, so two of the next three are known and one is new.
  auto capped = openPool(connectionString(server_->port()), {std::chrono::seconds(15), 2});
  EXPECT_EQ(reusedAfterFiveAtOnce(*capped), 2);
  EXPECT_EQ(reusedAfterFiveAtOnce(*db_), 3);  // the default keeps all five
}

TEST_F(OdbcBackendTest, ConcurrentClientsShareThePool) {
  // Worker threads only count failures here; the assertion is made once on the main thread after
  // they have been joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // t * 100 + i differs for each of the 120 requests, as i stays below 15, so an answer
        // delivered to the wrong thread is noticed.
        auto rows = readAll(db_->query("SELECT @p1 + 1", {std::int64_t{t * 100 + i}}));
        if (!rows || rows->size() != 1 || (*rows)[0][0] != Cell{std::int64_t{t * 100 + i + 1}}) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(OdbcBackendTest, ServerStoppedMidRunFailsStatementsAndThePoolRecovers) {
  // Uses a server of its own, because stopping the shared one would break the other tests.
  TdsServer own(*dir_, *failFile_);
  ASSERT_TRUE(own.start());
  auto db = openPool(connectionString(own.port()));
  ASSERT_TRUE(db->ping().has_value());
  {  // two idle connections in the pool
    // Two transactions open at the same time force two connections; both become idle at the end of
    // the scope.
    auto a = db->begin();
    auto b = db->begin();
    ASSERT_TRUE(a && b);
  }
  own.stop();
  auto down = db->query("SELECT 1");
  ASSERT_FALSE(down.has_value());
  EXPECT_FALSE(down.error().message.empty());
  // The pool must report failure for each call while the server is down, not just for the first
  // one that meets a dead connection.
  EXPECT_FALSE(db->exec("SELECT 1").has_value());
  EXPECT_FALSE(db->ping().has_value());

  // The pool keeps the port it was opened with, so the new server has to listen on the same one.
  ASSERT_TRUE(own.start(own.port())) << "restart on the same port";
  // The first statement after the restart has to succeed on the same pool object, with no
  // reopening by the caller.
  auto back = readAll(db->query("SELECT 7"));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ((*back)[0][0], Cell{std::int64_t{7}});
  EXPECT_TRUE(db->ping().has_value());
}

TEST_F(OdbcBackendTest, ServerDroppingTheConnectionCostsOneStatement) {
  // The server closes the connection on the first matching statement; the rule is then used up, so
  // the same text succeeds the second time.
  setFailRules("{next=1,disconnect}SELECT 'drop me'");
  int spid = spidOf(*db_);
  // The statement may already have reached the server, so its failure is reported to the caller
  // rather than hidden by a silent repeat.
  EXPECT_FALSE(db_->query("SELECT 'drop me'").has_value());
  auto rows = readAll(db_->query("SELECT 'drop me'"));
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_EQ((*rows)[0][0], Cell{std::string("drop me")});
  EXPECT_NE(spidOf(*db_), spid) << "the broken connection was replaced";
}

TEST_F(OdbcBackendTest, RestartedServerCostsNoStatement) {
  TdsServer own(*dir_, *failFile_);
  ASSERT_TRUE(own.start());
  auto db = openPool(connectionString(own.port()));
  {  // two idle connections in the pool
    auto a = db->begin();
    auto b = db->begin();
    ASSERT_TRUE(a && b);
  }
  own.stop();
  ASSERT_TRUE(own.start(own.port())) << "restart on the same port";
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // longer than an idle connection is trusted
  // Two stale connections are waiting in the pool, so a check that dealt with just one of them
  // could let the second statement fail.
  for (const char* sql : {"SELECT 7", "SELECT 8"}) {
    auto rows = readAll(db->query(sql));
    ASSERT_TRUE(rows.has_value()) << sql << ": " << rows.error().message;
  }
  auto tx = db->begin();
  ASSERT_TRUE(tx.has_value()) << tx.error().message;
  EXPECT_TRUE((*tx)->exec("SELECT 1").has_value());
}

TEST_F(OdbcBackendTest, ServerThatNeverAnswersFailsWithinTheConnectLimit) {
  // The file does not exist yet. While it exists the server stays silent, so the test switches
  // that on and off by creating and removing it.
  fs::path hang = *dir_ / "hang";
  TdsServer own(*dir_, *failFile_, hang);
  ASSERT_TRUE(own.start());
  // The ping leaves one idle connection behind, which the first round below then finds silent.
  auto db = openPool(connectionString(own.port()), {std::chrono::seconds(2), 64});
  ASSERT_TRUE(db->ping().has_value());
  std::ofstream(hang).close();
  // Lets the idle connection get old enough to be checked before it is used again, as in the
  // restart test.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  using Clock = std::chrono::steady_clock;
  // The idle connection is checked and found silent; a fresh one gets no login reply.
  for (int round = 0; round < 2; ++round) {
    auto started = Clock::now();
    auto rows = db->query("SELECT 1");
    auto took = Clock::now() - started;
    EXPECT_FALSE(rows.has_value());
    // With a limit of 2 seconds, 3.5 leaves room for delays but not for two full waits in a row,
    // so checking the idle connection and logging in anew have to share the limit. The lower bound
    // shows that the call really waited and was not refused at once.
    EXPECT_LT(took, std::chrono::milliseconds(3500)) << "round " << round;
    EXPECT_GT(took, std::chrono::milliseconds(1500)) << "round " << round;
  }
  fs::remove(hang);
  // Once the server answers again the same pool works, so the timeouts have left no lasting state
  // behind.
  EXPECT_TRUE(readAll(db->query("SELECT 1")).has_value());
}

}  // namespace
}  // namespace zarvo::db
