// The embedded pool's data stamp: the same while nothing was committed, moved by every
// commit, whether made through the pool or by another program opening the files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite_backend.hpp"
#include "temp_dir.hpp"

namespace zarvo::db {
namespace {

using testing::TempDir;

class DataStamp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = openSqliteDir(tmp_.path(), 4);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    db_ = std::move(*opened);
    ASSERT_TRUE(db_->ping().has_value());
  }

  std::uint64_t stamp() {
    auto s = db_->dataStamp();
    EXPECT_TRUE(s.has_value());
    return s.value_or(0);
  }

  // A commit by another program: its own connection on the file, as the ERP writes stock.
  void writeElsewhere(const std::string& file, const std::string& sql) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((tmp_.path() / file).c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(other);
  }

  // Stamps taken on three connections of the pool: each result set left open holds its
  // connection, so the next stamp is taken on another one.
  std::vector<std::uint64_t> stampsOnThreeConnections() {
    std::vector<std::unique_ptr<Rows>> held;
    std::vector<std::uint64_t> stamps;
    for (int i = 0; i < 3; ++i) {
      stamps.push_back(stamp());
      auto rows = db_->query("SELECT 1 UNION ALL SELECT 2");
      EXPECT_TRUE(rows.has_value());
      if (rows && (*rows)->next().value_or(false)) held.push_back(std::move(*rows));
    }
    EXPECT_EQ(db_->poolStats().inUse, 3u);
    return stamps;
  }

  TempDir tmp_;
  std::unique_ptr<Database> db_;
};

TEST_F(DataStamp, StaysWhileOnlyReading) {
  const auto first = stamp();
  for (int i = 0; i < 5; ++i) {
    auto rows = db_->query("SELECT count(*) FROM ZARVODB.dbo.report_temp_stock");
    ASSERT_TRUE(rows.has_value());
    while ((*rows)->next().value_or(false)) {
    }
    EXPECT_EQ(stamp(), first);
  }
}

TEST_F(DataStamp, MovesWithEveryWriteOfThisProcess) {
  auto s0 = stamp();
  ASSERT_TRUE(db_->exec("INSERT INTO ZARVODB.dbo.report_temp_stock (BRAND_NO, PRODUCT_TECHNAME, cnt1, PTYPE_NO) "
                        "VALUES ('HON', 'A', 1, 'N')")
                  .has_value());
  auto s1 = stamp();
  EXPECT_NE(s1, s0);
  auto t = db_->begin();
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE((*t)->exec("UPDATE ZARVODB.dbo.report_temp_stock SET cnt1 = 2").has_value());
  auto inside = stamp();  // read on another connection while the transaction is open
  ASSERT_TRUE((*t)->commit().has_value());
  auto s2 = stamp();
  EXPECT_NE(s2, s1);
  EXPECT_NE(s2, inside) << "a read made before the commit must not count as current after it";
  EXPECT_EQ(stamp(), s2);
}

TEST_F(DataStamp, MovesWithACommitOfAnotherProgramToEitherFile) {
  for (const char* file : {"ZARVODB.sqlite", "CONFIG.sqlite"}) {
    SCOPED_TRACE(file);
    const auto before = stamp();
    EXPECT_EQ(stamp(), before);
    writeElsewhere(file, std::string(file) == "ZARVODB.sqlite"
                             ? "INSERT INTO report_temp_stock (BRAND_NO, PRODUCT_TECHNAME, cnt1, PTYPE_NO) "
                               "VALUES ('HON', 'B', 4, 'N')"
                             : "CREATE TABLE elsewhere (x)");
    // Whichever connection of the pool takes the next look sees it.
    for (auto s : stampsOnThreeConnections()) EXPECT_NE(s, before);
  }
}

TEST(DataStampPools, TwoPoolsNeverShareAStamp) {
  TempDir a, b;
  auto one = openSqliteDir(a.path(), 2);
  auto two = openSqliteDir(b.path(), 2);
  ASSERT_TRUE(one.has_value() && two.has_value());
  EXPECT_NE((*one)->dataStamp(), (*two)->dataStamp());
}

}  // namespace
}  // namespace zarvo::db
