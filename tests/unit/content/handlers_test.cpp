// The content endpoints driven with a recorder over a database that records statements.
#include <gtest/gtest.h>

#include <regex>

#include "content/news.hpp"
#include "content/promotions.hpp"
#include "content_test_util.hpp"
#include "fake_database.hpp"
#include "http/connection.hpp"

namespace zarvo::content {
namespace {

namespace fs = std::filesystem;
using test::FileField;
using test::multipartRequest;
using test::number;
using test::TestRequest;
using test::text;

// The tests hand this database and recorder to a handler and then read three traces: the reply in
// the recorder, the statements in the database and the files below the working directory. A new
// fixture is built for each test, so all three start out empty.
class ContentHandlerTest : public ::testing::Test {
 protected:
  // Order matters: cwd is built from the path of tmp, so tmp has to be declared first. Destruction
  // runs the other way round, so cwd goes while the directory object still exists.
  test::TempDir tmp;
  test::WorkingDir cwd{tmp.path};
  test::FakeDatabase db;
  http::ResponseRecorder w;

  // Capturing must begin before the handler runs, and log() ends it. One startLog() therefore
  // allows one log() call; a test that checks the log twice keeps the returned string.
  void startLog() { ::testing::internal::CaptureStderr(); }
  std::string log() { return ::testing::internal::GetCapturedStderr(); }
};

// US_NAME is planted here: a handler that took the user from the form would store "intruder"
// instead of the session's user, and the parameter checks would show it.
const std::vector<std::pair<std::string, std::string>> kPromotionFields = {
    {"PN_NAME", "โปรโมชั่นสงกรานต์"}, {"PN_DATE", "2025-04-13"}, {"PN_TIME", "09:00"}, {"PN_STATUS", "P"},
    {"PN_STATUSCLOSE", "O"},       {"US_NAME", "intruder"}};

// ---- promotion save -------------------------------------------------------

TEST_F(ContentHandlerTest, PromotionSaveRefusesVisitors) {
  // The fields and the picture are complete, so only the last argument, false, can cause the
  // refusal. The other promotion tests leave that argument out and get past this check.
  auto req =
      multipartRequest(kPromotionFields, {{"PN_IMAGES", "a.jpg", test::picture("x")}}, "/api/promotion/save", false);
  startLog();
  handlePromotionSave(req.request, w, db);
  EXPECT_NE(log().find("Unauthorized access attempt to: /api/promotion/save"), std::string::npos);
  EXPECT_EQ(w.code(), 303);
  EXPECT_EQ(w.headers().get("Location"), "/backend_setting/index.html");
  EXPECT_TRUE(db.calls.empty());
  // The handler creates images only on its way to storing a picture, so a missing folder shows
  // that the redirect came before any upload was touched.
  EXPECT_FALSE(fs::exists("images"));
}

TEST_F(ContentHandlerTest, WrongMethodIsPlainText405) {
  using Handler = void (*)(http::Request&, http::ResponseWriter&, db::Database&);
  // One loop holds the three form handlers to the same reply. Each round needs its own recorder,
  // since a shared one would still carry the status and body of the round before.
  for (Handler h : {handlePromotionSave, handleNewsSave, handleNewsUpdate}) {
    TestRequest req("GET", "/api/x", "", "", true);
    http::ResponseRecorder rec;
    h(req.request, rec, db);
    EXPECT_EQ(rec.code(), 405);
    EXPECT_EQ(rec.headers().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec.body, "Method not allowed\n");
  }
  EXPECT_TRUE(db.calls.empty());
}

TEST_F(ContentHandlerTest, FormThatDoesNotParse) {
  using Handler = void (*)(http::Request&, http::ResponseWriter&, db::Database&);
  for (Handler h : {handlePromotionSave, handleNewsSave, handleNewsUpdate}) {
    // The request has a session and the right method, so the body's type is the first thing that
    // can stop it: the handlers expect multipart and get a urlencoded form.
    TestRequest req("POST", "/api/x", "PN_NAME=a", "application/x-www-form-urlencoded", true);
    http::ResponseRecorder rec;
    startLog();
    h(req.request, rec, db);
    std::string logged = log();
    EXPECT_EQ(rec.code(), 500);
    EXPECT_EQ(rec.headers().get("Content-Type"), "text/plain; charset=utf-8");
    // The guard protects the substr below: on an empty body, size() - 1 would wrap around to a
    // huge number.
    ASSERT_GT(rec.body.size(), 1u);
    // The reply is the parser's own message plus one closing character. Taking the message from
    // the reply lets the log be compared with it without fixing the parser's wording here.
    std::string parserText = rec.body.substr(0, rec.body.size() - 1);
    // Only the promotion save logs it.
    bool logsParse = logged.find("Error parsing multipart form: " + parserText) != std::string::npos;
    // Comparing two booleans checks both directions: the line must be present for the promotion
    // save and absent for the two news handlers.
    EXPECT_EQ(logsParse, h == handlePromotionSave) << logged;
  }
  EXPECT_TRUE(db.calls.empty());
}

TEST_F(ContentHandlerTest, PromotionSaveWithoutImages) {
  auto req = multipartRequest(kPromotionFields, {}, "/api/promotion/save");
  startLog();
  handlePromotionSave(req.request, w, db);
  EXPECT_NE(log().find("Received 0 files for PN_IMAGES"), std::string::npos);
  // A missing picture is reported inside the JSON with success false, while the HTTP status stays
  // 200; clients have to look at the body to tell the outcomes apart.
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body, "{\"message\":\"กรุณาเลือกรูปภาพอย่างน้อย 1 รูป\",\"success\":false}\n");
  EXPECT_FALSE(fs::exists("images"));
  EXPECT_TRUE(db.calls.empty());
}

TEST_F(ContentHandlerTest, PromotionSavePrefersPnImages) {
  // The bracketed field comes first in the body and still loses: once PN_IMAGES has files,
  // PN_IMAGES[] is not looked at, so the count is 2 and not 3. The first name carries a Windows
  // path, of which only first.jpg may reach the stored name.
  auto req = multipartRequest(kPromotionFields,
                              {{"PN_IMAGES[]", "other.jpg", test::picture("zzz")},
                               {"PN_IMAGES", "C:\\photos\\first.jpg", test::picture("one")},
                               {"PN_IMAGES", "second.png", test::picture("two")}},
                              "/api/promotion/save");
  startLog();
  handlePromotionSave(req.request, w, db);
  EXPECT_NE(log().find("Received 2 files for PN_IMAGES"), std::string::npos);
  EXPECT_EQ(w.body, "{\"message\":\"บันทึกข้อมูลเสร็จแล้ว 2 รายการ\",\"success\":true}\n");
  ASSERT_EQ(db.calls.size(), 2u);
  // A stored name is 19 digits, the position of the file among those accepted, counted from 0, and
  // the bare file name. The position keeps two files of one request apart even if their digits
  // were equal.
  const std::regex firstName(R"(\d{19}_0_first\.jpg)"), secondName(R"(\d{19}_1_second\.png)");
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& c = db.calls[i];
    EXPECT_EQ(c.sql, kInsertPromotionSql);
    // This has to be an ASSERT: the checks below index up to params[6] and would read past the end
    // of a shorter list.
    ASSERT_EQ(c.params.size(), 7u);
    EXPECT_TRUE(std::regex_match(text(c.params[1]), i == 0 ? firstName : secondName)) << text(c.params[1]);
    EXPECT_EQ(text(c.params[0]), "โปรโมชั่นสงกรานต์");
    EXPECT_EQ(text(c.params[2]), "2025-04-13");
    EXPECT_EQ(text(c.params[3]), "09:00");
    EXPECT_EQ(text(c.params[4]), "P");
    EXPECT_EQ(text(c.params[5]), "O");
    EXPECT_EQ(text(c.params[6]), "somchai");  // the session's user, not the form's US_NAME
    EXPECT_FALSE(c.inTransaction);
    // The path is built from the name in the row, so this proves that the row points at the file
    // holding its own picture, not merely that both files exist.
    EXPECT_EQ(test::readFile(fs::path("images") / "promotions" / text(c.params[1])),
              test::picture(i == 0 ? "one" : "two"));
  }
  // Two entries and no more: the file sent as PN_IMAGES[] was not stored on the side.
  EXPECT_EQ(test::listDir(fs::path("images") / "promotions").size(), 2u);
}

