// The demo data of sql/demo loads with the sqlite3 command-line shell into freshly
// created databases, and the program's own statements read it in their column kinds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "db/kinds.hpp"
#include "db/sqlite_backend.hpp"
#include "temp_dir.hpp"

namespace zarvo::db {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const fs::path kSource = ZARVO_SOURCE_DIR;

// Runs `sqlite3 -bail DB < SCRIPT`; true when the shell reports no error.
::testing::AssertionResult runShell(const fs::path& db, const fs::path& script) {
  // -bail stops the shell at the first failing statement, so one bad line in a script shows up in
  // the exit status. The quotes keep blanks in a path together, and 2>&1 puts the shell's error
  // text into the test output.
  std::string cmd = "sqlite3 -bail '" + db.string() + "' < '" + script.string() + "' 2>&1";
  int status = std::system(cmd.c_str());
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << cmd << " exited with status " << status;
}

// Returns void because the ASSERT macros leave the function with a plain return. A failure
// therefore ends this helper, not the test that called it.
void loadSchemaWithShell(const fs::path& dir) {
  ASSERT_TRUE(runShell(dir / "CONFIG.sqlite", kSource / "sql/sqlite/config_schema.sql"));
  ASSERT_TRUE(runShell(dir / "ZARVODB.sqlite", kSource / "sql/sqlite/zarvodb_schema.sql"));
}

// Inserts into tables that must exist already, made either by loadSchemaWithShell or by opening
// the directory with openSqliteDir.
void loadDemoWithShell(const fs::path& dir) {
  ASSERT_TRUE(runShell(dir / "CONFIG.sqlite", kSource / "sql/demo/config_data.sql"));
  ASSERT_TRUE(runShell(dir / "ZARVODB.sqlite", kSource / "sql/demo/zarvodb_data.sql"));
}

// Runs a query and collects its rows. A failure is recorded as a non-fatal test failure and the
// rows read so far are returned, so callers that use at(0).at(0) get an exception rather than a
// stray read when nothing came back.
std::vector<std::vector<Cell>> all(Database& db, std::string_view sql, const Params& params = {}) {
  std::vector<std::vector<Cell>> out;
  auto rows = db.query(sql, params);
  EXPECT_TRUE(rows.has_value()) << sql << ": " << rows.error().message;
  if (!rows) return out;
  while (true) {
    // next() has three outcomes: an error, false after the last row, and true when a row is ready
    // for cell().
    auto more = (*rows)->next();
    EXPECT_TRUE(more.has_value()) << more.error().message;
    if (!more || !*more) break;
    std::vector<Cell> row;
    for (int i = 0; i < (*rows)->columnCount(); ++i) row.push_back((*rows)->cell(i));
    out.push_back(std::move(row));
  }
  return out;
}

// Fourteen codes, the number CatalogueRowsReadInTheirKinds expects among the result's brands. A
// code added here must have priced products in the demo data and a new count there.
constexpr const char* kCatalogueBrands =
    "('BAJ', 'CYC', 'GPX', 'HON', 'KTM', 'KWS', 'MTP', 'RYE', 'RYU', 'SCO', 'STL', 'SZK', 'VSP', 'YMH')";

// Builds the catalogue statement with the brand list spliced in three times: in the brand
// subquery, in the family subquery and in the outer WHERE. Stock is summed per brand and model in
// subquery d before the join. As the joins are outer ones, a product without stock stays in the
// result with NULL in the first two columns.
std::string catalogueQuery() {
  std::string b = kCatalogueBrands;
  // The test reads these columns by position: 1 is the stock count, 2 the summed PRODUCT_NUM, 3
  // the brand code and 10 the price. Changing the order here means changing the indexes there.
  return "SELECT d.PRODUCT_TECHNAME, d.cnt1, SUM(a.PRODUCT_NUM) AS PRODUCT_NUM, a.BRAND_NO, b.BRAND_NAME, "
         "a.SERIE_NO, a.FML_NO, c.FML_NAME, a.PRODUCT_TECHNAME, a.PRODUCT_NAME1, a.STD_SALEPRICE "
         "FROM ZARVODB.dbo.PRODUCT_PRODUCTDATA a "
         "LEFT OUTER JOIN (SELECT BRAND_NO, BRAND_NAME FROM ZARVODB.dbo.product_basebrand WHERE SERIE_NO = '002' "
         "AND BRAND_NO IN " +
         b +
         ") b ON a.BRAND_NO = b.BRAND_NO "
         "LEFT OUTER JOIN (SELECT SERIE_NO, BRAND_NO, FML_NO, FML_NAME FROM ZARVODB.dbo.PRODUCT_FAMILY WHERE "
         "SERIE_NO = '002' AND BRAND_NO IN " +
         b +
         ") c ON a.FML_NO = c.FML_NO AND a.BRAND_NO = c.BRAND_NO "
         "LEFT OUTER JOIN (SELECT BRAND_NO, PRODUCT_TECHNAME, sum(cnt1) as cnt1 FROM ZARVODB.dbo.report_temp_stock "
         "WHERE BRAND_NO IS NOT NULL AND PTYPE_NO LIKE 'N' GROUP BY BRAND_NO, PRODUCT_TECHNAME) d "
         "ON a.BRAND_NO = d.BRAND_NO AND a.PRODUCT_TECHNAME = d.PRODUCT_TECHNAME "
         "WHERE a.SERIE_NO = '002' AND a.BRAND_NO IN " +
         b +
         " AND a.STD_SALEPRICE NOT IN ('0') "
         "AND a.PRODUCT_TECHNAME <> '' AND a.FML_NO <> '' "
         "GROUP BY d.PRODUCT_TECHNAME, d.cnt1, a.BRAND_NO, b.BRAND_NAME, a.SERIE_NO, a.FML_NO, c.FML_NAME, "
         "a.PRODUCT_TECHNAME, a.PRODUCT_NAME1, a.STD_SALEPRICE ORDER BY a.BRAND_NO, b.BRAND_NAME";
}

// Loaded once for the read-only tests below.
class DemoData : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. If an ASSERT here fails, db_ stays null and
  // SetUp then fails each test instead of letting it dereference the pointer.
  static void SetUpTestSuite() {
    tmp_ = new TempDir;
    ASSERT_EQ(std::system("sqlite3 -version > /dev/null 2>&1"), 0)
        << "the sqlite3 shell is missing (Debian package sqlite3, scripts/setup.sh installs it)";
    loadSchemaWithShell(tmp_->path());
    loadDemoWithShell(tmp_->path());
    auto opened = openSqliteDir(tmp_->path());
    ASSERT_TRUE(opened.has_value());
    // release() gives up ownership to the raw static pointer, which TearDownTestSuite deletes.
    db_ = opened->release();
  }
  static void TearDownTestSuite() {
    // The database goes before the temporary directory, so its files are closed by the time they
    // are removed. After a failed setup the pointers may be null, and deleting null does nothing.
    delete db_;
    db_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes the framework skip the test body.
    ASSERT_NE(db_, nullptr);
    auto ping = db_->ping();
    ASSERT_TRUE(ping.has_value()) << ping.error().message;
  }
  static inline TempDir* tmp_ = nullptr;
  static inline Database* db_ = nullptr;
};

