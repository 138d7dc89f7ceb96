/*
 * Drives the SQLite backend with statements written for SQL Server, mostly against real database
 * files in a temporary directory. Statements go in through query, exec or a transaction, and the
 * cells that come back are compared by type as well as by value. The helpers read a result set to
 * its end and let go of it, while the transaction and pool tests keep one open on purpose, because
 * an open result set or transaction occupies a connection. The fixture opens and pings a fresh
 * directory before each of its tests, since nothing is opened before the first use. Tests that
 * choose the files, the settings or the connection limit open their own directory instead.
 */
#include "db/sqlite_backend.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "db/kinds.hpp"
#include "temp_dir.hpp"

namespace zarvo::db {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// All rows of a query, or the failure.
base::Result<std::vector<std::vector<Cell>>> all(base::Result<std::unique_ptr<Rows>> rows) {
  // A failed query is passed on unchanged, so a test can wrap the call in all() and check one
  // result for both the query and the reading.
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::vector<Cell>> out;
  while (true) {
    // next() has three outcomes: an error, false at the end of the rows, or true with a row ready
    // to read. The error is tested first because only a good result may be dereferenced.
    auto more = (*rows)->next();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    std::vector<Cell> row;
    // The cells are collected before the next call of next(), which moves the result set to
    // another row.
    for (int i = 0; i < (*rows)->columnCount(); ++i) row.push_back((*rows)->cell(i));
    out.push_back(std::move(row));
  }
  // The result set was taken by value and ends with this call, so its connection is free again
  // before the caller runs another statement.
  return out;
}

// The one value of a one-row, one-column query.
Cell scalar(Database& db, std::string_view sql, const Params& params = {}) {
  auto rows = all(db.query(sql, params));
  // The message is built only when the check fails, so error() is not called on a good result.
  EXPECT_TRUE(rows.has_value()) << sql << ": " << rows.error().message;
  // A fatal ASSERT needs a function that returns void. This one records the failure and returns a
  // NULL cell, so the calling test goes on with a value that can be compared.
  if (!rows || rows->size() != 1 || rows->front().size() != 1) {
    ADD_FAILURE() << sql << ": expected one value";
    return Cell{};
  }
  return rows->front().front();
}

// The table text is put straight behind FROM, so callers may add a WHERE clause to it. A query
// that fails, or a value that is no integer, gives -1, which no expected count equals.
std::int64_t count(Database& db, std::string_view table) {
  auto c = scalar(db, std::string("SELECT count(*) FROM ") + std::string(table));
  return std::holds_alternative<std::int64_t>(c) ? std::get<std::int64_t>(c) : -1;
}

// Gives each test its own empty pair of databases, opened and known to answer.
class SqliteBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests may use db_ without
    // checking it.
    ASSERT_FALSE(tmp_.path().empty());
    // The test does not create the "data" directory itself, so opening has to cope with one that
    // is missing.
    auto opened = openSqliteDir(tmp_.path() / "data");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    db_ = std::move(*opened);
    // The ping is the first use and makes the database files. The test that looks for them on disk
    // depends on it.
    auto ping = db_->ping();
    ASSERT_TRUE(ping.has_value()) << ping.error().message;
  }

  // A failed ASSERT in here leaves only this helper: the calling test is marked as failed but goes
  // on with its next line.
  void exec(std::string_view sql, const Params& params = {}) {
    auto r = db_->exec(sql, params);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
  }

  // Members are destroyed in reverse order, so tmp_ must stay declared before db_: the database is
  // closed first, while its directory is still there.
  TempDir tmp_;
  std::unique_ptr<Database> db_;
};

// --- files and schema -------------------------------------------------------

TEST_F(SqliteBackend, CreatesMissingDatabasesWithEveryTableAndNoRows) {
  EXPECT_TRUE(fs::exists(tmp_.path() / "data" / "CONFIG.sqlite"));
  EXPECT_TRUE(fs::exists(tmp_.path() / "data" / "ZARVODB.sqlite"));
  for (const char* table :
       {"CONFIG.dbo.NEWQZT_PROMOTION_NEWS", "CONFIG.dbo.NEWQZT_PN_STATUS", "CONFIG.dbo.NEWQZT_PN_TYPE",
        "ZARVODB.dbo.EMPLOYEE", "ZARVODB.dbo.PROV", "ZARVODB.dbo.BRANCH", "ZARVODB.dbo.PRODUCT_PRODUCTDATA",
        "ZARVODB.dbo.product_basebrand", "ZARVODB.dbo.PRODUCT_FAMILY", "ZARVODB.dbo.report_temp_stock"}) {
    // A missing table would make the query fail and count() return -1, so 0 proves that the table
    // exists and is empty.
    EXPECT_EQ(count(*db_, table), 0) << table;
  }
  // No leftovers of the creation next to the databases.
  int files = 0;
  // Only names holding ".new-" are counted, because SQLite may keep journal files of its own
  // beside a database.
  for (const auto& e : fs::directory_iterator(tmp_.path() / "data"))
    if (e.path().string().find(".new-") != std::string::npos) ++files;
  EXPECT_EQ(files, 0);
}