TEST_F(ContentHandlerTest, PromotionSaveFallsBackToBracketedName) {
  // With no PN_IMAGES file in the body, the bracketed name is used. The form fields are left out
  // altogether, which does not stop the save.
  auto req = multipartRequest({}, {{"PN_IMAGES[]", "a.jpg", test::picture("1")}}, "/api/promotion/save");
  handlePromotionSave(req.request, w, db);
  ASSERT_EQ(db.calls.size(), 1u);
  EXPECT_EQ(text(db.calls[0].params[0]), "");  // empty fields still make a row
  EXPECT_EQ(w.body, "{\"message\":\"บันทึกข้อมูลเสร็จแล้ว 1 รายการ\",\"success\":true}\n");
}

TEST_F(ContentHandlerTest, PromotionSaveGoesOnAfterAFailedRow) {
  // The lambda counts its own calls, and the database asks it once for each statement. n is 0, 1,
  // 2 over the three inserts, so only the second one, row 1, fails. It must be mutable to change
  // n.
  db.failWhen = [n = 0](const test::FakeDatabase::Call&) mutable { return n++ == 1; };
  auto req = multipartRequest(kPromotionFields,
                              {{"PN_IMAGES", "a.jpg", test::picture("1")},
                               {"PN_IMAGES", "b.jpg", test::picture("2")},
                               {"PN_IMAGES", "c.jpg", test::picture("3")}},
                              "/api/promotion/save");
  startLog();
  handlePromotionSave(req.request, w, db);
  EXPECT_NE(log().find("Error inserting database row 1: statement failed"), std::string::npos);
  // The database records a statement before deciding whether it fails, so the failed insert is
  // among the three. The third call shows that the loop went on after it.
  EXPECT_EQ(db.calls.size(), 3u);
  // The message counts rows that were saved, 3 - 1 = 2, not files that were received.
  EXPECT_EQ(w.body, "{\"message\":\"บันทึกข้อมูลเสร็จแล้ว 2 รายการ\",\"success\":true}\n");
  EXPECT_EQ(test::listDir(fs::path("images") / "promotions").size(), 3u);  // the file of the failed row stays
}

