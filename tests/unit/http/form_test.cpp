// URL-encoded and multipart forms: decoding, value order, file parts in memory and in
// temporary files, and the failures that must leave nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "http/connection.hpp"
#include "http/form.hpp"
#include "http/multipart.hpp"
#include "http/recorder.hpp"

namespace zarvo::http {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Hands the body out in pieces of at most `step` bytes, so that boundaries and header
// lines fall across reads.
class SlicedBodyReader : public BodyReader {
 public:
  // The step must be above 0: with 0 each read would return 0 bytes, which readers take for the
  // end of the body.
  SlicedBodyReader(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  base::Result<std::size_t> read(std::span<char> buffer) override {
    // The smallest of the caller's room, the bytes left and the step. Twelve bytes with a step of
    // 5 arrive as 5, 5, 2 and then 0, which marks the end.
    std::size_t n = std::min({buffer.size(), data_.size() - pos_, step_});
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t step_;
  // Grows by what was handed out and so stays within the size of data_; the subtraction in read()
  // cannot wrap.
  std::size_t pos_ = 0;
};

// Opens the part anew at each call, so a second call also tests that reading starts at the
// beginning again.
std::string readAll(const FilePart& part) {
  auto in = part.open();
  EXPECT_TRUE(in.has_value());
  // EXPECT only records the failure and goes on, so this return keeps the failed result from being
  // dereferenced.
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(**in), std::istreambuf_iterator<char>());
}

// ---- URL-encoded -------------------------------------------------------------

struct UrlEncodedCase {
  std::string input;
  // A list of pairs and not a map, because both the order and repeated names are part of what is
  // checked.
  Pairs expected;
};

TEST(ParseUrlEncoded, DecodesPairsInOrder) {
  // Splitting comes before decoding, so "%26" and "%3D" stay inside a value. The first '=' divides
  // name from value, which gives "1=2" for "a=1=2". Empty pieces between '&' are skipped, but "=b"
  // is a pair with an empty name.
  const std::vector<UrlEncodedCase> cases = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a+b=c+d%20e", {{"a b", "c d e"}}},
      {"name=%E0%B8%81%e0%b8%82", {{"name", "\xE0\xB8\x81\xE0\xB8\x82"}}},
      {"flag", {{"flag", ""}}},
      {"a=&=b", {{"a", ""}, {"", "b"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"k=%2B%26%3D", {{"k", "+&="}}},
      {"x=1&x=2", {{"x", "1"}, {"x", "2"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = parseUrlEncoded(c.input);
    ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().message;
    EXPECT_EQ(*got, c.expected) << c.input;
  }
}

TEST(ParseUrlEncoded, InvalidEscapesAreErrors) {
  // Covers digits that are not hexadecimal, an escape cut short by the end, a percent sign
  // followed by another one, and bytes outside ASCII.
  for (std::string input : {"a=%zz", "a=%4", "%", "a=1&b=%g0", "%%41=1", "a=%\xff\xff"}) {
    auto got = parseUrlEncoded(input);
    ASSERT_FALSE(got.has_value()) << input;
    EXPECT_NE(got.error().message.find("invalid URL escape"), std::string::npos) << got.error().message;
  }
}

// ---- parseForm -----------------------------------------------------------------

struct RequestFixture {
  Request r;
  // Owns the reader; the request has only a plain pointer to it, so the fixture must live as long
  // as the request is in use.
  std::unique_ptr<BodyReader> body;

  // The default step of 1 MiB is larger than the usual test bodies, so in practice the caller's
  // buffer sets the size of a read.
  RequestFixture(std::string contentType, std::string bodyText, std::string query = {}, std::size_t step = 1 << 20) {
    r.method = "POST";
    r.path = "/submit";
    r.rawQuery = std::move(query);
    // An empty type leaves the header out entirely, which is a case of its own for the parsers.
    if (!contentType.empty()) r.headers.set("Content-Type", std::move(contentType));
    body = std::make_unique<SlicedBodyReader>(std::move(bodyText), step);
    r.body = body.get();
  }
};

TEST(ParseForm, QueryValuesComeBeforeBodyValues) {
  // x and y appear in both places with different values, so the results show which source comes
  // first.
  RequestFixture f("application/x-www-form-urlencoded", "x=body&z=2&y=late", "x=query&y=1");
  auto form = parseForm(f.r);
  ASSERT_TRUE(form.has_value()) << form.error().message;
  EXPECT_EQ(form->value("x"), "query");
  EXPECT_EQ(form->value("y"), "1");
  EXPECT_EQ(form->value("z"), "2");
  EXPECT_EQ(form->value("missing"), std::nullopt);
  EXPECT_EQ(form->get("missing"), "");
  // The values from the body are kept in their own list and in order, although the query hides two
  // of them from value().
  EXPECT_EQ(form->bodyValues, (Pairs{{"x", "body"}, {"z", "2"}, {"y", "late"}}));
}

// The media type is compared without regard to case and its parameters do not matter, while field
// names keep the case they were sent in.
TEST(ParseForm, ContentTypeWithParametersAndCaseIsStillUrlEncoded) {
  RequestFixture f("Application/X-WWW-Form-URLEncoded; charset=UTF-8", "USER=somchai&PASS=a%26b");
  auto form = parseForm(f.r);
  ASSERT_TRUE(form.has_value()) << form.error().message;
  EXPECT_EQ(form->get("USER"), "somchai");
  EXPECT_EQ(form->get("PASS"), "a&b");
}

TEST(ParseForm, UrlEncodedBodiesFollowTheServersLimit) {
  // 2005 bytes in all, between the two limits of 1000 and 4000.
  std::string body = "NOTE=" + std::string(2000, 'x');
  for (auto [limit, fits] : {std::pair{std::uint64_t{1000}, false}, std::pair{std::uint64_t{4000}, true}}) {
    RequestFixture f("application/x-www-form-urlencoded", body);
    f.r.formBodyLimit = limit;
    auto form = parseForm(f.r);
    EXPECT_EQ(form.has_value(), fits) << limit;
    if (!fits) {
      EXPECT_EQ(form.error().message, "http: POST too large");
    }
  }
}

// A body of another type, or with a type that cannot be parsed, is no error; it adds no values.
TEST(ParseForm, OtherBodiesGiveOnlyQueryValues) {
  for (std::string type : {"", "text/plain", "application/json", "not a type"}) {
    RequestFixture f(type, "a=body", "a=query&b=2");
    auto form = parseForm(f.r);
    ASSERT_TRUE(form.has_value()) << type << ": " << form.error().message;
    EXPECT_EQ(form->queryValues, (Pairs{{"a", "query"}, {"b", "2"}})) << type;
    EXPECT_TRUE(form->bodyValues.empty()) << type;
  }
}

// One bad escape fails the whole form, even when the other half is well formed.
TEST(ParseForm, BadEscapesInQueryOrBodyAreErrors) {
  RequestFixture inQuery("application/x-www-form-urlencoded", "a=1", "q=%zz");
  EXPECT_FALSE(parseForm(inQuery.r).has_value());
  RequestFixture inBody("application/x-www-form-urlencoded", "a=%z1");
  EXPECT_FALSE(parseForm(inBody.r).has_value());
}

TEST(ParseForm, MultipartBodyIsParsedToo) {
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"PN_NAME\"\r\n\r\nProm\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"PN_IMAGES\"; filename=\"a.jpg\"\r\n\r\nAAA\r\n--b--\r\n";
  RequestFixture f("multipart/form-data; boundary=b", body, "PN_NAME=fromquery");
  auto form = parseForm(f.r);
  ASSERT_TRUE(form.has_value()) << form.error().message;
  // The query's value comes first here too, although the multipart body also has a PN_NAME.
  EXPECT_EQ(form->get("PN_NAME"), "fromquery");
  ASSERT_EQ(form->files("PN_IMAGES").size(), 1u);
  EXPECT_EQ(readAll(*form->files("PN_IMAGES")[0]), "AAA");
}

// ---- multipart ---------------------------------------------------------------

// A temporary directory used as TMPDIR, so that tests can see every temporary file the
// parser makes and check that none is left behind.
class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Worked out before TMPDIR changes, since temp_directory_path() reads that variable, and kept
    // in a member for TearDown.
    dir = fs::temp_directory_path() / ("zarvo-form-test-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    const char* old = std::getenv("TMPDIR");
    // The value is copied because the pointer from getenv may no longer hold it after setenv.
    if (old) oldTmp = old;
    // Kept apart from oldTmp so that a variable that was set but empty is not confused with one
    // that was not set.
    hadTmp = old != nullptr;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so later tests would inherit a directory that
    // no longer exists if this were left out.
    if (hadTmp) {
      ::setenv("TMPDIR", oldTmp.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir);
  }
  std::size_t tempFileCount() const {
    // A default-made iterator marks the end, so the distance is the number of entries in the
    // directory.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  fs::path dir;
  std::string oldTmp;
  bool hadTmp = false;
};

// Builds one part from its delimiter to the line break after the content. That last break belongs
// to the next delimiter and not to the content, so the caller must append another part or the
// closing "--XyZ--".
std::string part(std::string_view disposition, std::string_view content, std::string_view type = {}) {
  std::string out = "--XyZ\r\nContent-Disposition: ";
  out += disposition;
  out += "\r\n";
  // Without a type the header is left out, not sent empty.
  if (!type.empty()) {
    out += "Content-Type: ";
    out += type;
    out += "\r\n";
  }
  out += "\r\n";
  out += content;
  out += "\r\n";
  return out;
}

// The boundary must match the "--XyZ" that part() writes.
const std::string kType = "multipart/form-data; boundary=XyZ";

TEST_F(MultipartTest, FilesOfOneNameKeepBodyOrderWhateverTheReadSize) {
  std::string body =
      "preamble the parser skips\r\n" +
      part(R"(form-data; name="PN_IMAGES"; filename="first.jpg")", "one\r\n--XyZ-not-a-boundary", "image/jpeg") +
      part(R"(form-data; name="title")", "สวัสดี") +
      part(R"(form-data; name="PN_IMAGES"; filename="second.png")", "", "image/png") +
      part(R"(form-data; name="other"; filename="x.txt")", "x") +
      part(R"(form-data; name="PN_IMAGES"; filename="third.gif")", std::string(3000, 'g')) + "--XyZ--\r\nepilogue";
  // A step of 1 puts a read boundary between each pair of bytes, inside delimiters and headers
  // alike. The larger ones move the cut to other places, and the last delivers as much as the
  // reader asks for.
  for (std::size_t step : {1u, 2u, 5u, 13u, 4096u, 1u << 20}) {
    RequestFixture f(kType, body, {}, step);
    auto form = parseMultipartForm(f.r);
    ASSERT_TRUE(form.has_value()) << "step " << step << ": " << form.error().message;
    auto images = form->files("PN_IMAGES");
    ASSERT_EQ(images.size(), 3u) << "step " << step;
    EXPECT_EQ(images[0]->fileName, "first.jpg");
    EXPECT_EQ(images[0]->contentType, "image/jpeg");
    // A line break and the boundary are not enough to end a part: what follows them here is
    // neither the closing dashes nor the end of the line.
    EXPECT_EQ(readAll(*images[0]), "one\r\n--XyZ-not-a-boundary");
    EXPECT_EQ(images[1]->fileName, "second.png");
    // An empty file is still a file with a name, unlike the empty filename in the next test.
    EXPECT_EQ(images[1]->size, 0u);
    EXPECT_EQ(readAll(*images[1]), "");
    EXPECT_EQ(images[2]->fileName, "third.gif");
    EXPECT_EQ(images[2]->size, 3000u);
    EXPECT_EQ(readAll(*images[2]), std::string(3000, 'g'));
    EXPECT_EQ(form->get("title"), "สวัสดี");
    EXPECT_EQ(form->files("other").size(), 1u);
    EXPECT_TRUE(form->files("missing").empty());
  }
}

TEST_F(MultipartTest, ContentDispositionForms) {
  // Six parts: an escaped quote in a name beside a Windows path, an encoded filename, upper-case
  // names, an empty filename, a part that is not form-data and a file with no field name.
  std::string body =
      part(R"(form-data; name="quoted \"name\""; filename="C:\photos\a.jpg")", "1") +
      part(R"(form-data; name=plain; filename*=UTF-8''%E0%B8%A0%E0%B8%B2%E0%B8%9E.jpg; filename="fallback.jpg")", "2") +
      part(R"(FORM-DATA; NAME="upper"; FILENAME="u.txt")", "3") +
      part(R"(form-data; name="empty-file"; filename="")", "") + part(R"(attachment; name="skipped")", "4") +
      part(R"(form-data; filename="nameless.txt")", "5") + "--XyZ--\r\n";
  RequestFixture f(kType, body);
  auto form = parseMultipartForm(f.r);
  ASSERT_TRUE(form.has_value()) << form.error().message;
  auto quoted = form->files("quoted \"name\"");
  ASSERT_EQ(quoted.size(), 1u);
  // Backslashes before ordinary characters are kept: Windows paths arrive whole.
  EXPECT_EQ(quoted[0]->fileName, "C:\\photos\\a.jpg");
  auto plain = form->files("plain");
  ASSERT_EQ(plain.size(), 1u);
  // The encoded filename* wins over the plain one, even though the plain one comes after it.
  EXPECT_EQ(plain[0]->fileName, "ภาพ.jpg");
  ASSERT_EQ(form->files("upper").size(), 1u);
  // A file input left empty arrives with filename="": it is a value, not a file.
  EXPECT_TRUE(form->files("empty-file").empty());
  EXPECT_EQ(form->value("empty-file"), "");
  EXPECT_EQ(form->value("skipped"), std::nullopt);
  // The quoted, plain and upper parts. The one with an empty filename became a value, and the one
  // with no name is left out.
  EXPECT_EQ(form->fileParts.size(), 3u);
}

TEST_F(MultipartTest, LineFeedOnlyBodiesAndTransportPadding) {
  // Line feeds alone end the lines, spaces or a tab may follow a delimiter, and the second header
  // continues on a line that starts with a space.
  std::string body =
      "--XyZ  \n"
      "Content-Disposition: form-data; name=\"a\"\n\nalpha\n"
      "--XyZ\t\nContent-Disposition: form-data;\n name=\"b\"\n\nbeta\n--XyZ--";
  RequestFixture f(kType, body, {}, 3);
  auto form = parseMultipartForm(f.r);
  ASSERT_TRUE(form.has_value()) << form.error().message;
  EXPECT_EQ(form->get("a"), "alpha");
  EXPECT_EQ(form->get("b"), "beta");
}

// Here the blank line that ends the headers also serves as the line break before the next
// delimiter, so the content in between is empty.
TEST_F(MultipartTest, AnEmptyPartMayMeetTheBoundaryWithoutALineBreak) {
  RequestFixture f(kType,
                   "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n--XyZ\r\n"
                   "Content-Disposition: form-data; name=\"b\"\r\n\r\nb\r\n--XyZ--");
  auto form = parseMultipartForm(f.r);
  ASSERT_TRUE(form.has_value()) << form.error().message;
  EXPECT_EQ(form->bodyValues, (Pairs{{"a", ""}, {"b", "b"}}));
}

TEST_F(MultipartTest, AnEmptyFormIsNotAnError) {
  // The closing delimiter is there, which makes this a complete form with no parts. A body of no
  // bytes at all is an error instead, as a later test shows.
  RequestFixture f(kType, "--XyZ--\r\n");
  auto form = parseMultipartForm(f.r);
  ASSERT_TRUE(form.has_value()) << form.error().message;
  EXPECT_TRUE(form->bodyValues.empty());
  EXPECT_TRUE(form->fileParts.empty());
}

TEST_F(MultipartTest, PartsBeyondTheMemoryLimitGoToTemporaryFilesWithoutAName) {
  const std::string big(5000, 'B');
  std::string body = part(R"(form-data; name="f"; filename="small.bin")", "tiny") +
                     part(R"(form-data; name="f"; filename="big.bin")", big) + part(R"(form-data; name="v")", "value") +
                     "--XyZ--\r\n";
  // Watches the descriptor without owning it, so its expiry shows when the last owner let go.
  std::weak_ptr<const base::FileDescriptor> spilled;
  {
    RequestFixture f(kType, body, {}, 700);
    // Under a limit of 1000 bytes the 4-byte file stays in memory and the one of 5000 goes to
    // disk.
    auto form = parseMultipartForm(f.r, 1000);
    ASSERT_TRUE(form.has_value()) << form.error().message;
    auto files = form->files("f");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_FALSE(files[0]->onDisk());
    EXPECT_EQ(files[0]->memory, "tiny");
    ASSERT_TRUE(files[1]->onDisk());
    EXPECT_TRUE(files[1]->memory.empty());
    EXPECT_EQ(files[1]->size, big.size());
    // The file lies in the temp directory's file system but under no name, so nothing
    // can stay behind it, whatever ends the process.
    struct stat file {
    }, folder{};
    // The file has no name to look up, so its details must come from the open descriptor.
    ASSERT_EQ(::fstat(files[1]->file->get(), &file), 0);
    ASSERT_EQ(::stat(dir.c_str(), &folder), 0);
    EXPECT_EQ(file.st_dev, folder.st_dev);
    // No directory entry refers to the file; the system frees it once the last descriptor closes.
    EXPECT_EQ(file.st_nlink, 0u);
    EXPECT_EQ(file.st_size, static_cast<off_t>(big.size()));
    EXPECT_EQ(tempFileCount(), 0u);
    EXPECT_EQ(readAll(*files[1]), big);
    EXPECT_EQ(readAll(*files[1]), big);  // every reader starts at the beginning
    EXPECT_EQ(form->get("v"), "value");
    spilled = files[1]->file;

    // Moving the form moves the ownership of the file with it.
    Form moved = std::move(*form);
    // The weak pointer adds no owner, so the form that took over the parts is what keeps the
    // descriptor open here.
    EXPECT_FALSE(spilled.expired());
    EXPECT_EQ(moved.files("f").size(), 2u);
  }
  EXPECT_TRUE(spilled.expired());  // closed with the form
  EXPECT_EQ(tempFileCount(), 0u);
}

// Values have to stay in memory, whereas files can go to disk. 600 + 700 bytes exceed the 1000
// allowed, so the file that was already in memory is written out to make room.
TEST_F(MultipartTest, ValuesMakeRoomByMovingFilesOutOfMemory) {
  std::string body = part(R"(form-data; name="f"; filename="a.bin")", std::string(600, 'a')) +
                     part(R"(form-data; name="text")", std::string(700, 't')) + "--XyZ--\r\n";
  RequestFixture f(kType, body);
  auto form = parseMultipartForm(f.r, 1000);
  ASSERT_TRUE(form.has_value()) << form.error().message;
  EXPECT_EQ(form->get("text"), std::string(700, 't'));
  auto files = form->files("f");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0]->onDisk());
  EXPECT_EQ(readAll(*files[0]), std::string(600, 'a'));
}

// The file is on disk and no longer counts, but the two values need 600 + 600 = 1200 bytes and
// there is nothing left to move out.
TEST_F(MultipartTest, ValuesBeyondTheLimitAreAnErrorAndLeaveNoFiles) {
  std::string body = part(R"(form-data; name="f"; filename="big.bin")", std::string(3000, 'x')) +
                     part(R"(form-data; name="a")", std::string(600, 'a')) +
                     part(R"(form-data; name="b")", std::string(600, 'b')) + "--XyZ--\r\n";
  RequestFixture f(kType, body);
  auto form = parseMultipartForm(f.r, 1000);
  ASSERT_FALSE(form.has_value());
  EXPECT_EQ(form.error().message, "multipart: message too large");
  EXPECT_EQ(tempFileCount(), 0u);
}

TEST_F(MultipartTest, TruncatedOrMalformedBodiesAreErrorsAndLeaveNoFiles) {
  const std::string whole = part(R"(form-data; name="f"; filename="a.bin")", std::string(4000, 'a')) +
                            part(R"(form-data; name="g"; filename="b.bin")", std::string(4000, 'b')) + "--XyZ--\r\n";
  // Cut inside the preamble line, inside headers, inside the first and second file
  // (after the first went to disk) and just before the closing dashes.
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{30}, std::size_t{2000}, std::size_t{5000},
                          whole.size() - 12, whole.size() - 4}) {
    RequestFixture f(kType, whole.substr(0, cut), {}, 512);
    // The limit of 1000 sends the first file of 4000 bytes to disk, so the later cuts happen while
    // a temporary file is open.
    auto form = parseMultipartForm(f.r, 1000);
    ASSERT_FALSE(form.has_value()) << "cut at " << cut;
    EXPECT_TRUE(form.error().message.starts_with("multipart: ")) << form.error().message;
    EXPECT_EQ(tempFileCount(), 0u) << "cut at " << cut;
  }
  RequestFixture empty(kType, "");
  auto none = parseMultipartForm(empty.r);
  ASSERT_FALSE(none.has_value());
  // A body that ends before its first delimiter has a message of its own, different from one cut
  // inside a part.
  EXPECT_EQ(none.error().message, "multipart: NextPart: EOF");

  // In order: a header without a colon, a continuation line with nothing to continue, a quote left
  // open, a parameter given twice, and text after a delimiter that leaves the part without an end.
  const std::vector<std::string> malformed = {
      "--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--\r\n",
      "--XyZ\r\n Content-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--XyZ--\r\n",
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--XyZ--\r\n",
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"; name=\"b\"\r\n\r\nx\r\n--XyZ--\r\n",
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--XyZ junk\r\n",
  };
  for (const std::string& body : malformed) {
    RequestFixture f(kType, body);
    EXPECT_FALSE(parseMultipartForm(f.r).has_value()) << body;
  }
}

// Bytes that look like the start of a delimiter without being one, with such near
// misses placed around every multiple of `period`, where reads and the reader's
// window are likely to end.
std::string awkwardContent(std::size_t size, std::size_t period) {
  std::string out(size, '\0');
  // The first term runs through the 256 byte values and the second shifts that cycle every 977
  // bytes, so blocks that were swapped or repeated show up in the comparison.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  for (std::size_t at = period; at < size; at += period) {
    // The offsets put the near misses one, four and nine bytes before the multiple. Later ones
    // overwrite parts of earlier ones: around 65536 the bytes from 65527 on become
    // "\r\n--Xy\n--XyZxy".
    for (std::size_t back : {std::size_t{1}, std::size_t{4}, std::size_t{9}}) {
      std::string_view miss = back == 4 ? "\r\n--XyZx" : "\r\n--Xy";
      // Skips a near miss that would start before the content or run past its end. Each
      // replacement is as long as what it replaces, so the size stays as asked.
      if (at >= back && at - back + miss.size() <= size) out.replace(at - back, miss.size(), miss);
    }
  }
  return out;
}

TEST_F(MultipartTest, LargePartsCrossTheReadWindowIntact) {
  constexpr std::size_t kWindowish = 256 << 10;
  struct Case {
    std::size_t size;
    std::size_t step;
    std::size_t limit;  // memory limit: small ones send the part to a temporary file
  };
  // The sizes fall one below, at and one above 262144, then well beyond it. The last two exceed
  // their limits, 786449 over 300000 and 1048576 over 524288, and so end up in a temporary file.
  const std::vector<Case> cases = {
      {kWindowish - 1, 1 << 20, kMultipartMemoryLimit},
      {kWindowish, 65536, kMultipartMemoryLimit},
      {kWindowish + 1, 4093, kMultipartMemoryLimit},
      {3 * kWindowish + 17, 1 << 20, kMultipartMemoryLimit},
      {3 * kWindowish + 17, 100000, 300000},
      {1 << 20, 7919, 1 << 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " step " << c.step << " limit " << c.limit);
    const std::string content = awkwardContent(c.size, 65536);
    std::string body = part(R"(form-data; name="f"; filename="big.bin")", content) +
                       part(R"(form-data; name="v")", "after") + "--XyZ--\r\n";
    RequestFixture f(kType, body, {}, c.step);
    f.r.headers.set("Content-Length", std::to_string(body.size()));
    auto form = parseMultipartForm(f.r, c.limit);
    ASSERT_TRUE(form.has_value()) << form.error().message;
    auto files = form->files("f");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]->size, content.size());
    // A part that exactly fills the limit would still stay in memory; it goes to disk only above
    // it.
    EXPECT_EQ(!files[0]->onDisk(), c.size <= c.limit);
    EXPECT_TRUE(readAll(*files[0]) == content);
    // Arrives only if the reader found the real delimiter right after the large part and skipped
    // the near misses.
    EXPECT_EQ(form->get("v"), "after");
  }
}