// The schema belongs to new files only: a file that is already there gets no tables added, and its
// contents stay.
TEST(SqliteFiles, ExistingDatabaseIsUsedAsItIs) {
  TempDir tmp;
  // A CONFIG file made elsewhere, with a table of its own and none of the schema's.
  sqlite3* raw = nullptr;
  // The file is made through the SQLite library directly, so that nothing of the backend has
  // touched it before the test.
  ASSERT_EQ(sqlite3_open((tmp.path() / "CONFIG.sqlite").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE marker(x); INSERT INTO marker VALUES ('kept');", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closing the raw handle first leaves no second user of the file when the backend opens it.
  sqlite3_close(raw);

  auto db = openSqliteDir(tmp.path());
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->ping().has_value());
  EXPECT_EQ(std::get<std::string>(scalar(**db, "SELECT x FROM CONFIG.dbo.marker")), "kept");
  // The ping succeeded although this table is missing. The lack shows only when a statement names
  // the table.
  EXPECT_FALSE((*db)->query("SELECT * FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS").has_value());
  // The missing ZARVODB file was created beside it.
  EXPECT_EQ(count(**db, "ZARVODB.dbo.EMPLOYEE"), 0);
}

TEST(SqliteFiles, RowsSurviveReopening) {
  TempDir tmp;
  {
    // The block destroys this database object, and with it its connections, so the second open
    // reads what is really in the file.
    auto db = openSqliteDir(tmp.path());
    ASSERT_TRUE(db.has_value());
    auto r = (*db)->exec("INSERT INTO CONFIG.dbo.NEWQZT_PN_TYPE (PNT_TYPE, PNT_TYPENAME) VALUES (@p1, @p2)",
                         {std::string("G"), std::string("ทั่วไป")});
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  auto db = openSqliteDir(tmp.path());
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(std::get<std::string>(scalar(**db, "SELECT PNT_TYPENAME FROM CONFIG.dbo.NEWQZT_PN_TYPE")), "ทั่วไป");
}

TEST(SqliteFiles, UnusableDirectoryFailsPingWithSqliteText) {
  TempDir tmp;
  // The stream is a temporary that is closed at the end of the statement, so the file is complete
  // before it is used as a parent directory, which no file system allows.
  std::ofstream(tmp.path() / "plain-file") << "x";
  auto db = openSqliteDir(tmp.path() / "plain-file" / "sub");
  ASSERT_TRUE(db.has_value());  // nothing is opened before the first use
  auto ping = (*db)->ping();
  ASSERT_FALSE(ping.has_value());
  EXPECT_NE(ping.error().message.find("unable to open database file"), std::string::npos) << ping.error().message;
  // A failed first use does not leave a half-open database behind: a later query reports an error
  // as well.
  EXPECT_FALSE((*db)->query("SELECT 1").has_value());
}

TEST(SqliteFiles, FileThatIsNoDatabaseFailsPing) {
  TempDir tmp;
  // The text does not start with the header of an SQLite file. SQLite notices that when it reads
  // the file, not when it opens it, so the ping has to read something.
  std::ofstream(tmp.path() / "ZARVODB.sqlite") << std::string(4096, 'z');
  auto db = openSqliteDir(tmp.path());
  ASSERT_TRUE(db.has_value());
  auto ping = (*db)->ping();
  ASSERT_FALSE(ping.has_value());
  EXPECT_NE(ping.error().message.find("not a database"), std::string::npos) << ping.error().message;
}

// A connection string without dir is well formed, so the parser accepts it and openSqlite is the
// one to refuse it. The same goes for a dir made of blanks only.
TEST(SqliteFiles, SettingsNeedADirectory) {
  auto none = parseConnectionString("driver=sqlite");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(openSqlite(*none).has_value());
  auto empty = parseConnectionString("driver=sqlite;dir= ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(openSqlite(*empty).has_value());
}

TEST(SqliteFiles, OpenDispatchesSqliteStrings) {
  TempDir tmp;
  // Keys and the driver name are matched in any letter case, blanks around "=" and ";" are
  // dropped, and a closing ";" adds no empty entry.
  auto db = open("Driver = SQLite ; DIR = " + tmp.path().string() + " ;");
  ASSERT_TRUE(db.has_value()) << db.error().message;
  EXPECT_TRUE((*db)->ping().has_value());
  EXPECT_TRUE(fs::exists(tmp.path() / "CONFIG.sqlite"));
  EXPECT_FALSE(open("driver=sqlite;dir").has_value());  // entry without "="
}

// --- statement texts --------------------------------------------------------

TEST(ThreePartNames, Rewriting) {
  // SQLite addresses a table as schema.table, with no owner between, so the "dbo" part has to go.
  // Where both texts of a row are equal, nothing may be rewritten: inside literals, quoted names
  // and comments, for names that merely contain CONFIG, after a dot or "@", and for "dbox".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"SELECT * FROM CONFIG.dbo.NEWQZT_PN_TYPE", "SELECT * FROM CONFIG.NEWQZT_PN_TYPE"},
      {"select * from config.DBO.newqzt_pn_type t join Zarvodb.Dbo.EMPLOYEE e on 1=1",
       "select * from config.newqzt_pn_type t join Zarvodb.EMPLOYEE e on 1=1"},
      {"SELECT 'CONFIG.dbo.X', \"ZARVODB.dbo.Y\" FROM CONFIG.dbo.X",
       "SELECT 'CONFIG.dbo.X', \"ZARVODB.dbo.Y\" FROM CONFIG.X"},
      {"SELECT 'it''s CONFIG.dbo.X' FROM ZARVODB.dbo.PROV", "SELECT 'it''s CONFIG.dbo.X' FROM ZARVODB.PROV"},
      {"SELECT 1 -- CONFIG.dbo.X\nFROM CONFIG.dbo.X /* ZARVODB.dbo.Y */",
       "SELECT 1 -- CONFIG.dbo.X\nFROM CONFIG.X /* ZARVODB.dbo.Y */"},
      {"SELECT * FROM MYCONFIG.dbo.X, CONFIGS.dbo.X, x.CONFIG.dbo.Y, @CONFIG.dbo.Z",
       "SELECT * FROM MYCONFIG.dbo.X, CONFIGS.dbo.X, x.CONFIG.dbo.Y, @CONFIG.dbo.Z"},
      {"SELECT dbo.CONFIG FROM CONFIG.dbox.X", "SELECT dbo.CONFIG FROM CONFIG.dbox.X"},
      {"WHERE PN_NAME = 'ก' AND CONFIG.dbo.X.PN_ID=@p1", "WHERE PN_NAME = 'ก' AND CONFIG.X.PN_ID=@p1"},
      {"SELECT 'unterminated CONFIG.dbo.X", "SELECT 'unterminated CONFIG.dbo.X"},
  };
  // Only the middle part and its dot are removed and the rest keeps its spelling:
  // "config.DBO.newqzt_pn_type" becomes "config.newqzt_pn_type".
  for (const auto& c : cases) EXPECT_EQ(mapThreePartNames(c.in), c.out) << c.in;
}

TEST_F(SqliteBackend, ThreePartNamesInAnyLetterCase) {
  // Database, owner, table and column names are all written in another letter case than in the
  // schema. The counts below then reach the same row through two more spellings.
  exec("INSERT INTO config.DBO.newqzt_pn_status (pns_status, pns_statusname) VALUES ('PN', 'ข่าวประชาสัมพันธ์')");
  EXPECT_EQ(count(*db_, "CONFIG.dbo.NEWQZT_PN_STATUS"), 1);
  EXPECT_EQ(count(*db_, "Config.Dbo.Newqzt_Pn_Status"), 1);
  EXPECT_EQ(count(*db_, "zarvodb.dbo.employee"), 0);
}

TEST_F(SqliteBackend, ParametersBindByNumberWithReuseAndAnyOrder) {
  // The values are given in number order but used as 2, 1, 2, so binding by position would mix
  // them up. 5000000000 does not fit 32 bits and would arrive changed if it were bound as a 32-bit
  // integer. typeof() shows the type that SQLite itself received.
  auto rows = all(db_->query("SELECT @p2, @p1, @p2, typeof(@p1), typeof(@p2), @p1 || @p1",
                             {std::string("ก"), std::int64_t{5000000000LL}}));
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = rows->front();
  EXPECT_EQ(r[0], Cell{std::int64_t{5000000000LL}});
  EXPECT_EQ(r[1], Cell{std::string("ก")});
  EXPECT_EQ(r[2], Cell{std::int64_t{5000000000LL}});
  EXPECT_EQ(r[3], Cell{std::string("text")});
  EXPECT_EQ(r[4], Cell{std::string("integer")});
  EXPECT_EQ(r[5], Cell{std::string("กก")});
}

TEST_F(SqliteBackend, TextParametersAreNeverSqlAndKeepTheirBytes) {
  // The first quote would end a literal if the value were pasted into the statement, and the
  // DELETE would then run. The line break, the Thai letter and the brackets check that the bytes
  // come back unchanged.
  const std::string nasty = "x'); DELETE FROM NEWQZT_PN_TYPE; --\n\xE0\xB8\x81 \"[]";
  exec("INSERT INTO CONFIG.dbo.NEWQZT_PN_TYPE (PNT_TYPE, PNT_TYPENAME) VALUES (@p1, @p2)", {std::string("A"), nasty});
  EXPECT_EQ(scalar(*db_, "SELECT PNT_TYPENAME FROM CONFIG.dbo.NEWQZT_PN_TYPE WHERE PNT_TYPE = @p1", {std::string("A")}),
            Cell{nasty});
  // An empty text is bound as empty text, not NULL.
  exec("INSERT INTO CONFIG.dbo.NEWQZT_PN_TYPE (PNT_TYPE, PNT_TYPENAME) VALUES (@p1, @p2)",
       {std::string("B"), std::string()});
  EXPECT_EQ(scalar(*db_, "SELECT PNT_TYPENAME FROM CONFIG.dbo.NEWQZT_PN_TYPE WHERE PNT_TYPE = 'B'"),
            Cell{std::string()});
}

// The number of values must equal the highest @pN in the text. "@p1, @p3" therefore needs 3 values
// and is refused with 2, although only two numbers appear. Too many values are refused as well, as
// with "SELECT 1" and one value.
TEST_F(SqliteBackend, ParameterCountMustMatchTheHighestNumberUsed) {
  struct Case {
    const char* sql;
    std::size_t values;
    bool ok;
  } cases[] = {
      {"SELECT @p1, @p2", 2, true},  {"SELECT @p1, @p3", 3, true},  // @p2 unused but counted
      {"SELECT @p1, @p3", 2, false}, {"SELECT @p1", 2, false},     {"SELECT @p1", 0, false},
      {"SELECT 1", 1, false},        {"SELECT 1", 0, true},        {"SELECT ?", 1, false},
      {"SELECT :name", 1, false},    {"SELECT @p0", 1, false},     {"SELECT @q1", 1, false},
  };
  for (const auto& c : cases) {
    Params params;
    // The values are just 0, 1, 2 and so on, because only their number matters here.
    for (std::size_t i = 0; i < c.values; ++i) params.push_back(std::int64_t(i));
    // Both entry points must apply the same rule, so each case goes through query and exec.
    auto q = db_->query(c.sql, params);
    auto e = db_->exec(c.sql, params);
    EXPECT_EQ(q.has_value(), c.ok) << c.sql << " with " << c.values;
    EXPECT_EQ(e.has_value(), c.ok) << c.sql << " with " << c.values;
    if (!q) {
      EXPECT_FALSE(q.error().message.empty());
    }
  }
}

TEST_F(SqliteBackend, OneStatementPerCall) {
  auto r = db_->exec("INSERT INTO CONFIG.dbo.NEWQZT_PN_TYPE VALUES ('A','a'); DELETE FROM CONFIG.dbo.NEWQZT_PN_TYPE");
  EXPECT_FALSE(r.has_value());
  // The count shows that the INSERT before the semicolon did not run either: the text is refused
  // as a whole before anything is executed.
  EXPECT_EQ(count(*db_, "CONFIG.dbo.NEWQZT_PN_TYPE"), 0);
  // A trailing semicolon, blanks or a comment are not a second statement.
  exec("INSERT INTO CONFIG.dbo.NEWQZT_PN_TYPE VALUES ('A','a');  -- done\n");
  EXPECT_EQ(count(*db_, "CONFIG.dbo.NEWQZT_PN_TYPE"), 1);
  // A trigger is one statement, whatever its body holds.
  exec(
      "CREATE TRIGGER CONFIG.no_b BEFORE INSERT ON NEWQZT_PN_TYPE WHEN NEW.PNT_TYPE = 'B' BEGIN "
      "SELECT 1; SELECT RAISE(ABORT, 'no B'); END");
  // The trigger was accepted in spite of the semicolons in its body, and this insert proves that
  // it is at work.
  auto refused = db_->exec("INSERT INTO CONFIG.dbo.NEWQZT_PN_TYPE VALUES ('B','b')");
  ASSERT_FALSE(refused.has_value());
  // The text given to RAISE arrives as the whole message, with nothing put before or after it.
  EXPECT_EQ(refused.error().message, "no B");
}

TEST_F(SqliteBackend, SyntaxErrorIsAnErrorValue) {
  // A bad statement already fails in query(), not at the first next(), so callers learn of it
  // before they start to read.
  auto r = db_->query("SELEC 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("syntax error"), std::string::npos) << r.error().message;
  auto missing = db_->query("SELECT * FROM CONFIG.dbo.NO_SUCH_TABLE");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("no such table"), std::string::npos);
}

TEST_F(SqliteBackend, ExecCountsAffectedRows) {
  for (const char* code : {"A", "B", "C"})
    exec("INSERT INTO CONFIG.dbo.NEWQZT_PN_TYPE VALUES (@p1, 'x')", {std::string(code)});
  // Rows A and B match and C does not, so 2 is the number of rows changed, not the number in the
  // table.
  auto updated = db_->exec("UPDATE CONFIG.dbo.NEWQZT_PN_TYPE SET PNT_TYPENAME = 'y' WHERE PNT_TYPE <> 'C'");
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(*updated, 2);
  auto none = db_->exec("DELETE FROM CONFIG.dbo.NEWQZT_PN_TYPE WHERE PNT_TYPE = 'Z'");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0);
  // exec accepts a SELECT too. It reports 0 although the table holds three rows, because none was
  // changed.
  auto select = db_->exec("SELECT * FROM CONFIG.dbo.NEWQZT_PN_TYPE");
  ASSERT_TRUE(select.has_value());
  EXPECT_EQ(*select, 0);
  // The date/time triggers rewrite the row they insert: still one row affected.
  auto inserted = db_->exec(
      "INSERT INTO CONFIG.dbo.NEWQZT_PROMOTION_NEWS (PN_NAME, PN_DATE, PN_TIME) VALUES "
      "(@p1, @p2, @p3)",
      {std::string("x"), std::string("2025-03-07"), std::string("9:05")});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
  EXPECT_EQ(*inserted, 1);
}

// --- comparison and conversion as on SQL Server ------------------------------

TEST_F(SqliteBackend, ErpTextComparesWithoutLetterCase) {
  // The stored values mix upper and lower case, and the conditions below use another case for
  // each: 'nm' for NM, 'DEMO' for Demo, 'bc001' for BC001.
  exec(
      "INSERT INTO ZARVODB.dbo.EMPLOYEE (EMP_ID, US_NAME, BARCODE, US_PASSWD, EM_STATUS) "
      "VALUES ('E1', 'Demo', 'BC001', 'Secret', 'NM')");
  exec("INSERT INTO ZARVODB.dbo.product_basebrand (SERIE_NO, BRAND_NO, BRAND_NAME) VALUES ('002', 'HON', 'HONDA')");
  EXPECT_EQ(count(*db_, "ZARVODB.dbo.EMPLOYEE WHERE EM_STATUS = 'nm' AND (US_NAME = 'DEMO' OR BARCODE = 'DEMO')"), 1);
  EXPECT_EQ(count(*db_, "ZARVODB.dbo.EMPLOYEE WHERE BARCODE = 'bc001'"), 1);
  EXPECT_EQ(count(*db_, "ZARVODB.dbo.product_basebrand WHERE BRAND_NO IN ('hon') AND serie_no = '002'"), 1);
  // NOT IN has to ignore letter case as well. If it compared exactly, 'HON' would differ from
  // 'Hon' and the count would be 1.
  EXPECT_EQ(count(*db_, "ZARVODB.dbo.product_basebrand WHERE BRAND_NO NOT IN ('Hon')"), 0);
  // A content row joins its creator whatever the letter case it was saved with.
  exec("INSERT INTO CONFIG.dbo.NEWQZT_PROMOTION_NEWS (PN_NAME, PN_STATUS, US_NAME) VALUES ('x', 'p', 'DEMO')");
  // The join crosses the two database files. SQLite compares two columns by the collation of the
  // left one, so T1.US_NAME must ignore letter case itself; it is not enough that EMPLOYEE's
  // column does.
  EXPECT_EQ(scalar(*db_,
                   "SELECT T2.EMP_ID FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS T1 LEFT JOIN ZARVODB.dbo.EMPLOYEE "
                   "T2 ON T1.US_NAME = T2.US_NAME WHERE T1.PN_STATUS IN ('P')"),
            Cell{std::string("E1")});
}

// One write to the news table and what must be read back. One unset field makes the whole insert
// fail; the other field of such a row shows that its own text was fine, but it is not compared.
struct DateTimeWrite {
  const char* date;
  const char* time;
  std::optional<DateTime> wantDate;  // unset: the statement fails
  std::optional<DateTime> wantTime;
};

// A date is midnight without a zone. The unset zone is not the same as an offset of 0, so a cell
// that carried a zone would not be equal.
DateTime day(int y, int m, int d) { return DateTime{y, m, d, 0, 0, 0, 0, std::nullopt}; }
// A time without a date stands on day 1 of year 1, which is how a TIME column is delivered. The
// same 14:05 in a DATETIME column would stand on 1900-01-01.
DateTime clock(int h, int mi, int s, int ns = 0) { return DateTime{1, 1, 1, h, mi, s, ns, std::nullopt}; }

TEST_F(SqliteBackend, DateAndTimeTextIsConvertedOnInsertOrFailsTheStatement) {
  // Blanks around a text are ignored. A date column drops the time from "2025-03-07 14:05:00", and
  // a time column drops the date from "2025-03-07T08:30". Empty texts give 1900-01-01 and 00:00,
  // as on SQL Server, and ".25" seconds become 250000000 nanoseconds. Refused are days that do not
  // exist, such as 2025-02-29, the hour 24, and the forms "07/03/2568", "14.05" and "2 PM".
  const DateTimeWrite cases[] = {
      {"2025-03-07", "14:05", day(2025, 3, 7), clock(14, 5, 0)},
      {"2025/03/07", "14:05:09", day(2025, 3, 7), clock(14, 5, 9)},
      {"20250307", "9:05", day(2025, 3, 7), clock(9, 5, 0)},
      {" 2024-02-29 ", "23:59:59.25", day(2024, 2, 29), clock(23, 59, 59, 250000000)},
      {"2025-03-07 14:05:00", "2025-03-07T08:30", day(2025, 3, 7), clock(8, 30, 0)},
      {"", "", day(1900, 1, 1), clock(0, 0, 0)},
      {"2025-02-29", "14:05", std::nullopt, clock(14, 5, 0)},
      {"07/03/2568", "14:05", std::nullopt, clock(14, 5, 0)},
      {"พรุ่งนี้", "14:05", std::nullopt, clock(14, 5, 0)},
      {"2025-03-07", "24:00", day(2025, 3, 7), std::nullopt},
      {"2025-03-07", "14.05", day(2025, 3, 7), std::nullopt},
      {"2025-03-07", "2 PM", day(2025, 3, 7), std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the two texts of the case to every failure message inside the loop, since all cases
    // fail on the same lines.
    SCOPED_TRACE(std::string(c.date) + " / " + c.time);
    // Rows of the earlier good cases stay in the table, so a refused insert is judged by an
    // unchanged count, not by an empty table.
    std::int64_t before = count(*db_, "CONFIG.dbo.NEWQZT_PROMOTION_NEWS");
    auto r = db_->exec(
        "INSERT INTO CONFIG.dbo.NEWQZT_PROMOTION_NEWS (PN_NAME, PN_IMG_1, PN_DATE, PN_TIME, PN_STATUS, "
        "PN_STATUSCLOSE, US_NAME) VALUES (@p1, @p2, @p3, @p4, @p5, @p6, @p7)",
        {std::string("โปร"), std::string("1_0_a.jpg"), std::string(c.date), std::string(c.time), std::string("P"),
         std::string("O"), std::string("demo")});
    if (!c.wantDate || !c.wantTime) {
      ASSERT_FALSE(r.has_value());
      // The wording is SQL Server's own for this failure and is compared whole, so callers see the
      // same text from both backends.
      EXPECT_EQ(r.error().message, "Conversion failed when converting date and/or time from character string.");
      EXPECT_EQ(count(*db_, "CONFIG.dbo.NEWQZT_PROMOTION_NEWS"), before);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // Ids grow with each insert, so the highest one belongs to the row of this case.
    auto rows = all(db_->query(
        "SELECT PN_DATE, PN_TIME FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS WHERE PN_ID = (SELECT max(PN_ID) FROM "
        "CONFIG.dbo.NEWQZT_PROMOTION_NEWS)"));
    ASSERT_TRUE(rows.has_value());
    auto d = readDateTime(rows->at(0).at(0));
    auto t = readDateTime(rows->at(0).at(1));
    ASSERT_TRUE(d.has_value()) << d.error().message;
    ASSERT_TRUE(t.has_value()) << t.error().message;
    // The first star opens the result of the conversion, the second the optional value inside it.
    EXPECT_EQ(**d, *c.wantDate);
    EXPECT_EQ(**t, *c.wantTime);
  }
}

TEST_F(SqliteBackend, DateAndTimeTextIsConvertedOnUpdateOrLeavesTheRow) {
  exec("INSERT INTO CONFIG.dbo.NEWQZT_PROMOTION_NEWS (PN_NAME, PN_DATE, PN_TIME) VALUES ('a', '2025-01-05', '10:00')");
  // The update must convert like the insert does: "2025/12/31" and "7:30" are stored as a date and
  // a time. PN_ID 1 is the first row of a fresh table.
  exec("UPDATE CONFIG.dbo.NEWQZT_PROMOTION_NEWS SET PN_DATE = @p1, PN_TIME = @p2 WHERE PN_ID = @p3",
       {std::string("2025/12/31"), std::string("7:30"), std::int64_t{1}});
  auto ok = all(db_->query("SELECT PN_DATE, PN_TIME FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->at(0).at(0), Cell{day(2025, 12, 31)});
  EXPECT_EQ(ok->at(0).at(1), Cell{clock(7, 30, 0)});

  // The new name is valid and only the date is not. A statement takes effect as a whole or not at
  // all, so the name must stay 'a' too.
  auto bad = db_->exec("UPDATE CONFIG.dbo.NEWQZT_PROMOTION_NEWS SET PN_NAME = 'b', PN_DATE = 'x' WHERE PN_ID = 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("Conversion failed"), std::string::npos);
  auto kept = all(db_->query("SELECT PN_NAME, PN_DATE FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->at(0).at(0), Cell{std::string("a")});
  EXPECT_EQ(kept->at(0).at(1), Cell{day(2025, 12, 31)});
}

TEST_F(SqliteBackend, TooLongTextFailsTheStatement) {
  // 256 characters are one more than the column takes. SQLite does not enforce a declared length
  // by itself, so the schema has to check it.
  auto r = db_->exec("INSERT INTO CONFIG.dbo.NEWQZT_PROMOTION_NEWS (PN_NAME) VALUES (@p1)", {std::string(256, 'a')});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("truncated"), std::string::npos);
  // 255 Thai characters are 765 bytes but fit an NVARCHAR(255).
  std::string thai;
  for (int i = 0; i < 255; ++i) thai += "ก";
  // Together with the case above this shows that the limit counts characters, not bytes.
  exec("INSERT INTO CONFIG.dbo.NEWQZT_PROMOTION_NEWS (PN_NAME) VALUES (@p1)", {thai});
}

TEST_F(SqliteBackend, NullDatesAndEditStampsStayNull) {
  exec("INSERT INTO CONFIG.dbo.NEWQZT_PROMOTION_NEWS (PN_NAME) VALUES ('x')");
  auto rows =
      all(db_->query("SELECT PN_DATE, PN_TIME, PN_DATEEDIT, PN_TIMEEDIT FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS"));
  ASSERT_TRUE(rows.has_value());
  // Columns left out of the insert must read as NULL. The conversion that turns an empty text into
  // 1900-01-01 must not touch them.
  for (const auto& c : rows->at(0)) EXPECT_EQ(c, Cell{});
  // The edit stamps are text columns: what the form sends is kept as it is.
  exec("UPDATE CONFIG.dbo.NEWQZT_PROMOTION_NEWS SET PN_DATEEDIT = @p1, PN_TIMEEDIT = @p2",
       {std::string("7/3/2568"), std::string("14:05 น.")});
  rows = all(db_->query("SELECT PN_DATEEDIT, PN_TIMEEDIT FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS"));
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->at(0).at(0), Cell{std::string("7/3/2568")});
  EXPECT_EQ(rows->at(0).at(1), Cell{std::string("14:05 น.")});
}

// --- cells by declared type --------------------------------------------------

TEST_F(SqliteBackend, CellsFollowTheDeclaredColumnType) {
  // The prices are written as plain numbers with fewer decimals than the columns declare, to see
  // whether reading fills them up.
  exec(
      "INSERT INTO ZARVODB.dbo.PRODUCT_PRODUCTDATA (PRODUCT_NO, BRAND_NO, PRODUCT_TECHNAME, STD_SALEPRICE, "
      "STD_COST, PRODUCT_NUM, ENGINE_CC, CREATE_DATE) VALUES ('P1', 'HON', 'AFS110', 45900, 41250.5, 3, 110, "
      "'2025-03-07 14:05:09.5')");
  // SQLite reports a declared type only for a result column that comes straight from a table
  // column. For SUM, COUNT, AVG and max the cell follows the type of the value itself.
  auto rows =
      all(db_->query("SELECT BRAND_NO, STD_SALEPRICE, STD_COST, PRODUCT_NUM, CREATE_DATE, "
                     "SUM(PRODUCT_NUM), COUNT(*), AVG(STD_SALEPRICE), max(PRODUCT_TECHNAME) "
                     "FROM ZARVODB.dbo.PRODUCT_PRODUCTDATA GROUP BY BRAND_NO, STD_SALEPRICE, STD_COST, "
                     "PRODUCT_NUM, CREATE_DATE"));
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  const auto& r = rows->at(0);
  EXPECT_EQ(r[0], Cell{std::string("HON")});
  // A decimal cell is text with the declared number of places: 45900 becomes "45900.00" and
  // 41250.5 becomes "41250.50".
  EXPECT_EQ(r[1], Cell{Decimal{"45900.00"}});
  EXPECT_EQ(r[2], Cell{Decimal{"41250.50"}});
  EXPECT_EQ(r[3], Cell{std::int64_t{3}});
  EXPECT_EQ(r[4], (Cell{DateTime{2025, 3, 7, 14, 5, 9, 500000000, std::nullopt}}));
  EXPECT_EQ(r[5], Cell{std::int64_t{3}});  // SUM of integers stays an integer
  EXPECT_EQ(r[6], Cell{std::int64_t{1}});
  // AVG gives a floating-point number although its source column is a decimal: no scale is known
  // for the computed value.
  EXPECT_EQ(r[7], Cell{45900.0});
  EXPECT_EQ(r[8], Cell{std::string("AFS110")});
  EXPECT_DOUBLE_EQ(*readNumber(r[1]), 45900.0);
  // As text, a value without a zone is written with "Z", and the fraction loses its trailing
  // zeros: 500000000 nanoseconds become ".5".
  EXPECT_EQ(*readText(r[4]), "2025-03-07T14:05:09.5Z");
}

TEST_F(SqliteBackend, DateAndTimeColumnsDeliverDateTime) {
  exec(
      "INSERT INTO CONFIG.dbo.NEWQZT_PROMOTION_NEWS (PN_NAME, PN_DATE, PN_TIME) VALUES ('x', '2025-01-05', "
      "'00:00:01')");
  // The table alias must not hide the declared type, or the cells would arrive as plain text.
  auto rows = all(db_->query("SELECT T1.PN_DATE, T1.PN_TIME FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS AS T1"));
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->at(0).at(0), Cell{day(2025, 1, 5)});
  EXPECT_EQ(rows->at(0).at(1), Cell{clock(0, 0, 1)});
  EXPECT_EQ(*readText(rows->at(0).at(1)), "0001-01-01T00:00:01Z");
  // Through a derived table the declared type still counts.
  auto derived = all(db_->query("SELECT d.PN_DATE FROM (SELECT PN_DATE FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS) d"));
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ(derived->at(0).at(0), Cell{day(2025, 1, 5)});
}

TEST_F(SqliteBackend, TextInAnIntColumnFailsInt32) {
  // SQLite stores a value that does not fit the column type instead of refusing it: 'สาม' stays
  // text, while '7' is turned into the integer 7.
  exec(
      "INSERT INTO ZARVODB.dbo.report_temp_stock (BRAND_NO, PRODUCT_TECHNAME, PTYPE_NO, cnt1) VALUES "
      "('HON', 'AFS110', 'N', 'สาม'), ('HON', 'ACB125', 'N', '7')");
  // In descending order AFS110 comes before ACB125, so row 0 holds the word and row 1 the number.
  auto rows = all(db_->query("SELECT cnt1 FROM ZARVODB.dbo.report_temp_stock ORDER BY PRODUCT_TECHNAME DESC"));
  ASSERT_TRUE(rows.has_value());
  // Reading the row succeeds and delivers the text as it is. The failure belongs to readInt32, at
  // the point where a number is asked for.
  EXPECT_EQ(rows->at(0).at(0), Cell{std::string("สาม")});
  EXPECT_FALSE(readInt32(rows->at(0).at(0)).has_value());
  // Numeric text in an INT column is an integer (the column's affinity made it one).
  EXPECT_EQ(*readInt32(rows->at(1).at(0)), 7);
}

TEST_F(SqliteBackend, TextInADateColumnFailsDateAndTime) {
  // Unlike the dates of the news table, START_DATE is not checked when it is written, so the
  // insert succeeds and the bad text is found only by readDateTime.
  exec("INSERT INTO ZARVODB.dbo.EMPLOYEE (EMP_ID, START_DATE) VALUES ('E1', 'เมื่อวาน'), ('E2', '2020-06-01')");
  auto rows = all(db_->query("SELECT START_DATE FROM ZARVODB.dbo.EMPLOYEE ORDER BY EMP_ID"));
  ASSERT_TRUE(rows.has_value());
  EXPECT_FALSE(readDateTime(rows->at(0).at(0)).has_value());
  EXPECT_EQ(*readDateTime(rows->at(1).at(0)), day(2020, 6, 1));
}

TEST_F(SqliteBackend, IdBeyond32BitsFailsInt32) {
  // 3000000000 lies above 2147483647, the largest 32-bit integer, but is a valid 64-bit row id in
  // SQLite.
  exec("INSERT INTO CONFIG.dbo.NEWQZT_PROMOTION_NEWS (PN_ID, PN_NAME, PN_STATUS) VALUES (3000000000, 'big', 'P')");
  // Without a given id the row gets the highest one plus 1, here 3000000001, so this row also lies
  // beyond 32 bits.
  exec("INSERT INTO CONFIG.dbo.NEWQZT_PROMOTION_NEWS (PN_NAME, PN_STATUS) VALUES ('next', 'P')");
  auto rows = all(db_->query("SELECT PN_ID FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS ORDER BY PN_ID DESC"));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->at(0).at(0), Cell{std::int64_t{3000000001LL}});
  // With the ids in descending order, row 1 is the one that was given 3000000000. The cell holds
  // it in full and only the narrowing to 32 bits fails, with a message that names the value.
  auto id = readInt32(rows->at(1).at(0));
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message, "converting column value 3000000000 to int32: value out of range");
  // The write statements still address the row by its 64-bit id.
  auto n = db_->exec("DELETE FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS WHERE PN_ID = @p1", {std::int64_t{3000000000LL}});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1);
}

TEST(DeclaredTypes, Classification) {
  // Type names count in any letter case, with blanks allowed around the brackets and digits. A
  // type that is not known, or none at all, gives None.
  struct Case {
    const char* decl;
    DeclaredKind kind;
    // The digits after the decimal point, or -1 where the declaration fixes none. DECIMAL(18,2)
    // gives 2, DECIMAL(9) gives 0, plain DECIMAL leaves it open with -1, and MONEY is fixed at 4.
    // The digit in TIME(7) is not taken as a scale.
    int scale;
  } cases[] = {
      {"NVARCHAR(50)", DeclaredKind::Text, -1},
      {"text", DeclaredKind::Text, -1},
      {"INT", DeclaredKind::Integer, -1},
      {"bigint", DeclaredKind::Integer, -1},
      {"INTEGER", DeclaredKind::Integer, -1},
      {"FLOAT", DeclaredKind::Real, -1},
      {"real", DeclaredKind::Real, -1},
      {"DECIMAL(18,2)", DeclaredKind::Decimal, 2},
      {"numeric ( 10 , 4 )", DeclaredKind::Decimal, 4},
      {"DECIMAL(9)", DeclaredKind::Decimal, 0},
      {"DECIMAL", DeclaredKind::Decimal, -1},
      {"MONEY", DeclaredKind::Decimal, 4},
      {"DATE", DeclaredKind::Date, -1},
      {"time", DeclaredKind::Time, -1},
      {"TIME(7)", DeclaredKind::Time, -1},
      {"DATETIME", DeclaredKind::DateTime, -1},
      {"datetime2(3)", DeclaredKind::DateTime, -1},
      {"SMALLDATETIME", DeclaredKind::DateTime, -1},
      {"DATETIMEOFFSET", DeclaredKind::DateTimeOffset, -1},
      {"BLOB", DeclaredKind::None, -1},
      {"", DeclaredKind::None, -1},
  };
  for (const auto& c : cases) {
    auto t = classifyDeclaredType(c.decl);
    EXPECT_EQ(t.kind, c.kind) << c.decl;
    EXPECT_EQ(t.scale, c.scale) << c.decl;
  }
}

TEST(DeclaredTypes, StoredDateTimeTexts) {
  // The same text reads differently by kind. Date keeps only the day and Time only the clock.
  // DateTime puts a bare time on 1900-01-01 and drops an offset without shifting the clock, so
  // 14:05:09-05:30 stays 14:05:09.
  struct Case {
    const char* text;
    DeclaredKind kind;
    // Unset means the text cannot be read as that kind. Examples are a bare time as a Date, year
    // 0, month 13, minute 60, a point with no digits after it, more than nine fraction digits, or
    // anything left over at the end.
    std::optional<DateTime> want;
  } cases[] = {
      {"2025-03-07", DeclaredKind::Date, day(2025, 3, 7)},
      {"2025-03-07 14:05:09", DeclaredKind::Date, day(2025, 3, 7)},
      {"14:05:09", DeclaredKind::Date, std::nullopt},
      {"14:05:09", DeclaredKind::Time, clock(14, 5, 9)},
      {"9:05", DeclaredKind::Time, clock(9, 5, 0)},
      {"14:05:09.1234567", DeclaredKind::Time, clock(14, 5, 9, 123456700)},
      {"2025-03-07T14:05:09", DeclaredKind::Time, clock(14, 5, 9)},
      {"2025-03-07T14:05:09.999999999", DeclaredKind::DateTime, DateTime{2025, 3, 7, 14, 5, 9, 999999999, {}}},
      {"14:05", DeclaredKind::DateTime, DateTime{1900, 1, 1, 14, 5, 0, 0, {}}},
      {"2025-03-07 14:05:09+07:00", DeclaredKind::DateTimeOffset, DateTime{2025, 3, 7, 14, 5, 9, 0, 420}},
      {"2025-03-07 14:05:09Z", DeclaredKind::DateTimeOffset, DateTime{2025, 3, 7, 14, 5, 9, 0, 0}},
      {"2025-03-07 14:05:09", DeclaredKind::DateTimeOffset, DateTime{2025, 3, 7, 14, 5, 9, 0, 0}},
      {"2025-03-07 14:05:09-05:30", DeclaredKind::DateTime, DateTime{2025, 3, 7, 14, 5, 9, 0, {}}},
      {"2025-02-29", DeclaredKind::Date, std::nullopt},
      {"2024-02-29", DeclaredKind::Date, day(2024, 2, 29)},
      {"2025-13-01", DeclaredKind::Date, std::nullopt},
      {"0000-01-01", DeclaredKind::Date, std::nullopt},
      {"24:00", DeclaredKind::Time, std::nullopt},
      {"12:60", DeclaredKind::Time, std::nullopt},
      {"12:00:00.", DeclaredKind::Time, std::nullopt},
      {"12:00:00.1234567890", DeclaredKind::Time, std::nullopt},
      {"2025-03-07x", DeclaredKind::Date, std::nullopt},
      {"", DeclaredKind::Date, std::nullopt},
      {"abc", DeclaredKind::Time, std::nullopt},
  };
  // For DateTimeOffset the last field is the offset in minutes: +07:00 gives 7 * 60 = 420. "Z" and
  // a missing zone both give 0.
  for (const auto& c : cases) EXPECT_EQ(parseStoredDateTime(c.text, c.kind), c.want) << c.text;
}

// --- transactions and the pool ----------------------------------------------

class SqliteTransactions : public SqliteBackend {
 protected:
  // Writes one row through the given transaction, not through db_, so the row stays invisible to
  // types() until the commit.
  void insertIn(Transaction& tx, const char* code) {
    auto r = tx.exec("INSERT INTO CONFIG.dbo.NEWQZT_PN_TYPE (PNT_TYPE, PNT_TYPENAME) VALUES (@p1, 'x')",
                     {std::string(code)});
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  // Counts through db_, outside any open transaction and therefore on another connection, so it
  // sees committed rows only.
  std::int64_t types() { return count(*db_, "CONFIG.dbo.NEWQZT_PN_TYPE"); }
};

TEST_F(SqliteTransactions, CommitKeepsEveryStatement) {
  auto tx = db_->begin();
  ASSERT_TRUE(tx.has_value()) << tx.error().message;
  insertIn(**tx, "A");
  insertIn(**tx, "B");
  // Seen inside, not outside, until committed.
  EXPECT_EQ(std::get<std::int64_t>(all((*tx)->query("SELECT count(*) FROM CONFIG.dbo.NEWQZT_PN_TYPE"))->at(0).at(0)),
            2);
  // The outside reader gets an answer at once, from the state before the transaction. It neither
  // waits for the writer nor fails.
  EXPECT_EQ(types(), 0);
  ASSERT_TRUE((*tx)->commit().has_value());
  EXPECT_EQ(types(), 2);
  // An ended transaction takes no more statements.
  EXPECT_FALSE((*tx)->exec("DELETE FROM CONFIG.dbo.NEWQZT_PN_TYPE").has_value());
  // A second commit is reported as an error, so a caller cannot mistake an ended transaction for a
  // successful one.
  EXPECT_FALSE((*tx)->commit().has_value());
  EXPECT_EQ(types(), 2);
}

TEST_F(SqliteTransactions, RollbackUndoesEveryStatement) {
  auto tx = db_->begin();
  ASSERT_TRUE(tx.has_value());
  insertIn(**tx, "A");
  // Only this statement fails; the transaction itself stays open, and row A is still pending until
  // the rollback.
  auto failed = (*tx)->exec("INSERT INTO CONFIG.dbo.NEWQZT_PN_TYPE (PNT_TYPE) VALUES ('A')");  // duplicate key
  EXPECT_FALSE(failed.has_value());
  (*tx)->rollback();
  // Row A was inserted without an error, yet it is gone as well: the rollback covers the whole
  // transaction.
  EXPECT_EQ(types(), 0);
  EXPECT_FALSE((*tx)->exec("DELETE FROM CONFIG.dbo.NEWQZT_PN_TYPE").has_value());
}

TEST_F(SqliteTransactions, DestroyedUncommittedRollsBack) {
  {
    // The transaction is owned by the result in this block. Leaving the block without a commit
    // destroys it, and that has to undo the insert.
    auto tx = db_->begin();
    ASSERT_TRUE(tx.has_value());
    insertIn(**tx, "A");
  }
  EXPECT_EQ(types(), 0);
  // The connection went back clean: the next transaction works and commits.
  auto tx = db_->begin();
  // If the connection had come back with its transaction still open, this begin would fail,
  // because SQLite does not nest transactions.
  ASSERT_TRUE(tx.has_value()) << tx.error().message;
  insertIn(**tx, "B");
  ASSERT_TRUE((*tx)->commit().has_value());
  EXPECT_EQ(types(), 1);
}

TEST_F(SqliteTransactions, RowsMayOutliveTheirTransaction) {
  exec("INSERT INTO CONFIG.dbo.NEWQZT_PN_TYPE VALUES ('A', 'a'), ('B', 'b')");
  // Declared outside the block so that the result set lives longer than the transaction it was
  // read from.
  std::unique_ptr<Rows> rows;
  {
    auto tx = db_->begin();
    ASSERT_TRUE(tx.has_value());
    auto q = (*tx)->query("SELECT PNT_TYPE FROM CONFIG.dbo.NEWQZT_PN_TYPE ORDER BY PNT_TYPE");
    ASSERT_TRUE(q.has_value());
    // Only the result set is moved out. The transaction ends at the closing brace, before a single
    // row has been read.
    rows = std::move(*q);
  }
  // Reading after the rollback ends the result set without a crash.
  for (int i = 0; i < 3; ++i) {
    // Rows, an early end and an error are all accepted here. Three rounds are enough for two rows
    // and the end, so the loop stops in every case.
    auto more = rows->next();
    if (!more || !*more) break;
  }
  // Letting go of the result set comes first; the count then shows that the database still works
  // and the committed rows are intact.
  rows.reset();
  EXPECT_EQ(types(), 2);
}

TEST_F(SqliteBackend, OpenResultSetsEachHoldTheirOwnConnection) {
  exec("INSERT INTO CONFIG.dbo.NEWQZT_PN_TYPE VALUES ('A', 'a'), ('B', 'b')");
  // Keeping the result sets in a list keeps them open together, each of them standing on its first
  // row.
  std::vector<std::unique_ptr<Rows>> open;
  for (int i = 0; i < 5; ++i) {
    auto q = db_->query("SELECT PNT_TYPE FROM CONFIG.dbo.NEWQZT_PN_TYPE ORDER BY PNT_TYPE");
    ASSERT_TRUE(q.has_value());
    auto first = (*q)->next();
    ASSERT_TRUE(first.has_value() && *first);
    open.push_back(std::move(*q));
  }
  // A writer is not blocked by the open readers.
  exec("INSERT INTO CONFIG.dbo.NEWQZT_PN_TYPE VALUES ('C', 'c')");
  for (auto& r : open) {
    // The current row is still A for each reader: neither the later readers nor the insert moved
    // it.
    EXPECT_EQ(r->cell(0), Cell{std::string("A")});
    EXPECT_EQ(r->cell(9), Cell{});  // outside the row: NULL, no crash
    auto second = r->next();
    ASSERT_TRUE(second.has_value() && *second);
    // Each reader goes on from its own position, so five readers of the same text do not advance
    // one another.
    EXPECT_EQ(r->cell(0), Cell{std::string("B")});
  }
  // Closes all readers before the last count, which must then include the row written while they
  // were open.
  open.clear();
  EXPECT_EQ(count(*db_, "CONFIG.dbo.NEWQZT_PN_TYPE"), 3);
}

TEST_F(SqliteBackend, ConcurrentWritersAndReadersAllSucceed) {
  // Eight threads make 40 writes each and read after every write, so writers compete for the file
  // lock and must wait their turn rather than fail.
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::atomic<int> failures{0};
  // One slot for each thread, made before the threads start. No two threads write the same slot,
  // so no lock is needed.
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop changes it while the threads run. Everything
    // else is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // A fresh result counts as success, so the step fails only if something below stores an
        // error in it.
        base::Result<void> step;
        if (i % 4 == 3) {
          // Every fourth write inside a transaction of two statements.
          auto tx = db_->begin();
          if (!tx) {
            step = std::unexpected(tx.error());
          } else {
            // Both statements go through the transaction and therefore run on its one connection.
            auto a = (*tx)->exec(
                "INSERT INTO CONFIG.dbo.NEWQZT_PROMOTION_NEWS (PN_NAME, PN_DATE, PN_STATUS) VALUES "
                "(@p1, @p2, 'P')",
                {std::string("t") + std::to_string(t), std::string("2025-03-07")});
            // last_insert_rowid() belongs to the connection. It finds the row just inserted only
            // because the insert ran on the same connection, and inserts by other threads cannot
            // change it.
            auto b = (*tx)->exec(
                "UPDATE CONFIG.dbo.NEWQZT_PROMOTION_NEWS SET PN_STATUSCLOSE = 'O' WHERE PN_ID = "
                "last_insert_rowid()");
            // After a failed statement the commit is skipped, and the transaction is rolled back
            // when it goes out of scope.
            if (!a)
              step = std::unexpected(a.error());
            else if (!b)
              step = std::unexpected(b.error());
            else
              step = (*tx)->commit();
          }
        } else {
          auto w = db_->exec(
              "INSERT INTO CONFIG.dbo.NEWQZT_PROMOTION_NEWS (PN_NAME, PN_TIME, PN_STATUS) VALUES "
              "(@p1, @p2, 'P')",
              {std::string("t") + std::to_string(t), std::string("9:00")});
          if (!w) step = std::unexpected(w.error());
        }
        // Each thread counts only the rows with its own name. After round i there must be i + 1 of
        // them, so a thread must see its own committed write at once, whichever connection serves
        // the read.
        auto r = all(db_->query("SELECT count(*) FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS WHERE PN_NAME = @p1",
                                {std::string("t") + std::to_string(t)}));
        if (!r)
          step = std::unexpected(r.error());
        else if (std::get<std::int64_t>(r->at(0).at(0)) != i + 1)
          step = base::fail("lost a row");
        if (!step) {
          ++failures;
          errors[static_cast<std::size_t>(t)] = step.error().message;
        }
      }
    });
  }
  // The counts below are meaningful only after every thread has finished, and the shared locals
  // must not end before that.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << errors[0] << errors[1];
  // 8 threads with 40 rows each make 320, whether a row was written alone or in a transaction.
  EXPECT_EQ(count(*db_, "CONFIG.dbo.NEWQZT_PROMOTION_NEWS"), kThreads * kEach);
  // Of the rounds 0 to 39 every fourth, 3, 7 and so on to 39, uses a transaction. That makes 10
  // for each thread and 80 rows marked 'O'.
  EXPECT_EQ(count(*db_, "CONFIG.dbo.NEWQZT_PROMOTION_NEWS WHERE PN_STATUSCLOSE = 'O'"), kThreads * (kEach / 4));
}