TEST_F(ContentHandlerTest, PromotionSaveWithNoRowSaved) {
  // With each insert failing, the saved count stays 0, and that selects the failure message
  // instead of one reporting 0 items.
  db.failWhen = [](const auto&) { return true; };
  auto req = multipartRequest(kPromotionFields, {{"PN_IMAGES", "a.jpg", test::picture("1")}}, "/api/promotion/save");
  startLog();
  handlePromotionSave(req.request, w, db);
  EXPECT_NE(log().find("Error inserting database row 0: statement failed"), std::string::npos);
  EXPECT_EQ(w.body, "{\"message\":\"ไม่สามารถบันทึกข้อมูลได้ กรุณาลองใหม่\",\"success\":false}\n");
}

TEST_F(ContentHandlerTest, PromotionImageThatCannotBeCreated) {
  fs::create_directories("images");
  // An ordinary file takes the place of the folder, so no picture can be created below that path.
  // This makes the failure happen at the create step, before any byte is copied.
  test::writeFile(fs::path("images") / "promotions", "not a directory");
  auto req = multipartRequest(kPromotionFields, {{"PN_IMAGES", "a.jpg", test::picture("1")}}, "/api/promotion/save");
  startLog();
  handlePromotionSave(req.request, w, db);
  std::string logged = log();
  // The pattern stops after the colon because what follows is the system's reason, which is not
  // fixed here.
  EXPECT_TRUE(std::regex_search(logged, std::regex(R"(Error creating file images/promotions/\d{19}_0_a\.jpg: )")))
      << logged;
  // The row is written only after its picture is stored, so a failed create leaves no statement
  // behind.
  EXPECT_TRUE(db.calls.empty());
  EXPECT_EQ(w.body, "{\"message\":\"ไม่สามารถบันทึกข้อมูลได้ กรุณาลองใหม่\",\"success\":false}\n");
}

TEST_F(ContentHandlerTest, SavePromotionImageFailuresAreLoggedByStep) {
  // Calling savePromotionImage directly lets each step fail on its own. The target folder is made
  // here first, because the handler that normally leads to this call is skipped.
  fs::create_directories("up");
  PromotionFields fields{"n", "2025-01-01", "10:00", "P", "O"};
  // All three calls share this counter. It ends at 1, which shows that the two failures left it
  // alone and the success added one.
  int saved = 0;

  http::FilePart gone;  // a temporary file whose descriptor is not open
  gone.fileName = "gone.jpg";
  // Descriptor -1 is never valid, so the failure comes at the opening step and is logged with the
  // index passed in, 3.
  gone.file = std::make_shared<const base::FileDescriptor>(-1);
  startLog();
  savePromotionImage(db, "up", fields, "somchai", 3, gone, saved);
  EXPECT_NE(log().find("Error opening file 3: "), std::string::npos);

  http::FilePart unreadable;  // a temporary "file" that cannot be read: the copy fails
  unreadable.fileName = "dir.jpg";
  // A directory can be opened for reading, but reading bytes from it fails. The target file is
  // therefore already created when the copy breaks off, which is the case where something has to
  // be removed.
  unreadable.file = test::openFile(tmp.path);
  startLog();
  savePromotionImage(db, "up", fields, "somchai", 4, unreadable, saved);
  std::string logged = log();
  EXPECT_TRUE(std::regex_search(logged, std::regex(R"(Error copying file up/\d{19}_4_dir\.jpg: )"))) << logged;
  EXPECT_TRUE(test::listDir("up").empty());  // nothing of the failed copy stays

  http::FilePart good;
  good.fileName = "ok.jpg";
  // This part keeps its bytes in memory and has no file set, so the last call also covers the
  // other source a picture can come from.
  good.memory = "bytes";
  savePromotionImage(db, "up", fields, "somchai", 5, good, saved);
  EXPECT_EQ(saved, 1);
  // One statement over all three calls: neither the failed open nor the failed copy reached the
  // database.
  EXPECT_EQ(db.calls.size(), 1u);
}