TEST_F(MultipartTest, ReaderHandsOutViewsAndCopiesAlike) {
  const std::string first = awkwardContent(700000, 50000);
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + first +
                           "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nsecond\r\n--XyZ--\r\n";
  // Declared before the reader, which draws from it until the end of the test.
  SlicedBodyReader source(body, 30000);
  MultipartReader reader(source, "XyZ");
  auto headers = reader.nextPart();
  ASSERT_TRUE(headers.has_value() && headers->has_value());
  std::string got;
  char small[333];
  // Starts with a view and then changes method at each turn, so both must continue from the same
  // position without losing or repeating bytes.
  for (bool copy = false;; copy = !copy) {
    // Alternates copying reads with views, of different sizes.
    if (copy) {
      auto n = reader.read(small);
      ASSERT_TRUE(n.has_value()) << n.error().message;
      if (*n == 0) break;
      got.append(small, *n);
    } else {
      // The parity of what was read so far switches between a capped view and one as large as the
      // reader can give.
      auto view = reader.readSome(got.size() % 2 ? 100000 : std::numeric_limits<std::size_t>::max());
      ASSERT_TRUE(view.has_value()) << view.error().message;
      // An empty view marks the end of the part, as a count of 0 does for read().
      if (view->empty()) break;
      // The bytes are copied before the reader is called again, so the test does not rely on a
      // view lasting beyond that.
      got.append(*view);
    }
  }
  EXPECT_TRUE(got == first);
  auto next = reader.nextPart();
  ASSERT_TRUE(next.has_value() && next->has_value());
  auto rest = reader.readSome();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "second");
  auto end = reader.nextPart();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  // Everything up to the closing dashes was consumed; the final line break may remain.
  EXPECT_GE(reader.bodyOffset(), body.size() - 2);
  EXPECT_LE(reader.bodyOffset(), body.size());
}