TEST(DemoDataLoad, IntoDatabasesTheServerCreated) {
  TempDir tmp;
  {
    // Opening an empty directory is what creates the databases and their tables here; no schema
    // script is run by the shell. The scope closes this handle before the shell writes to the same
    // files.
    auto db = openSqliteDir(tmp.path());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->ping().has_value());
  }
  loadDemoWithShell(tmp.path());
  auto db = openSqliteDir(tmp.path());
  ASSERT_TRUE(db.has_value());
  // COUNT(*) arrives as a 64-bit integer cell, so the expected value has to be built from
  // std::int64_t; a plain int would not name the same cell type.
  EXPECT_EQ(all(**db, "SELECT count(*) FROM ZARVODB.dbo.PROV").at(0).at(0), Cell{std::int64_t{17}});
  EXPECT_EQ(all(**db, "SELECT count(*) FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS").at(0).at(0), Cell{std::int64_t{17}});
}

TEST_F(DemoData, TheElevenProvincesOfTheBranchDirectory) {
  auto rows = all(*db_,
                  "SELECT PR_CODE, PR_NAME FROM ZARVODB.dbo.PROV WHERE PR_CODE IN ('13', '30', '31', '32', '36', "
                  "'39', '40', '41', '42', '44', '46') ORDER BY PR_NAME");
  std::map<std::string, std::string> got;
  // Collecting into a map keyed by code makes the comparison independent of the ORDER BY on the
  // Thai names.
  for (const auto& r : rows) got[*readRequiredText(r[0])] = *readRequiredText(r[1]);
  const std::map<std::string, std::string> want = {
      {"13", "ปทุมธานี"}, {"30", "นครราชสีมา"}, {"31", "บุรีรัมย์"},  {"32", "สุรินทร์"},
      {"36", "ชัยภูมิ"},   {"39", "หนองบัวลำภู"}, {"40", "ขอนแก่น"}, {"41", "อุดรธานี"},
      {"42", "เลย"},    {"44", "มหาสารคาม"}, {"46", "กาฬสินธุ์"},
  };
  EXPECT_EQ(got, want);
  // Other provinces exist but are not among them.
  EXPECT_GT(std::get<std::int64_t>(all(*db_, "SELECT count(*) FROM ZARVODB.dbo.PROV").at(0).at(0)), 11);
}