TEST_F(ContentHandlerTest, PromotionSaveStoresPicturesOfASpooledBodyByteExact) {
  // Pictures whose bytes hold line breaks and what begins like the boundary; the last
  // one ends where the closing delimiter begins.
  std::vector<FileField> files;
  // The three pictures grow to at least 700000, 1033333 and 1366666 bytes, about 3 MB together, so
  // that they cannot fit in the memory limit used below.
  for (int i = 0; i < 3; ++i) {
    std::string bytes = test::picture("");
    for (int j = 0; bytes.size() < std::size_t(700000 + i * 333333); ++j) {
      // Since 31 is odd, j * 31 runs through all 256 byte values, including zero, CR and LF.
      // Adding i shifts the pattern, so pictures swapped with one another would be noticed.
      bytes += static_cast<char>((j * 31 + i) & 0xff);
      // The remainder is 0 at j = 0, 65521, 131042 and so on, which scatters the false delimiters
      // over the picture. They carry 10, 11 or 12 characters of the boundary, depending on i.
      if (j % 65521 == 0) bytes += "\r\n--" + test::kBoundary.substr(0, 10 + i) + "\r\n\r\n";
    }
    files.push_back({"PN_IMAGES", "p" + std::to_string(i) + ".jpg", std::move(bytes)});
  }
  // This request supplies the headers, with the boundary in them; its body is replaced below by
  // one built from the same fields and files, so the two still fit together.
  auto req = multipartRequest(kPromotionFields, files, "/api/promotion/save");
  http::RequestBody spooled;
  // The second argument is the number of bytes kept in memory, 64 << 10 = 65536. The body is far
  // larger and moves to a file, which the next line makes sure of; otherwise the test would pass
  // without reading from a file.
  ASSERT_TRUE(spooled.append(test::multipartBody(kPromotionFields, files), 64 << 10));
  ASSERT_TRUE(spooled.file().has_value());
  // The request holds just a pointer, so spooled has to stay alive until the handler returns.
  req.request.body = &spooled;
  handlePromotionSave(req.request, w, db);
  EXPECT_EQ(w.body, "{\"message\":\"บันทึกข้อมูลเสร็จแล้ว 3 รายการ\",\"success\":true}\n");
  ASSERT_EQ(db.calls.size(), 3u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string name = text(db.calls[i].params[1]);
    EXPECT_TRUE(
        std::regex_match(name, std::regex(R"(\d{19}_)" + std::to_string(i) + "_p" + std::to_string(i) + R"(\.jpg)")))
        << name;
    // Comparing inside EXPECT_TRUE keeps a failure readable: EXPECT_EQ would print both pictures,
    // each of 700000 bytes or more. The name is printed instead.
    EXPECT_TRUE(test::readFile(fs::path("images") / "promotions" / name) == files[i].bytes) << name;
  }
}

// ---- news save --------------------------------------------------------------

const std::vector<std::pair<std::string, std::string>> kNewsFields = {{"PN_NAME", "ข่าว"},
                                                                      {"PN_DETAIL", "สรุป"},
                                                                      {"PN_DATE", "2025-03-07"},
                                                                      {"PN_TIME", "14:05"},
                                                                      {"PN_ALLDETAIL_1", "ย่อหน้า 1"},
                                                                      {"PN_STATUS", "PN"},
                                                                      {"PN_TYPE", "N1"},
                                                                      {"PN_ALLDETAIL_2", "ย่อหน้า 2"},
                                                                      {"PN_ALLDETAIL_3", "ย่อหน้า 3"},
                                                                      {"PN_ALLDETAIL_4", "ย่อหน้า 4"},
                                                                      {"PN_STATUSCLOSE", "O"},
                                                                      {"US_NAME", "intruder"}};

TEST_F(ContentHandlerTest, NewsSaveFiveImagesRefused) {
  std::vector<FileField> files;
  // Five files are one above the limit of four. The request is refused as a whole: the checks
  // below would fail if the first four were kept and the fifth dropped.
  for (int i = 0; i < 5; ++i) files.push_back({"PN_IMAGES", "n" + std::to_string(i) + ".jpg", test::picture("x")});
  auto req = multipartRequest(kNewsFields, files);
  handleNewsSave(req.request, w, db);
  EXPECT_EQ(w.body, "{\"message\":\"สามารถอัพโหลดรูปภาพได้สูงสุด 4 รูปเท่านั้น\",\"success\":false}\n");
  EXPECT_FALSE(fs::exists("images"));
  EXPECT_TRUE(db.calls.empty());
}

TEST_F(ContentHandlerTest, NewsSaveFourImagesInSlotOrder) {
  std::vector<FileField> files;
  // Only the bracketed field is sent, so this covers the fallback name for news as well. Each
  // picture contains its own number, which ties it to a slot later.
  for (int i = 0; i < 4; ++i)
    files.push_back({"PN_IMAGES[]", "n" + std::to_string(i) + ".jpg", test::picture(std::to_string(i))});
  auto req = multipartRequest(kNewsFields, files);
  handleNewsSave(req.request, w, db);
  EXPECT_EQ(w.body, "{\"message\":\"บันทึกข้อมูลข่าวเสร็จเรียบร้อยแล้ว\",\"success\":true}\n");
  ASSERT_EQ(db.calls.size(), 1u);
  const auto& p = db.calls[0].params;
  EXPECT_EQ(db.calls[0].sql, kInsertNewsSql);
  ASSERT_EQ(p.size(), 16u);
  // Parameters are numbered from 1 in the statement and from 0 in the vector, so @p3 is index 2.
  // The first image stands apart from the other three, and a plain run of four indexes would check
  // the wrong values.
  const std::size_t slotParam[] = {2, 8, 9, 10};  // @p3, @p9, @p10, @p11
  for (int i = 0; i < 4; ++i) {
    std::string name = text(p[slotParam[i]]);
    EXPECT_TRUE(std::regex_match(
        name, std::regex(R"(news_\d{19}_)" + std::to_string(i) + "_n" + std::to_string(i) + R"(\.jpg)")))
        << name;
    EXPECT_EQ(test::readFile(fs::path("images") / "news" / name), test::picture(std::to_string(i)));
  }
  // These 12 indexes and the 4 image slots cover all 16 parameters, so two columns swapped in the
  // handler would show up. The last one is the session's user, although the form says "intruder".
  const std::pair<std::size_t, std::string> fields[] = {
      {0, "ข่าว"}, {1, "สรุป"},      {3, "2025-03-07"}, {4, "14:05"},    {5, "ย่อหน้า 1"}, {6, "PN"},
      {7, "N1"},  {11, "ย่อหน้า 2"}, {12, "ย่อหน้า 3"},   {13, "ย่อหน้า 4"}, {14, "O"},      {15, "somchai"}};
  for (const auto& [index, value] : fields) EXPECT_EQ(text(p[index]), value) << index;
}