// The one header value has 600,000 bytes, so it cannot fit into a window of 256 KiB. The limit of
// 1 MiB is set by hand, because the default refuses even a header of 20,000 bytes.
TEST_F(MultipartTest, AHeaderLineLongerThanTheWindowIsReadWhenTheLimitAllowsIt) {
  const std::string value(600000, 'h');
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Long: " + value + "\r\n\r\nx\r\n--XyZ--\r\n";
  // The first step leaves the size of a read to the reader; the second, 70001, makes the line
  // arrive in many uneven pieces.
  for (std::size_t step : {std::size_t{1} << 20, std::size_t{70001}}) {
    SlicedBodyReader source(body, step);
    MultipartReader reader(source, "XyZ", MultipartLimits{.maxHeaderBytes = 1 << 20});
    auto headers = reader.nextPart();
    ASSERT_TRUE(headers.has_value()) << headers.error().message;
    ASSERT_TRUE(headers->has_value());
    EXPECT_TRUE((*headers)->get("X-Long") == value);
    auto content = reader.readSome();
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(*content, "x");
  }
}

TEST_F(MultipartTest, RoomSetAsideForPartsInMemoryStaysBounded) {
  // Each small file part may set room aside for the large one that follows; what it
  // does not use must not pile up part after part.
  constexpr std::size_t kLimit = 8 << 20;
  std::string body;
  for (int i = 0; i < 100; ++i) body += part(R"(form-data; name="f"; filename="s.bin")", "small");
  // The 100 small parts hold 500 bytes and this one 6 MiB, which together stay below the 8 MiB
  // limit, so no part has to go to disk.
  body += part(R"(form-data; name="f"; filename="large.bin")", std::string(6 << 20, 'L')) + "--XyZ--\r\n";
  RequestFixture f(kType, body);
  f.r.headers.set("Content-Length", std::to_string(body.size()));
  auto form = parseMultipartForm(f.r, kLimit);
  ASSERT_TRUE(form.has_value()) << form.error().message;
  auto files = form->files("f");
  ASSERT_EQ(files.size(), 101u);
  std::size_t room = 0;
  for (const FilePart* p : files) {
    EXPECT_FALSE(p->onDisk());
    // Adds up what is allocated and not what is used, since unused room is the very thing being
    // tested.
    room += p->memory.capacity();
  }
  EXPECT_EQ(files[0]->memory, "small");
  EXPECT_EQ(files[100]->size, 6u << 20);
  // Allows 2 * 8 + 6 = 22 MiB. If each small part kept room for the large one, about 600 MiB would
  // be held instead.
  EXPECT_LE(room, 2 * kLimit + (6u << 20));
}

