// The content endpoints against the embedded database: rows as the database holds them.
#include <gtest/gtest.h>

#include "content/news.hpp"
#include "content/promotions.hpp"
#include "content_test_util.hpp"
#include "db/database.hpp"
#include "db/kinds.hpp"

namespace zarvo::content {
namespace {

namespace fs = std::filesystem;
using test::multipartRequest;
using test::TestRequest;

// Gives each test a fresh database in its own temporary folder, plus helpers that write and read
// rows directly, so that a handler's effect is checked apart from its reply.
class SqliteContentTest : public ::testing::Test {
 protected:
  // Declaration order matters: cwd is built from tmp.path, and destruction runs backwards, so the
  // database goes first and the folder last.
  test::TempDir tmp;
  test::WorkingDir cwd{tmp.path};
  std::unique_ptr<db::Database> db;

  void SetUp() override {
    auto opened = db::open("driver=sqlite;dir=" + (tmp.path / "db").string());
    ASSERT_TRUE(opened) << opened.error().message;
    db = std::move(*opened);
    // The folder is made before the ping. create_directories accepts one that already exists.
    fs::create_directories(tmp.path / "db");
    ASSERT_TRUE(db->ping());
  }

  // A failed ASSERT returns from this helper alone, so the calling test is marked as failed but
  // carries on.
  void exec(std::string_view sql, const db::Params& params = {}) {
    auto r = db->exec(sql, params);
    ASSERT_TRUE(r) << r.error().message;
  }

  // Column values of the content rows, by id.
  std::vector<std::vector<std::string>> rows(std::string_view columns) {
    // The column list goes into the SQL as it stands, and a row's texts keep its order. A cell
    // without a readable text becomes "?", which sets it apart from an empty one.
    std::vector<std::vector<std::string>> out;
    auto q = db->query("SELECT " + std::string(columns) + " FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS ORDER BY PN_ID");
    EXPECT_TRUE(q) << q.error().message;
    // ASSERT cannot be used here, since it returns without a value; EXPECT records the failure and
    // this line leaves.
    if (!q) return out;
    while (true) {
      auto more = (*q)->next();
      EXPECT_TRUE(more);
      if (!more || !*more) break;
      std::vector<std::string> row;
      for (int i = 0; i < (*q)->columnCount(); ++i) row.push_back(db::readText((*q)->cell(i)).value_or("?"));
      out.push_back(std::move(row));
    }
    return out;
  }

  // Inserts a row with status P and close status O. The id comes from MAX(PN_ID), which is the new
  // row as long as ids grow and nothing else inserts in between.
  std::int64_t addRow(std::string name) {
    exec("INSERT INTO CONFIG.dbo.NEWQZT_PROMOTION_NEWS (PN_NAME, PN_STATUS, PN_STATUSCLOSE) VALUES (@p1, 'P', 'O')",
         {std::move(name)});
    auto q = db->query("SELECT MAX(PN_ID) FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS");
    EXPECT_TRUE(q && (*q)->next().value_or(false));
    return std::get<std::int64_t>((*q)->cell(0));
  }
};

TEST_F(SqliteContentTest, PromotionSaveInsertsOneRowPerImage) {
  http::ResponseRecorder w;
  auto req = multipartRequest({{"PN_NAME", "ดาวน์ 0%"},
                               {"PN_DATE", "2025-04-13"},
                               {"PN_TIME", "09:30"},
                               {"PN_STATUS", "P"},
                               {"PN_STATUSCLOSE", "O"}},
                              {{"PN_IMAGES", "a.jpg", test::picture("A")}, {"PN_IMAGES", "b.jpg", test::picture("B")}},
                              "/api/promotion/save");
  handlePromotionSave(req.request, w, *db);
  // The number in the message is the count of rows written, one for each of the two images.
  EXPECT_EQ(w.body, "{\"message\":\"บันทึกข้อมูลเสร็จแล้ว 2 รายการ\",\"success\":true}\n");
  auto got = rows("PN_NAME, PN_IMG_1, PN_STATUS, PN_STATUSCLOSE, US_NAME");
  ASSERT_EQ(got.size(), 2u);
  for (const auto& row : got) {
    EXPECT_EQ(row[0], "ดาวน์ 0%");
    EXPECT_EQ(row[2], "P");
    EXPECT_EQ(row[3], "O");
    // The form above sends no US_NAME, so the name does not come from its fields.
    EXPECT_EQ(row[4], "somchai");
    // The path is relative, so it depends on the working directory that the fixture sets.
    EXPECT_TRUE(fs::exists(fs::path("images") / "promotions" / row[1])) << row[1];
  }
}

TEST_F(SqliteContentTest, NewsSaveCutsTheTitleAndFillsSlots) {
  std::string title;
  for (int i = 0; i < 86; ++i) title += "ท";  // 258 bytes
  http::ResponseRecorder w;
  auto req =
      multipartRequest({{"PN_NAME", title}, {"PN_DATE", "2025-03-07"}, {"PN_TIME", "14:05"}, {"PN_STATUS", "PN"}},
                       {{"PN_IMAGES", "one.jpg", test::picture("1")}, {"PN_IMAGES", "two.jpg", test::picture("2")}});
  handleNewsSave(req.request, w, *db);
  EXPECT_EQ(w.body, "{\"message\":\"บันทึกข้อมูลข่าวเสร็จเรียบร้อยแล้ว\",\"success\":true}\n");
  auto got = rows("PN_NAME, PN_IMG_1, PN_IMG_2, PN_IMG_3, PN_IMG_4, US_NAME");
  ASSERT_EQ(got.size(), 1u);
  // The limit counts bytes: 86 characters of three bytes make 258, and 255 bytes keep exactly 85
  // of them.
  EXPECT_EQ(got[0][0], title.substr(0, 255));
  // Saving numbers the files from 0, so the picture in slot 1 carries _0_ and the one in slot 2
  // carries _1_.
  EXPECT_NE(got[0][1].find("_0_one.jpg"), std::string::npos);
  EXPECT_NE(got[0][2].find("_1_two.jpg"), std::string::npos);
  EXPECT_EQ(got[0][3], "");  // empty text, not NULL
  EXPECT_EQ(got[0][4], "");
  // Asking in SQL settles the difference between NULL and empty text without relying on how rows()
  // shows a NULL.
  auto nulls = db->query("SELECT COUNT(*) FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS WHERE PN_IMG_3 IS NULL");
  ASSERT_TRUE(nulls && (*nulls)->next().value_or(false));
  EXPECT_EQ(std::get<std::int64_t>((*nulls)->cell(0)), 0);
}

TEST_F(SqliteContentTest, NewsUpdateReplacesOnlySentSlots) {
  // Slots 1 and 2 are both filled beforehand, and the request sends a file for slot 2 alone, so
  // slot 1 shows what happens to a slot that was not sent. The request names PN_ID 1, which this
  // first row of a fresh database gets.
  exec(
      "INSERT INTO CONFIG.dbo.NEWQZT_PROMOTION_NEWS (PN_NAME, PN_IMG_1, PN_IMG_2, PN_STATUS, US_NAME) "
      "VALUES ('old', 'keep1.jpg', 'old2.jpg', 'PN', 'creator')");
  http::ResponseRecorder w;
  auto req = multipartRequest({{"PN_ID", "1"}, {"PN_NAME", "new"}, {"PN_STATUS", "S"}, {"PN_DATEEDIT", "7/3/2568"}},
                              {{"PN_IMG_2", "fresh.png", test::picture("2")}}, "/api/news/update");
  handleNewsUpdate(req.request, w, *db);
  EXPECT_EQ(w.body, "{\"message\":\"แก้ไขข้อมูลข่าวเรียบร้อยแล้ว\",\"success\":true}\n");
  auto got = rows("PN_NAME, PN_IMG_1, PN_IMG_2, PN_STATUS, US_NAME, US_NAMEEDIT, PN_DATEEDIT");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0], "new");
  EXPECT_EQ(got[0][1], "keep1.jpg");
  EXPECT_NE(got[0][2].find("news_upd_"), std::string::npos);
  // Updating puts the slot's own number in the name: PN_IMG_2 gives _2_, where saving would give
  // _1_.
  EXPECT_NE(got[0][2].find("_2_fresh.png"), std::string::npos);
  EXPECT_EQ(got[0][3], "S");
  // The creator's name stays in US_NAME; the editor goes to US_NAMEEDIT.
  EXPECT_EQ(got[0][4], "creator");
  EXPECT_EQ(got[0][5], "somchai");
  // The edit date is stored as sent, without being turned into ISO form.
  EXPECT_EQ(got[0][6], "7/3/2568");
}