TEST_F(DemoData, EveryListedProvinceHasBranchesAndIncompleteOnesAreLeftOut) {
  for (const char* code : {"13", "30", "31", "32", "36", "39", "40", "41", "42", "44", "46"}) {
    SCOPED_TRACE(code);
    auto rows = all(*db_,
                    "SELECT PR_CODE, BR_NAME, ADDRESS, MOBILE, gps_n, gps_e FROM ZARVODB.dbo.BRANCH WHERE PR_CODE = "
                    "@p1 AND MOBILE IS NOT NULL AND gps_n IS NOT NULL AND gps_e IS NOT NULL AND ADDRESS IS NOT NULL",
                    {std::string(code)});
    int readable = 0;
    for (const auto& r : rows) {
      bool ok = true;
      // The WHERE clause filters NULL from four columns but not from BR_NAME, so a nameless branch
      // still arrives. readRequiredText refuses the null cell, and the row is skipped as
      // incomplete.
      for (const auto& c : r) ok = ok && readRequiredText(c).has_value();
      if (!ok) continue;
      ++readable;
      // Coordinates are read as text and then parsed; std::stod throws if the text does not start
      // with a number. The bounds below form a box around the listed provinces, which also catches
      // swapped latitude and longitude.
      double lat = std::stod(*readText(r[4])), lon = std::stod(*readText(r[5]));
      EXPECT_TRUE(lat > 13.5 && lat < 18.5 && lon > 100.3 && lon < 104.0) << *readText(r[1]);
    }
    // Counts complete rows only, so a province whose branches all lack a name would fail even
    // though the query returned rows.
    EXPECT_GE(readable, 2);
  }
  // Branches lacking a telephone, an address, a coordinate or a name exist in the data.
  auto incomplete = all(*db_,
                        "SELECT count(*) FROM ZARVODB.dbo.BRANCH WHERE MOBILE IS NULL OR ADDRESS IS NULL OR gps_n IS "
                        "NULL OR gps_e IS NULL OR BR_NAME IS NULL");
  EXPECT_GE(std::get<std::int64_t>(incomplete.at(0).at(0)), 4);
}

TEST_F(DemoData, DemoLoginByUserNameOrBarcode) {
  const std::string sql =
      "SELECT EMP_ID, US_NAME, BARCODE, US_PASSWD, TNAME, FNAME, LNAME, NICK FROM ZARVODB.dbo.EMPLOYEE WHERE "
      "EM_STATUS = 'NM' AND (US_NAME = @p1 OR BARCODE = @p2) AND US_PASSWD = @p3";
  // The same input goes to both @p1 and @p2, as a login form has one field for either. "DEMO"
  // shows that the user name is matched without case, and the digits match through BARCODE.
  for (const char* user : {"demo", "DEMO", "2000000001"}) {
    auto rows = all(*db_, sql, {std::string(user), std::string(user), std::string("demo1234")});
    // Exactly one row: an input that matched one employee's name and another's barcode would be
    // ambiguous.
    ASSERT_EQ(rows.size(), 1u) << user;
    for (const auto& c : rows[0]) EXPECT_TRUE(readRequiredText(c).has_value()) << user;
  }
  EXPECT_TRUE(all(*db_, sql, {std::string("demo"), std::string("demo"), std::string("wrong")}).empty());
  // A resigned employee cannot log in with the right password.
  EXPECT_TRUE(all(*db_, sql, {std::string("malee"), std::string("malee"), std::string("malee123")}).empty());
}

TEST_F(DemoData, CatalogueRowsReadInTheirKinds) {
  auto rows = all(*db_, catalogueQuery());
  ASSERT_GE(rows.size(), 50u);
  std::set<std::string> brands;
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 11u);
    // A NULL count passes here because readInt32 reads null as 0. The sum must arrive as an
    // integer cell, since readInt32 refuses doubles and decimals even when they are whole.
    auto count = readInt32(r[1]);
    auto sum = readInt32(r[2]);
    auto price = readNumber(r[10]);
    ASSERT_TRUE(count.has_value()) << count.error().message;
    ASSERT_TRUE(sum.has_value()) << sum.error().message;
    ASSERT_TRUE(price.has_value()) << price.error().message;
    EXPECT_GT(*price, 0.0);
    // These columns may be NULL through the outer joins; readText turns null into empty text
    // rather than failing.
    for (int i : {0, 3, 4, 5, 6, 7, 8, 9}) EXPECT_TRUE(readText(r[i]).has_value());
    brands.insert(*readText(r[3]));
  }
  EXPECT_EQ(brands.size(), 14u);
  // Models without stock rows count 0.
  bool someWithoutStock = false;
  // Looks at the raw cell, because after readInt32 a missing stock row and a count of 0 look the
  // same.
  for (const auto& r : rows) someWithoutStock = someWithoutStock || std::holds_alternative<std::monostate>(r[1]);
  EXPECT_TRUE(someWithoutStock);
}