// --- the pool ---------------------------------------------------------------

// Descriptors of this process open on `file` (each connection holds its own).
int descriptorsOn(const fs::path& file) {
  // On Linux each entry in /proc/self/fd is a link to the opened path. The whole path is compared,
  // so journal files beside the database do not count.
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    // Other threads may close a descriptor between the listing and this read. The error code turns
    // that into a skipped entry instead of an exception.
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target == file) ++n;
  }
  return n;
}

TEST(SqlitePool, ConnectionsSettingIsANumberFromOne) {
  TempDir tmp;
  // Refused are zero, negative numbers, words, digits with something behind them, an empty value
  // and a number that is too large. The string itself parses in each case; openSqlite checks the
  // number.
  for (const char* bad : {"0", "-1", "two", "3x", "", "100000"}) {
    auto s = parseConnectionString("driver=sqlite;dir=" + tmp.path().string() + ";connections=" + bad);
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(openSqlite(*s).has_value()) << bad;
  }
  // Blanks around the number are dropped, so this is a plain 3.
  auto s = parseConnectionString("driver=sqlite;dir=" + tmp.path().string() + ";connections= 3 ");
  ASSERT_TRUE(s.has_value());
  auto db = openSqlite(*s);
  ASSERT_TRUE(db.has_value()) << db.error().message;
  EXPECT_TRUE((*db)->ping().has_value());
}