TEST_F(ContentHandlerTest, NewsSaveWithoutImagesCreatesFolderAndRow) {
  std::string title258;
  // The letter takes three bytes in UTF-8, so 86 of them make 258 bytes, just over the limit of
  // 255.
  for (int i = 0; i < 86; ++i) title258 += "ข";
  auto fields = kNewsFields;
  fields[0].second = title258;
  auto req = multipartRequest(fields, {});
  handleNewsSave(req.request, w, db);
  EXPECT_TRUE(fs::is_directory(fs::path("images") / "news"));
  ASSERT_EQ(db.calls.size(), 1u);
  const auto& p = db.calls[0].params;
  // The title is cut to 255 bytes, which here is 85 whole letters (85 * 3), so the cut does not
  // split one.
  EXPECT_EQ(text(p[0]), title258.substr(0, 255));
  // Unused slots are bound as empty strings. text() reads the string alternative and would throw
  // if a slot held a value of another type.
  for (std::size_t i : {2u, 8u, 9u, 10u}) EXPECT_EQ(text(p[i]), "");
}

TEST_F(ContentHandlerTest, NewsSaveInsertFailure) {
  db.failWhen = [](const auto&) { return true; };
  // The picture is stored before the insert is tried, so when the insert fails there is already a
  // file in the folder.
  auto req = multipartRequest(kNewsFields, {{"PN_IMAGES", "a.jpg", test::picture("1")}});
  startLog();
  handleNewsSave(req.request, w, db);
  EXPECT_NE(log().find("❌ Error saving news: statement failed"), std::string::npos);
  EXPECT_EQ(w.body, "{\"message\":\"เกิดข้อผิดพลาดในการบันทึกข้อมูล\",\"success\":false}\n");
  EXPECT_EQ(test::listDir(fs::path("images") / "news").size(), 1u);  // the stored image stays
}

TEST_F(ContentHandlerTest, NewsSaveImageThatCannotBeStoredKeepsNothing) {
  // The second image does not fit on the "disk": the first, already stored, is removed
  // and no row is written.
  auto req = multipartRequest(kNewsFields, {{"PN_IMAGES", "small.jpg", test::picture("1")},
                                            {"PN_IMAGES", "big.jpg", test::picture(std::string(200 << 10, 'b'))},
                                            {"PN_IMAGES", "third.jpg", test::picture("3")}});
  startLog();
  {
    // The limit is 65536 bytes and the second picture holds over 204800, so its write breaks off
    // part way. The inner block ends the limit right after the handler, before the checks run.
    test::FileSizeLimit full(64 << 10);
    handleNewsSave(req.request, w, db);
  }
  std::string logged = log();
  // The logged image number is 1 because images are counted from 0. The text names the write step,
  // so the file had been created before it failed.
  EXPECT_TRUE(std::regex_search(logged, std::regex(R"(❌ Error storing news image 1 "big\.jpg": write images/news/)"
                                                   R"(news_\d{19}_1_big\.jpg: File too large)")))
      << logged;
  EXPECT_EQ(w.body, "{\"message\":\"ไม่สามารถบันทึกรูปภาพได้ กรุณาลองใหม่อีกครั้ง\",\"success\":false}\n");
  EXPECT_TRUE(db.calls.empty());
  // The folder itself exists but is empty: the complete first picture and the partly written
  // second one are both gone, and the third left nothing.
  EXPECT_TRUE(test::listDir(fs::path("images") / "news").empty());
}

// ---- news update ------------------------------------------------------------

const std::vector<std::pair<std::string, std::string>> kUpdateFields = {
    {"PN_ID", "5"},          {"PN_NAME", "ข่าวแก้"},        {"PN_DETAIL", "d"},          {"PN_STATUS", "S"},
    {"PN_TYPE", "T2"},       {"PN_ALLDETAIL_1", "1"},     {"PN_ALLDETAIL_2", "2"},     {"PN_ALLDETAIL_3", "3"},
    {"PN_ALLDETAIL_4", "4"}, {"US_NAMEEDIT", "intruder"}, {"PN_DATEEDIT", "7/3/2568"}, {"PN_TIMEEDIT", "14:05"}};