// ---- bodies the server kept in a file ------------------------------------------

// A request whose body the server kept in an unnamed temporary file, as the loop does
// for an upload larger than it keeps in memory.
struct SpooledFixture {
  Request r;
  // The request points at this member, so the fixture has to stay where it was built and not be
  // copied or moved.
  RequestBody body;

  SpooledFixture(std::string contentType, std::string_view bodyText) {
    r.method = "POST";
    r.path = "/submit";
    r.headers.set("Content-Type", std::move(contentType));
    // Gives the full length as a client would, also in tests where the text passed in is a body
    // cut short.
    r.headers.set("Content-Length", std::to_string(bodyText.size()));
    EXPECT_TRUE(body.append(bodyText, 0));  // nothing kept in memory: all in the file
    r.body = &body;
  }
};

// Two descriptors in one file system with the same inode number refer to the same file, which is
// how the test tells a shared file from a copy.
ino_t inodeOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

TEST_F(MultipartTest, FilePartsOfASpooledBodyStayWhereTheyLieInTheBodyFile) {
  const std::string large = awkwardContent(700000, 65536);  // line breaks and near delimiters throughout
  // Lines that resemble the delimiter but carry on with another character, so a search that stops
  // at "--XyZ" would cut the part short.
  const std::string tricky = "--XyZz\r\n--XyZ_\r\n--Xy\r\n--XyZ-x\r\n\r\n";
  // Starts and ends with a line break of its own; only the one added before the delimiter may be
  // taken off.
  const std::string last = "\r\nends right before the closing delimiter\r\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"large.jpg", large}, {"empty.png", ""}, {"tricky.bin", tricky}, {"last.gif", last}};
  std::string body = "preamble\r\n" + part(R"(form-data; name="title")", "สวัสดี");
  for (const auto& [name, content] : files)
    body += part(R"(form-data; name="f"; filename=")" + name + "\"", content, "image/jpeg");
  body.resize(body.size() - 2);  // the last part ends at the closing delimiter, and the body with it
  body += "\r\n--XyZ--";

  std::weak_ptr<const base::FileDescriptor> held;
  {
    SpooledFixture f(kType, body);
    ASSERT_TRUE(f.body.file().has_value());
    // Noted before parsing, to be compared with the file behind each part.
    const ino_t bodyFile = inodeOf(f.body.file()->fd);
    // The memory limit is far below the large part: parts in the body's file do not count.
    auto form = parseMultipartForm(f.r, 1000);
    ASSERT_TRUE(form.has_value()) << form.error().message;
    EXPECT_EQ(form->get("title"), "สวัสดี");
    auto parts = form->files("f");
    ASSERT_EQ(parts.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i].first);
      const FilePart& p = *parts[i];
      EXPECT_EQ(p.fileName, files[i].first);
      EXPECT_EQ(p.contentType, "image/jpeg");
      ASSERT_TRUE(p.onDisk());
      EXPECT_TRUE(p.inBody);
      EXPECT_TRUE(p.memory.empty());
      EXPECT_EQ(p.size, files[i].second.size());
      // Checked first, because comparing from an offset beyond the end of the string would throw.
      ASSERT_LE(p.offset + p.size, body.size());
      // The offset counts from the start of the body's file, which here is the start of the body,
      // so it can index the original text directly.
      EXPECT_TRUE(body.compare(p.offset, p.size, files[i].second) == 0);
      EXPECT_EQ(inodeOf(p.file->get()), bodyFile);  // the body's own file, no copy of it
      EXPECT_TRUE(readAll(p) == files[i].second);
      EXPECT_TRUE(readAll(p) == files[i].second);  // every reader starts at the part's start
    }
    // The 9 bytes left are the line break and "--XyZ--": 2 + 7.
    EXPECT_EQ(parts.back()->offset + parts.back()->size + 9, body.size());
    EXPECT_EQ(tempFileCount(), 0u);

    // The form holds the file for as long as it lives, also once the server has let the
    // body go.
    held = parts[0]->file;
    // Drops the body's hold on the file. The parts share ownership of the descriptor, so the first
    // one can still be read in full.
    f.body.clear();
    EXPECT_TRUE(readAll(*parts[0]) == large);
  }
  EXPECT_TRUE(held.expired());  // closed with the form
}