TEST(SqlitePool, ARequestWaitsForABusyConnectionBeyondTheLimit) {
  TempDir tmp;
  auto opened = openSqliteDir(tmp.path(), 2);
  ASSERT_TRUE(opened.has_value());
  Database& db = **opened;
  // This insert also makes the files and leaves its connection idle, so the first holder can take
  // it over.
  ASSERT_TRUE(db.exec("INSERT INTO CONFIG.dbo.NEWQZT_PN_TYPE VALUES ('A', 'a'), ('B', 'b')").has_value());

  // Two threads each hold a result set open (and with it a connection) until told.
  std::promise<void> letGo;
  // Both holders wait for the same signal, which needs a shared future; a plain one can be waited
  // on through a single owner only.
  std::shared_future<void> letGoSignal = letGo.get_future().share();
  std::vector<std::thread> holders;
  // One promise for each holder, so the test knows when both connections are really taken.
  std::vector<std::promise<void>> holding(2);
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&, i] {
      auto rows = db.query("SELECT PNT_TYPE FROM CONFIG.dbo.NEWQZT_PN_TYPE ORDER BY PNT_TYPE");
      EXPECT_TRUE(rows.has_value());
      if (rows) {
        EXPECT_TRUE((*rows)->next().value_or(false));
      }
      // Stands outside the condition, so that a failed query is reported but does not leave the
      // main thread waiting for ever.
      holding[static_cast<std::size_t>(i)].set_value();
      // The result set stays alive during the wait, half read, and that is what keeps the
      // connection busy.
      letGoSignal.wait();
    });
  }
  for (auto& h : holding) h.get_future().wait();
  // The queries touch CONFIG only, yet each connection holds its own descriptor on the ZARVODB
  // file too, so the descriptors there give the number of connections.
  EXPECT_EQ(descriptorsOn(tmp.path() / "ZARVODB.sqlite"), 2);

  // A third request finds both connections busy and waits.
  std::atomic<bool> done{false};
  // The request needs a thread of its own: the main thread has to stay free to look at it while it
  // waits and to let the holders go.
  std::thread third([&] {
    auto rows = all(db.query("SELECT count(*) FROM CONFIG.dbo.NEWQZT_PN_TYPE"));
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      EXPECT_EQ(rows->at(0).at(0), Cell{std::int64_t{2}});
    }
    done = true;
  });
  // Gives the third request time to reach the pool. On a slow machine the check could pass too
  // early, but it would not fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  // The waiting request did not open a third connection in the meantime.
  EXPECT_EQ(descriptorsOn(tmp.path() / "ZARVODB.sqlite"), 2);

  // The signal must come before the joins: the holders end only after it, and the third thread
  // only after one of them gives its connection back.
  letGo.set_value();
  for (auto& h : holders) h.join();
  third.join();
  EXPECT_TRUE(done.load());
  // Both connections stay open for the next requests, no more.
  EXPECT_EQ(descriptorsOn(tmp.path() / "ZARVODB.sqlite"), 2);
}