TEST_F(ContentHandlerTest, NewsUpdateSlotsTwoAndFour) {
  // The files arrive as slot 4, then 2, then 2 again. Columns must still come out in slot order,
  // and of two files for one slot the first is used.
  auto req = multipartRequest(kUpdateFields,
                              {{"PN_IMG_4", "four.png", test::picture("4")},
                               {"PN_IMG_2", "two.png", test::picture("2")},
                               {"PN_IMG_2", "ignored.png", test::picture("x")}},
                              "/api/news/update");
  handleNewsUpdate(req.request, w, db);
  EXPECT_EQ(w.body, "{\"message\":\"แก้ไขข้อมูลข่าวเรียบร้อยแล้ว\",\"success\":true}\n");
  ASSERT_EQ(db.calls.size(), 1u);
  const auto& c = db.calls[0];
  // The fixed part takes @p1 to @p11. Each image sent adds a column and the next number, here @p12
  // and @p13, and the id comes last as @p14. Slots 1 and 3 are not named, so their columns keep
  // what they hold.
  EXPECT_EQ(c.sql, std::string(kUpdateNewsFixedSql) + ", PN_IMG_2=@p12, PN_IMG_4=@p13 WHERE PN_ID=@p14");
  ASSERT_EQ(c.params.size(), 14u);
  // Index 8 is the editor: it comes from the session and not from US_NAMEEDIT in the form. The
  // date after it is passed on exactly as typed.
  EXPECT_EQ(text(c.params[8]), "somchai");
  EXPECT_EQ(text(c.params[9]), "7/3/2568");
  // The number in an update's file name is the slot, counted from 1, while the news save counts
  // from 0.
  EXPECT_TRUE(std::regex_match(text(c.params[11]), std::regex(R"(news_upd_\d{19}_2_two\.png)")));
  EXPECT_TRUE(std::regex_match(text(c.params[12]), std::regex(R"(news_upd_\d{19}_4_four\.png)")));
  EXPECT_EQ(number(c.params[13]), 5);
  // Three files were sent and two are stored, so the second PN_IMG_2 was not written at all.
  EXPECT_EQ(test::listDir(fs::path("images") / "news").size(), 2u);
}

TEST_F(ContentHandlerTest, NewsUpdateWithoutImagesAndBadId) {
  auto fields = kUpdateFields;
  // An id that is not a whole number becomes 0; it is not cut to 5. The statement runs with that 0
  // and the reply still reports success.
  fields[0].second = "5.5";
  auto req = multipartRequest(fields, {}, "/api/news/update");
  handleNewsUpdate(req.request, w, db);
  ASSERT_EQ(db.calls.size(), 1u);
  // Without images nothing comes between the fixed part and the condition, so the id moves up from
  // @p14 to @p12.
  EXPECT_EQ(db.calls[0].sql, std::string(kUpdateNewsFixedSql) + " WHERE PN_ID=@p12");
  EXPECT_EQ(number(db.calls[0].params.back()), 0);
  EXPECT_TRUE(fs::is_directory(fs::path("images") / "news"));
  EXPECT_EQ(w.body, "{\"message\":\"แก้ไขข้อมูลข่าวเรียบร้อยแล้ว\",\"success\":true}\n");
}

TEST_F(ContentHandlerTest, NewsUpdateStatementFailure) {
  db.failWhen = [](const auto&) { return true; };
  auto req = multipartRequest(kUpdateFields, {{"PN_IMG_1", "a.png", test::picture("1")}}, "/api/news/update");
  startLog();
  handleNewsUpdate(req.request, w, db);
  EXPECT_NE(log().find("❌ Error updating news 5: statement failed"), std::string::npos);
  EXPECT_EQ(w.body, "{\"message\":\"เกิดข้อผิดพลาดในการบันทึกข้อมูล\",\"success\":false}\n");
  // The new picture stays on disk although the row was not changed, just as after a failed insert.
  EXPECT_EQ(test::listDir(fs::path("images") / "news").size(), 1u);
}

TEST_F(ContentHandlerTest, NewsUpdateImageThatCannotBeStoredChangesNothing) {
  // Slot 1 is small enough to be stored and slot 3 exceeds the limit, so the handler has one
  // finished file to take back when it gives up.
  auto req = multipartRequest(kUpdateFields,
                              {{"PN_IMG_1", "one.png", test::picture("1")},
                               {"PN_IMG_3", "three.png", test::picture(std::string(200 << 10, '3'))}},
                              "/api/news/update");
  startLog();
  {
    test::FileSizeLimit full(64 << 10);
    handleNewsUpdate(req.request, w, db);
  }
  std::string logged = log();
  // For updates the log names the form field, PN_IMG_3, instead of a position as the news save
  // does.
  EXPECT_TRUE(std::regex_search(logged, std::regex(R"(❌ Error storing news image PN_IMG_3 "three\.png": write )"
                                                   R"(images/news/news_upd_\d{19}_3_three\.png: File too large)")))
      << logged;
  EXPECT_EQ(w.body, "{\"message\":\"ไม่สามารถบันทึกรูปภาพได้ กรุณาลองใหม่อีกครั้ง\",\"success\":false}\n");
  EXPECT_TRUE(db.calls.empty());
  EXPECT_TRUE(test::listDir(fs::path("images") / "news").empty());
}

TEST_F(ContentHandlerTest, NewsUpdateImageThatCannotBeCreatedChangesNothing) {
  fs::create_directories("images");
  // A file where the folder belongs makes the failure happen on open, not on write as in the test
  // before, so there is no partial picture to remove.
  test::writeFile(fs::path("images") / "news", "not a directory");
  auto req = multipartRequest(kUpdateFields, {{"PN_IMG_2", "two.png", test::picture("2")}}, "/api/news/update");
  startLog();
  handleNewsUpdate(req.request, w, db);
  // The search text ends at the prefix because digits that change from run to run follow it.
  EXPECT_NE(log().find("❌ Error storing news image PN_IMG_2 \"two.png\": open images/news/news_upd_"),
            std::string::npos);
  EXPECT_EQ(w.body, "{\"message\":\"ไม่สามารถบันทึกรูปภาพได้ กรุณาลองใหม่อีกครั้ง\",\"success\":false}\n");
  EXPECT_TRUE(db.calls.empty());
}