TEST_F(MultipartTest, OnlyBodiesKeptInAFileLeaveTheirPartsInPlace) {
  const std::string content = awkwardContent(5000, 1024);
  const std::string body = part(R"(form-data; name="f"; filename="a.jpg")", content) + "--XyZ--\r\n";
  {
    // A body kept in memory (small, or not from an upload route): parts as always.
    Request r;
    r.headers.set("Content-Type", kType);
    RequestBody inMemory;
    // The second argument is how much may stay in memory. At 1 MiB this body of little over 5000
    // bytes fits, whereas the fixture passes 0 to force a file.
    ASSERT_TRUE(inMemory.append(body, 1 << 20));
    EXPECT_FALSE(inMemory.file().has_value());
    r.body = &inMemory;
    auto form = parseMultipartForm(r, 1 << 20);
    ASSERT_TRUE(form.has_value()) << form.error().message;
    ASSERT_EQ(form->fileParts.size(), 1u);
    EXPECT_FALSE(form->fileParts[0].onDisk());
    EXPECT_FALSE(form->fileParts[0].inBody);
    EXPECT_TRUE(form->fileParts[0].memory == content);
  }
  {
    // The reader tells where a part lies only in a file, and only before it is read.
    SpooledFixture f(kType, body);
    MultipartReader reader(f.body, "XyZ");
    ASSERT_TRUE(reader.nextPart().has_value());
    // Taking 10 bytes out first means that the rest no longer is the whole part, so locatePart()
    // has no extent to give.
    auto some = reader.readSome(10);
    ASSERT_TRUE(some.has_value());
    EXPECT_EQ(*some, content.substr(0, 10));
    auto extent = reader.locatePart();
    ASSERT_TRUE(extent.has_value());
    // No extent is an ordinary answer and not an error; the caller reads the part instead.
    EXPECT_FALSE(extent->has_value());
    std::string rest;
    for (;;) {
      auto bytes = reader.readSome();
      ASSERT_TRUE(bytes.has_value());
      if (bytes->empty()) break;
      rest += *bytes;
    }
    // Asking for the place took nothing away: reading goes on from byte 10.
    EXPECT_TRUE(rest == content.substr(10));
  }
  {
    // This reader has no file behind it, so there is no place to report even before the first
    // read.
    SlicedBodyReader stream(body, 100);
    MultipartReader reader(stream, "XyZ");
    ASSERT_TRUE(reader.nextPart().has_value());
    auto extent = reader.locatePart();
    ASSERT_TRUE(extent.has_value());
    EXPECT_FALSE(extent->has_value());
    auto bytes = reader.readSome(5);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, content.substr(0, 5));
  }
  {
    // A body read from the middle of its file: offsets are the file's.
    const std::string prefix(777, 'p');
    RequestBody kept;
    ASSERT_TRUE(kept.append(prefix + body, 0));
    std::string skipped(prefix.size(), '\0');
    // Moves the body past the prefix. A failed read becomes 0 through value_or and so does not
    // match 777.
    ASSERT_EQ(kept.read(skipped).value_or(0), prefix.size());
    MultipartReader reader(kept, "XyZ");
    ASSERT_TRUE(reader.nextPart().has_value());
    auto extent = reader.locatePart();
    ASSERT_TRUE(extent.has_value() && extent->has_value());
    EXPECT_EQ((*extent)->length, content.size());
    // The text is compared with the prefix in front of it, so an offset counted from where the
    // reader began would be 777 bytes short.
    EXPECT_TRUE((prefix + body).compare((*extent)->offset, content.size(), content) == 0);
    // The content was located and not read; the reader must still step over it to the closing
    // delimiter.
    auto end = reader.nextPart();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
}