TEST(SqlitePool, ABurstOpensNoMoreThanTheLimitAndReusesThem) {
  TempDir tmp;
  constexpr std::size_t kLimit = 4;
  auto opened = openSqliteDir(tmp.path(), kLimit);
  ASSERT_TRUE(opened.has_value());
  Database& db = **opened;
  ASSERT_TRUE(db.exec("INSERT INTO ZARVODB.dbo.PROV (PR_CODE, PR_NAME) VALUES ('40', 'ขอนแก่น')").has_value());
  std::atomic<int> failures{0};
  // The highest number of connections that any thread has seen.
  std::atomic<int> peak{0};
  std::vector<std::thread> burst;
  // 64 threads run 5 queries each, so 320 requests share 4 connections.
  for (int t = 0; t < 64; ++t) {
    burst.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto rows = all(db.query("SELECT PR_NAME FROM ZARVODB.dbo.PROV WHERE PR_CODE = @p1", {std::string("40")}));
        if (!rows || rows->size() != 1 || rows->at(0).at(0) != Cell{std::string("ขอนแก่น")}) ++failures;
        // Each thread samples while others are still busy, so the limit is checked during the
        // burst and not just after it.
        int open = descriptorsOn(tmp.path() / "ZARVODB.sqlite");
        int seen = peak.load();
        // Raises the peak without a lock. If another thread changed it first, the exchange fails
        // and loads the new value into seen, and the loop ends once that value is at least as high
        // as this sample.
        while (open > seen && !peak.compare_exchange_weak(seen, open)) {
        }
      }
    });
  }
  for (auto& th : burst) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(peak.load(), static_cast<int>(kLimit));
  EXPECT_LE(descriptorsOn(tmp.path() / "ZARVODB.sqlite"), static_cast<int>(kLimit));
  // At least one connection must stay open after the burst, ready for the next request.
  EXPECT_GE(descriptorsOn(tmp.path() / "ZARVODB.sqlite"), 1);
}