// ---- toggle and delete ------------------------------------------------------

struct JsonCase {
  // The tables fill this by position, so the members must stay in the order method, body, status,
  // reply.
  std::string method, body;
  int status;
  std::string reply;
};

TEST_F(ContentHandlerTest, ToggleReplies) {
  // The rows follow the order of the checks: method (405), then whether the body can be read
  // (400), then the status value (200 with success false). The body null is readable and gives an
  // empty status, so it fails at the third check. Values are compared with case: "o" is refused
  // although "O" is accepted.
  const JsonCase cases[] = {
      {"GET", "", 405, "{\"message\":\"Method not allowed\",\"success\":false}\n"},
      {"POST", "", 400, "{\"message\":\"Invalid request\",\"success\":false}\n"},
      {"POST", R"({"id":"3","status":"C"})", 400, "{\"message\":\"Invalid request\",\"success\":false}\n"},
      {"POST", "null", 200, "{\"message\":\"Invalid status value\",\"success\":false}\n"},
      {"POST", R"({"id":3,"status":"o"})", 200, "{\"message\":\"Invalid status value\",\"success\":false}\n"},
      {"POST", R"({"id":3,"status":"open"})", 200, "{\"message\":\"Invalid status value\",\"success\":false}\n"},
      {"POST", R"({"id":3})", 200, "{\"message\":\"Invalid status value\",\"success\":false}\n"},
  };
  for (const auto& c : cases) {
    TestRequest req(c.method, "/api/promotion/toggle-status", c.body, "application/json", true);
    http::ResponseRecorder rec;
    handlePromotionToggleStatus(req.request, rec, db);
    EXPECT_EQ(rec.code(), c.status) << c.body;
    EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
    EXPECT_EQ(rec.body, c.reply) << c.body;
  }
  // All rounds share this database, so one check after the loop covers every row of the table.
  EXPECT_TRUE(db.calls.empty());
}

TEST_F(ContentHandlerTest, ToggleRunsTheUpdate) {
  // The keys differ in case from those in the table above and no content type is sent; neither may
  // matter.
  TestRequest req("POST", "/api/promotion/toggle-status", R"({"ID":12,"Status":"C"})", "", true);
  startLog();
  handlePromotionToggleStatus(req.request, w, db);
  EXPECT_NE(log().find("✅ Toggled promotion 12 to status C"), std::string::npos);
  EXPECT_EQ(w.body, "{\"success\":true}\n");
  ASSERT_EQ(db.calls.size(), 1u);
  EXPECT_EQ(db.calls[0].sql, kToggleStatusSql);
  // The new status is bound first and the id second, the order in which the statement needs them.
  EXPECT_EQ(text(db.calls[0].params[0]), "C");
  EXPECT_EQ(number(db.calls[0].params[1]), 12);
}

TEST_F(ContentHandlerTest, ToggleDatabaseError) {
  db.failWhen = [](const auto&) { return true; };
  TestRequest req("POST", "/api/promotion/toggle-status", R"({"id":1,"status":"O"})", "", true);
  startLog();
  handlePromotionToggleStatus(req.request, w, db);
  EXPECT_NE(log().find("❌ Error toggling promotion status: statement failed"), std::string::npos);
  // A database error is reported in the JSON only; the status stays 200.
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body, "{\"message\":\"Database error\",\"success\":false}\n");
}

TEST_F(ContentHandlerTest, ToggleAndDeleteRefuseVisitors) {
  using Handler = void (*)(http::Request&, http::ResponseWriter&, db::Database&);
  for (Handler h : {handlePromotionToggleStatus, handlePromotionDelete}) {
    // The body suits both handlers: the delete uses the id and ignores the status. Only the
    // missing session can be what turns them away.
    TestRequest req("POST", "/api/promotion/delete", R"({"id":1,"status":"O"})", "", false);
    http::ResponseRecorder rec;
    h(req.request, rec, db);
    EXPECT_EQ(rec.code(), 303);
    EXPECT_EQ(rec.headers().get("Location"), "/backend_setting/index.html");
  }
  EXPECT_TRUE(db.calls.empty());
}

TEST_F(ContentHandlerTest, DeleteReplies) {
  // An empty list together with id 0 means that nothing was chosen, as do null and {}. A number in
  // place of the list is a different matter: the body then cannot be decoded, and the answer is
  // 400.
  const JsonCase cases[] = {
      {"GET", "", 405, "{\"message\":\"Method not allowed\",\"success\":false}\n"},
      {"POST", "{", 400, "{\"message\":\"Invalid request\",\"success\":false}\n"},
      {"POST", R"({"ids":5})", 400, "{\"message\":\"Invalid request\",\"success\":false}\n"},
      {"POST", "null", 200, "{\"message\":\"No IDs provided\",\"success\":false}\n"},
      {"POST", "{}", 200, "{\"message\":\"No IDs provided\",\"success\":false}\n"},
      {"POST", R"({"ids":[],"id":0})", 200, "{\"message\":\"No IDs provided\",\"success\":false}\n"},
  };
  for (const auto& c : cases) {
    TestRequest req(c.method, "/api/promotion/delete", c.body, "application/json", true);
    http::ResponseRecorder rec;
    handlePromotionDelete(req.request, rec, db);
    EXPECT_EQ(rec.code(), c.status) << c.body;
    EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
    EXPECT_EQ(rec.body, c.reply) << c.body;
  }
  EXPECT_TRUE(db.calls.empty());
  // A transaction of the fake ends in a commit or, at the latest when destroyed, in a rollback. A
  // sum of 0 therefore shows that none was even begun.
  EXPECT_EQ(db.commits + db.rollbacks, 0);
}