TEST_F(MultipartTest, SpooledBodiesThatBreakOffAreErrorsAsBefore) {
  const std::string content = awkwardContent(300000, 65536);
  const std::string whole = part(R"(form-data; name="f"; filename="a.jpg")", content) + "--XyZ--\r\n";
  // The closing delimiter never came: the part is not whole, the form is an error.
  SpooledFixture cut(kType, std::string_view(whole).substr(0, 200000));
  auto form = parseMultipartForm(cut.r);
  ASSERT_FALSE(form.has_value());
  EXPECT_EQ(form.error().message, "multipart: unexpected EOF");
  // The client went away after the whole part: the error read with the body stands.
  SpooledFixture gone(kType, std::string_view(whole).substr(0, whole.size() - 4));
  gone.body.setError("client gone");
  form = parseMultipartForm(gone.r);
  ASSERT_FALSE(form.has_value());
  // The body's own error is passed on with the prefix, in place of the general message about an
  // unexpected end.
  EXPECT_EQ(form.error().message, "multipart: client gone");
}

TEST_F(MultipartTest, PartHeadersAreLimited) {
  std::string longHeader = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Long: " + std::string(20000, 'h') +
                           "\r\n\r\nx\r\n--XyZ--\r\n";
  RequestFixture f(kType, longHeader);
  auto form = parseMultipartForm(f.r);
  ASSERT_FALSE(form.has_value());
  EXPECT_EQ(form.error().message, "multipart: part headers too large");

  std::string many = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n";
  // 200 lines of 8 bytes make 1600, less than a tenth of the header refused above, yet this part
  // is refused as well.
  for (int i = 0; i < 200; ++i) many += "X-H: 1\r\n";
  many += "\r\nx\r\n--XyZ--\r\n";
  RequestFixture g(kType, many);
  EXPECT_FALSE(parseMultipartForm(g.r).has_value());
}