TEST(SqlitePool, AThreadHoldingAConnectionIsNeverMadeToWait) {
  // With one connection, a query run while the same thread's transaction is open gets
  // a connection of its own instead of waiting for itself.
  TempDir tmp;
  auto opened = openSqliteDir(tmp.path(), 1);
  ASSERT_TRUE(opened.has_value());
  Database& db = **opened;
  auto tx = db.begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE((*tx)->exec("INSERT INTO CONFIG.dbo.NEWQZT_PN_TYPE VALUES ('A', 'a')").has_value());
  // The transaction above holds the only connection and can end only in this thread. If this query
  // waited for it, the test would hang here.
  auto outside = all(db.query("SELECT count(*) FROM CONFIG.dbo.NEWQZT_PN_TYPE"));
  ASSERT_TRUE(outside.has_value()) << outside.error().message;
  EXPECT_EQ(outside->at(0).at(0), Cell{std::int64_t{0}});  // not committed yet
  ASSERT_TRUE((*tx)->commit().has_value());
  // The arrow reaches the pointer inside the result, so this destroys the ended transaction and
  // gives its connection back before the last count.
  tx->reset();
  EXPECT_EQ(count(db, "CONFIG.dbo.NEWQZT_PN_TYPE"), 1);
  // (The extra connection is closed when given back; SQLite may keep its descriptor
  // for the next connection while another one holds a lock on the file, so descriptors
  // are not counted here.)
}