TEST_F(ContentHandlerTest, DeleteAllInOneTransaction) {
  // The id 9 is sent along to show that it is ignored when the list has entries: three statements
  // run, not four.
  TestRequest req("POST", "/api/promotion/delete", R"({"ids":[3,5,8],"id":9})", "", true);
  startLog();
  handlePromotionDelete(req.request, w, db);
  EXPECT_NE(log().find("✅ Deleted promotions: [3 5 8]"), std::string::npos);
  EXPECT_EQ(w.body, "{\"success\":true}\n");
  ASSERT_EQ(db.calls.size(), 3u);
  const std::int64_t ids[] = {3, 5, 8};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(db.calls[i].sql, kDeletePromotionSql);
    EXPECT_EQ(number(db.calls[i].params[0]), ids[i]);
    // The flag is set when a statement goes through the transaction object; one sent straight to
    // the database would be recorded as false.
    EXPECT_TRUE(db.calls[i].inTransaction);
  }
  EXPECT_EQ(db.commits, 1);
  EXPECT_EQ(db.rollbacks, 0);
  // The count falls when the transaction object is destroyed, so 0 means the handler did not leave
  // one open.
  EXPECT_EQ(db.openTransactions, 0);
}

TEST_F(ContentHandlerTest, DeleteSingleId) {
  // With no list, the single id is treated as a list of one, which is also how it appears in the
  // log.
  TestRequest req("POST", "/api/promotion/delete", R"({"ID":7})", "", true);
  startLog();
  handlePromotionDelete(req.request, w, db);
  EXPECT_NE(log().find("✅ Deleted promotions: [7]"), std::string::npos);
  ASSERT_EQ(db.calls.size(), 1u);
  EXPECT_EQ(number(db.calls[0].params[0]), 7);
}

TEST_F(ContentHandlerTest, DeleteFailureRollsBack) {
  // The fake fails by value, not by position: only the delete whose first parameter is 5 is
  // refused. The 3 before it succeeds, so there is work to undo.
  db.failWhen = [](const test::FakeDatabase::Call& c) { return test::number(c.params[0]) == 5; };
  TestRequest req("POST", "/api/promotion/delete", R"({"ids":[3,5,8]})", "", true);
  startLog();
  handlePromotionDelete(req.request, w, db);
  EXPECT_NE(log().find("❌ Error deleting promotion 5: statement failed"), std::string::npos);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body, "{\"message\":\"Error deleting ID 5\",\"success\":false}\n");
  EXPECT_EQ(db.calls.size(), 2u);  // 8 is never tried
  EXPECT_EQ(db.commits, 0);
  // The fake counts a rollback once, even if the handler calls it and the destructor follows,
  // because the first call marks the transaction finished.
  EXPECT_EQ(db.rollbacks, 1);
  EXPECT_EQ(db.openTransactions, 0);
}

TEST_F(ContentHandlerTest, DeleteBeginAndCommitFailures) {
  {
    // Each block has its own database, recorder and log capture, so the counters and text of the
    // first case cannot leak into the second.
    test::FakeDatabase failing;
    failing.failBegin = true;
    TestRequest req("POST", "/api/promotion/delete", R"({"ids":[1]})", "", true);
    http::ResponseRecorder rec;
    startLog();
    handlePromotionDelete(req.request, rec, failing);
    EXPECT_NE(log().find("❌ Error starting transaction: cannot begin"), std::string::npos);
    EXPECT_EQ(rec.body, "{\"message\":\"Database error\",\"success\":false}\n");
    EXPECT_TRUE(failing.calls.empty());
  }
  {
    test::FakeDatabase failing;
    // A failed commit leaves the fake transaction unfinished, so it still has to be rolled back.
    // That is why one rollback is expected below.
    failing.failCommit = true;
    TestRequest req("POST", "/api/promotion/delete", R"({"ids":[1,2]})", "", true);
    http::ResponseRecorder rec;
    startLog();
    handlePromotionDelete(req.request, rec, failing);
    std::string logged = log();
    EXPECT_NE(logged.find("❌ Error committing transaction: commit failed"), std::string::npos);
    // The success mark may be logged only after the commit has worked; the deletes alone are not
    // enough.
    EXPECT_EQ(logged.find("✅"), std::string::npos);
    EXPECT_EQ(rec.body, "{\"message\":\"Database error during commit\",\"success\":false}\n");
    EXPECT_EQ(failing.rollbacks, 1);
    EXPECT_EQ(failing.openTransactions, 0);
  }
}

// The ids are separated by spaces, without commas, and negative numbers and 0 are printed like any
// other. No fixture is needed, since nothing but text is produced.
TEST(IdListText, Form) {
  EXPECT_EQ(idListText({3, 5, 8}), "[3 5 8]");
  EXPECT_EQ(idListText({7}), "[7]");
  EXPECT_EQ(idListText({-1, 0}), "[-1 0]");
}

}  // namespace
}  // namespace zarvo::content