TEST_F(DemoData, BrandListLeavesOutTheExcludedCodes) {
  auto rows = all(*db_,
                  "SELECT BRAND_NO, BRAND_NAME FROM ZARVODB.dbo.product_basebrand WHERE serie_no = '002' AND BRAND_NO "
                  "NOT IN ('AIM', 'AJ', 'EMB', 'JUM', 'LIO', 'MOD', 'SAG', 'SUR', 'TAD', 'TNT', 'TRM', 'TYT', 'YAD', "
                  "'PP', 'ELT', 'VCA', 'ATV', 'SR', 'SUN', 'BST', 'ZIP', 'BAC', 'BEN', 'CGV', 'DIP', 'HAR', 'JRD', "
                  "'KWY', 'LIF', 'NKT', 'ZON', 'SBI', 'SYM', 'TGR') ORDER BY BRAND_NAME");
  std::set<std::string> codes;
  for (const auto& r : rows) codes.insert(*readText(r[0]));
  // Using a set means a brand listed twice would count once.
  EXPECT_EQ(codes.size(), 15u);  // the fourteen and one that is neither
  EXPECT_TRUE(codes.contains("TRI"));
  EXPECT_FALSE(codes.contains("SYM"));
}

TEST_F(DemoData, ContentListsReadInTheirKinds) {
  auto promotions = all(*db_,
                        "SELECT T1.PN_ID, T1.PN_NAME, T1.PN_IMG_1, T1.PN_DATE, T1.PN_TIME, T1.PN_STATUS, "
                        "T1.PN_STATUSCLOSE, T1.US_NAME, T2.FNAME FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS AS T1 LEFT JOIN "
                        "ZARVODB.dbo.EMPLOYEE AS T2 ON T1.US_NAME = T2.US_NAME WHERE T1.PN_STATUS IN ('P') ORDER BY "
                        "T1.PN_ID DESC");
  ASSERT_GE(promotions.size(), 6u);
  std::set<std::string> closeCodes;
  int withoutCreator = 0;
  for (const auto& r : promotions) {
    EXPECT_TRUE(readInt32(r[0]).has_value());
    EXPECT_TRUE(readDateTime(r[3]).has_value());
    EXPECT_TRUE(readDateTime(r[4]).has_value());
    closeCodes.insert(*readText(r[6]));
    // Column 8 is FNAME from the joined EMPLOYEE row; it is NULL when no employee has the
    // promotion's US_NAME, and the promotion must still be listed.
    if (std::holds_alternative<std::monostate>(r[8])) ++withoutCreator;
  }
  EXPECT_EQ(closeCodes, (std::set<std::string>{"O", "C"}));
  EXPECT_GE(withoutCreator, 1);

  auto news = all(*db_,
                  "SELECT T1.PN_ID, T1.PN_DATE, T1.PN_TIME, T1.PN_STATUS, T1.PN_STATUSCLOSE, T3.PNS_STATUSNAME, "
                  "T4.PNT_TYPENAME FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS T1 LEFT JOIN ZARVODB.dbo.EMPLOYEE T2 ON "
                  "T1.US_NAME = T2.US_NAME LEFT JOIN CONFIG.dbo.NEWQZT_PN_STATUS T3 ON T1.PN_STATUS = T3.PNS_STATUS "
                  "LEFT JOIN CONFIG.dbo.NEWQZT_PN_TYPE T4 ON T1.PN_TYPE = T4.PNT_TYPE WHERE T1.PN_STATUS IN "
                  "('PN','S','ON') ORDER BY T1.PN_ID DESC");
  std::set<std::string> statusAndClose;
  int withoutTypeName = 0;
  for (const auto& r : news) {
    EXPECT_TRUE(readInt32(r[0]).has_value());
    EXPECT_TRUE(readDateTime(r[1]).has_value());
    EXPECT_TRUE(readDateTime(r[2]).has_value());
    // readText gives "" for null, so this fails both for an empty status name and for a status
    // code without a row in NEWQZT_PN_STATUS.
    EXPECT_FALSE(readText(r[5])->empty());
    statusAndClose.insert(*readText(r[3]) + "/" + *readText(r[4]));
    if (std::holds_alternative<std::monostate>(r[6])) ++withoutTypeName;
  }
  // Three statuses times two close codes: the demo data must hold all six pairs, and no further
  // close code.
  EXPECT_EQ(statusAndClose, (std::set<std::string>{"PN/O", "PN/C", "S/O", "S/C", "ON/O", "ON/C"}));
  // Exactly one item has a type code without a name, which keeps the outer join to NEWQZT_PN_TYPE
  // exercised.
  EXPECT_EQ(withoutTypeName, 1);
}

}  // namespace
}  // namespace zarvo::db