TEST_F(SqliteBackend, KeptStatementsTakeNewParametersEachTime) {
  exec("INSERT INTO CONFIG.dbo.NEWQZT_PN_TYPE VALUES ('A', 'a'), ('B', 'b'), ('C', 'c')");
  // The text is the same in each round, so a statement that was kept prepared can be used again.
  // Values or rows left from the round before would show up as a wrong name.
  const std::string_view q = "SELECT PNT_TYPENAME FROM CONFIG.dbo.NEWQZT_PN_TYPE WHERE PNT_TYPE = @p1";
  // 'Z' matches no row and is marked by an empty name. It stands before 'C' to show that a run
  // without rows does not spoil the next one.
  for (auto [code, name] : {std::pair{"B", "b"}, std::pair{"A", "a"}, std::pair{"Z", ""}, std::pair{"C", "c"}}) {
    auto rows = all(db_->query(q, {std::string(code)}));
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    if (std::string_view(name).empty()) {
      EXPECT_TRUE(rows->empty()) << code;
    } else {
      ASSERT_EQ(rows->size(), 1u) << code;
      EXPECT_EQ(rows->at(0).at(0), Cell{std::string(name)});
    }
  }
  // A wrong number of values still fails on a kept statement, and leaves it usable.
  EXPECT_FALSE(db_->query(q, {}).has_value());
  // The call with no value was refused. It must neither run with the value bound before nor keep
  // this correct call from working.
  auto again = all(db_->query(q, {std::string("A")}));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), 1u);
}