TEST_F(MultipartTest, RequestsThatAreNotMultipartFormData) {
  struct Case {
    std::string contentType;
    std::string message;
  };
  // The type is judged before the boundary: multipart/mixed has a usable boundary and still gets
  // the first message. An empty boundary counts as none, quoted or not.
  const std::vector<Case> cases = {
      {"", "request Content-Type isn't multipart/form-data"},
      {"application/x-www-form-urlencoded", "request Content-Type isn't multipart/form-data"},
      {"multipart/mixed; boundary=XyZ", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=\"\"", "no multipart boundary param in Content-Type"},
  };
  for (const auto& c : cases) {
    // The body is well formed in each case, so the header alone causes the error.
    RequestFixture f(c.contentType, part(R"(form-data; name="a")", "1") + "--XyZ--\r\n");
    auto form = parseMultipartForm(f.r);
    ASSERT_FALSE(form.has_value()) << c.contentType;
    EXPECT_EQ(form.error().message, c.message) << c.contentType;
  }
  // Quotes around a boundary are not part of it, so the body still uses plain "--XyZ".
  RequestFixture quoted("multipart/form-data; boundary=\"XyZ\"", part(R"(form-data; name="a")", "1") + "--XyZ--");
  auto form = parseMultipartForm(quoted.r);
  ASSERT_TRUE(form.has_value()) << form.error().message;
  EXPECT_EQ(form->get("a"), "1");
}

TEST(ParseMediaType, ParametersAndErrors) {
  // Mixes what the format allows: upper case, spaces around the semicolons, an escaped quote
  // inside a quoted value and a semicolon at the end.
  auto t = parseMediaType(R"(Multipart/Form-Data ; Boundary="a b\"c" ; charset=utf-8;)");
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(t->value, "multipart/form-data");
  ASSERT_NE(t->param("boundary"), nullptr);
  EXPECT_EQ(*t->param("boundary"), "a b\"c");
  // Parameter names are found whatever their case, while the values keep theirs.
  EXPECT_EQ(*t->param("CHARSET"), "utf-8");
  EXPECT_EQ(t->param("missing"), nullptr);
  // Among these, "a=1; A=2" fails because names that differ only in case are the same parameter,
  // and "a=b c" because a space needs quotes.
  for (std::string bad :
       {"", "text", "/plain", "text/plain; a", "text/plain; a=\"open", "text/plain; a=1; A=2", "text/plain; a=b c"}) {
    EXPECT_FALSE(parseMediaType(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zarvo::http