TEST_F(SqliteContentTest, ToggleChangesTheRow) {
  std::int64_t id = addRow("p");
  http::ResponseRecorder w;
  TestRequest req("POST", "/api/promotion/toggle-status", "{\"id\":" + std::to_string(id) + ",\"status\":\"C\"}", "",
                  true);
  handlePromotionToggleStatus(req.request, w, *db);
  EXPECT_EQ(w.body, "{\"success\":true}\n");
  // addRow left this column at O, so C can only come from the toggle.
  EXPECT_EQ(rows("PN_STATUSCLOSE"), (std::vector<std::vector<std::string>>{{"C"}}));
}

TEST_F(SqliteContentTest, DeleteFailingOnOneIdDeletesNothing) {
  // In a fresh database these rows get the ids 1 to 8, which the trigger and both requests rely
  // on.
  for (int i = 1; i <= 8; ++i) addRow("row " + std::to_string(i));
  // RAISE(ABORT) undoes the failing statement but keeps earlier changes of an open transaction. If
  // row 3 went in a statement of its own, a rollback of the whole transaction is needed to bring
  // it back.
  exec(
      "CREATE TRIGGER CONFIG.refuse_5 BEFORE DELETE ON NEWQZT_PROMOTION_NEWS WHEN OLD.PN_ID = 5 "
      "BEGIN SELECT RAISE(ABORT, 'row 5 is protected'); END");
  http::ResponseRecorder w;
  TestRequest req("POST", "/api/promotion/delete", R"({"ids":[3,5,8]})", "", true);
  ::testing::internal::CaptureStderr();
  handlePromotionDelete(req.request, w, *db);
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("❌ Error deleting promotion 5: "), std::string::npos) << logged;
  EXPECT_NE(logged.find("row 5 is protected"), std::string::npos) << logged;
  EXPECT_EQ(w.body, "{\"message\":\"Error deleting ID 5\",\"success\":false}\n");
  EXPECT_EQ(rows("PN_ID").size(), 8u);  // 3 is still there

  exec("DROP TRIGGER CONFIG.refuse_5");
  http::ResponseRecorder again;
  // The key is spelled Ids this time and 3 is listed twice: both spellings are read, and a
  // repeated id is no error.
  TestRequest retry("POST", "/api/promotion/delete", R"({"Ids":[3,5,8,3]})", "", true);
  handlePromotionDelete(retry.request, again, *db);
  EXPECT_EQ(again.body, "{\"success\":true}\n");
  EXPECT_EQ(rows("PN_ID"), (std::vector<std::vector<std::string>>{{"1"}, {"2"}, {"4"}, {"6"}, {"7"}}));
}

}  // namespace
}  // namespace zarvo::content