TEST_F(SqliteBackend, TheSameTextReadTwiceAtOnceOnOneConnection) {
  exec("INSERT INTO CONFIG.dbo.NEWQZT_PN_TYPE VALUES ('A', 'a'), ('B', 'b')");
  // The transaction ties both queries to one connection; through db_ each open result set would
  // get its own and the case would not arise.
  auto tx = db_->begin();
  ASSERT_TRUE(tx.has_value());
  const std::string_view q = "SELECT PNT_TYPE FROM CONFIG.dbo.NEWQZT_PN_TYPE WHERE PNT_TYPE >= @p1 ORDER BY PNT_TYPE";
  auto first = (*tx)->query(q, {std::string("A")});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE((*first)->next().value_or(false));
  // The first result set is still in use with the same text. Running its prepared statement again
  // would reset it and change its value to 'B', so the second query needs a statement of its own.
  auto second = (*tx)->query(q, {std::string("B")});
  ASSERT_TRUE(second.has_value()) << second.error().message;
  ASSERT_TRUE((*second)->next().value_or(false));
  EXPECT_EQ((*first)->cell(0), Cell{std::string("A")});
  EXPECT_EQ((*second)->cell(0), Cell{std::string("B")});
  // The first reader goes on from A to B, the place it would reach had the second query not been
  // run.
  ASSERT_TRUE((*first)->next().value_or(false));
  EXPECT_EQ((*first)->cell(0), Cell{std::string("B")});
  // An error counts as true here and fails the check, so only a proper end of the rows passes.
  EXPECT_FALSE((*second)->next().value_or(true));
  EXPECT_FALSE((*first)->next().value_or(true));
}

}  // namespace
}  // namespace zarvo::db
