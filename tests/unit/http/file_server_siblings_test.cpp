// The file server's precompressed siblings ("x.css.br", "x.css.gz" beside "x.css") and
// its Cache-Control, through the recorder over a temporary directory, for both the
// rooted file server and the file routine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "http/compression.hpp"
#include "http/file_server.hpp"
#include "http/recorder.hpp"

namespace zarvo::http {
namespace {

namespace fs = std::filesystem;

// Builds a small site in a temporary directory, asks for its files through a recorder and checks
// which bytes and headers come back. SetUp writes the files with their siblings and then fixes the
// modification times, because those times decide whether a sibling counts as fresh. serve() turns
// a path and headers into a request and sends it either to the rooted handler made in SetUp or
// straight to serveFile, so one table of cases can hold both to the same answers.
constexpr std::int64_t kSecond = 1704164645;
// Has digits below the millisecond, so cutting it changes it: 123,456,789 ns becomes 123,000,000
// ns. A round value would hide the difference between a file's time and a sibling's.
constexpr long kNanos = 123'456'789;

// The stream is flushed and closed when it goes out of scope, so a setModified() that follows is
// not undone by a late write.
void writeFile(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Returns void because ASSERT_EQ may only be used in functions that do.
void setModified(const fs::path& p, std::int64_t sec, long nsec) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Gives the same text at every call, so tests can call it again for the expected body. It is 5690
// bytes long: 200 lines of 26 fixed characters plus 490 digits.
std::string sheet() {
  std::string s;
  for (int i = 0; i < 200; ++i) s += ".row-" + std::to_string(i) + " { margin: 0 auto; }\n";
  return s;
}

class SiblingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time in separate trees.
    root = fs::temp_directory_path() / ("zarvo-siblings-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left.
    fs::remove_all(root);
    fs::create_directories(root / "css");
    // Siblings whose bytes say which file was sent; their times as the site's build sets
    // them: the file's, cut to the millisecond.
    writeFile(root / "css" / "a.css", sheet());
    // These 14 bytes are also the Content-Length that the HEAD test expects.
    writeFile(root / "css" / "a.css.br", "BROTLI-SIBLING");
    writeFile(root / "css" / "a.css.gz", "GZIP-SIBLING");
    // Times are set after the writes, since writing a file moves its modification time to now.
    setModified(root / "css" / "a.css", kSecond, kNanos);
    // Integer division does the cut: 123,456,789 / 1,000,000 is 123, and times 1,000,000 gives
    // 123,000,000. The sibling is thus a little older than its file and must still count as fresh.
    setModified(root / "css" / "a.css.br", kSecond, kNanos / 1'000'000 * 1'000'000);
    // One microsecond below the cut, 122,999,000 ns. The cases expect this sibling to be sent, so
    // a test for equal milliseconds would be too strict.
    setModified(root / "css" / "a.css.gz", kSecond, kNanos / 1'000'000 * 1'000'000 - 1000);
    // Only a gzip sibling.
    writeFile(root / "css" / "g.css", sheet());
    writeFile(root / "css" / "g.css.gz", "GZIP-ONLY");
    setModified(root / "css" / "g.css", kSecond, 0);
    setModified(root / "css" / "g.css.gz", kSecond, 0);
    // Edited after its siblings were made.
    writeFile(root / "css" / "old.css", sheet());
    writeFile(root / "css" / "old.css.br", "STALE");
    writeFile(root / "css" / "old.css.gz", "STALE");
    // Five seconds newer than both siblings, far more than the fraction of a millisecond that
    // a.css is ahead of its own.
    setModified(root / "css" / "old.css", kSecond + 5, 0);
    setModified(root / "css" / "old.css.br", kSecond, 0);
    setModified(root / "css" / "old.css.gz", kSecond, 0);
    // A sibling that is a directory, and siblings beside a picture.
    writeFile(root / "css" / "d.css", sheet());
    fs::create_directories(root / "css" / "d.css.br");
    setModified(root / "css" / "d.css", kSecond, 0);
    // The same time as d.css, so that being a directory is what rules it out, not its age.
    setModified(root / "css" / "d.css.br", kSecond, 0);
    writeFile(root / "p.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(4000, 'x'));
    writeFile(root / "p.png.br", "PNG-SIBLING");
    setModified(root / "p.png", kSecond, 0);
    // As new as the picture, so the kind of file is what keeps this sibling from being sent.
    setModified(root / "p.png.br", kSecond, 0);
    rooted = fileServer(root, "no-cache");
  }
  void TearDown() override { fs::remove_all(root); }

  static Request request(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> h) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.target = r.path;
    for (auto& [n, v] : h) r.headers.add(n, v);
    return r;
  }
  // Through the rooted server, or with `routine` through the file routine.
  ResponseRecorder serve(std::string path, std::vector<std::pair<std::string, std::string>> h = {},
                         std::string method = "GET", bool routine = false) {
    // The path is copied, not moved, because the routine branch below still needs it.
    Request r = request(std::move(method), path, std::move(h));
    ResponseRecorder w;
    if (routine) {
      // The leading slash must go: joining root with an absolute path such as "/css/a.css" would
      // drop root and give "/css/a.css" itself.
      serveFile(r, w, (root / path.substr(1)).string(), "no-cache");
    } else {
      rooted(r, w);
    }
    return w;
  }

  fs::path root;
  Handler rooted;
};

TEST_F(SiblingTest, TheAcceptedFreshSiblingIsSentAsItIs) {
  struct Case {
    std::string path, accept, body, encoding;
  };
  // With equal weights br wins over gzip. In "br;q=0.5, gzip" the gzip entry has the implied
  // weight 1 and wins, and a weight of 0 refuses a coding.
  const std::vector<Case> cases = {
      {"/css/a.css", "gzip, deflate, br", "BROTLI-SIBLING", "br"},
      {"/css/a.css", "gzip", "GZIP-SIBLING", "gzip"},
      {"/css/a.css", "br;q=0.5, gzip", "GZIP-SIBLING", "gzip"},
      {"/css/a.css", "br;q=0, gzip;q=0", sheet(), ""},
      {"/css/a.css", "", sheet(), ""},
      {"/css/g.css", "br, gzip", "GZIP-ONLY", "gzip"},  // no .br: the next best
      {"/css/g.css", "br", sheet(), ""},
      {"/css/old.css", "br, gzip", sheet(), ""},                                           // stale siblings
      {"/css/d.css", "br", sheet(), ""},                                                   // not a file
      {"/p.png", "br", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(4000, 'x'), ""},  // not text
  };
  for (bool routine : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + " [" + c.accept + "]" + (routine ? " routine" : " rooted"));
      std::vector<std::pair<std::string, std::string>> h;
      // An empty accept means that no header is sent at all, not one with an empty value.
      if (!c.accept.empty()) h.emplace_back("Accept-Encoding", c.accept);
      auto w = serve(c.path, h, "GET", routine);
      EXPECT_EQ(w.code(), 200);
      EXPECT_EQ(w.body, c.body);
      EXPECT_EQ(w.headers().get("Content-Encoding"), c.encoding);
      // The length is that of the bytes sent: 14 for the Brotli sibling of a.css, not the 5690 of
      // the sheet.
      EXPECT_EQ(w.headers().get("Content-Length"), std::to_string(c.body.size()));
      // The type follows the requested name and not the sibling's suffix. Vary is expected on the
      // plain answers too, because a cache must know that another Accept-Encoding could have
      // brought another form.
      if (c.path.ends_with(".css")) {
        EXPECT_EQ(w.headers().get("Content-Type"), "text/css; charset=utf-8");
        EXPECT_EQ(w.headers().get("Vary"), "Accept-Encoding");
      } else {
        EXPECT_FALSE(w.headers().has("Vary"));
      }
    }
  }
}

// The three forms share one URL, so each needs its own tag; otherwise a cache could confirm one
// form with the tag of another.
TEST_F(SiblingTest, EachFormHasItsOwnTagAndRevalidates) {
  auto plain = serve("/css/a.css");
  auto br = serve("/css/a.css", {{"Accept-Encoding", "br"}});
  auto gz = serve("/css/a.css", {{"Accept-Encoding", "gzip"}});
  std::string tag(plain.headers().get("ETag"));
  // The next lines cut off the last character to put a suffix inside the quotes, turning a tag
  // like "abc" into "abc-br".
  ASSERT_TRUE(tag.ends_with('"'));
  EXPECT_EQ(br.headers().get("ETag"), tag.substr(0, tag.size() - 1) + "-br\"");
  EXPECT_EQ(gz.headers().get("ETag"), tag.substr(0, tag.size() - 1) + "-gzip\"");
  EXPECT_EQ(br.headers().get("Last-Modified"), plain.headers().get("Last-Modified"));

  auto again =
      serve("/css/a.css", {{"Accept-Encoding", "br"}, {"If-None-Match", std::string(br.headers().get("ETag"))}});
  EXPECT_EQ(again.code(), 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.headers().get("Vary"), "Accept-Encoding");
  EXPECT_EQ(again.headers().get("Cache-Control"), "no-cache");
  EXPECT_FALSE(again.headers().has("Content-Encoding"));
  // The Brotli form's tag does not stand for the gzip form.
  auto other =
      serve("/css/a.css", {{"Accept-Encoding", "gzip"}, {"If-None-Match", std::string(br.headers().get("ETag"))}});
  EXPECT_EQ(other.code(), 200);
  EXPECT_EQ(other.body, "GZIP-SIBLING");
}

// Range positions count bytes of the plain file, so a range request gets no sibling even when br
// is accepted.
TEST_F(SiblingTest, RangesAndHeadUseTheRightForm) {
  auto range = serve("/css/a.css", {{"Accept-Encoding", "br"}, {"Range", "bytes=0-9"}});
  EXPECT_EQ(range.code(), 206);
  EXPECT_EQ(range.body, sheet().substr(0, 10));
  EXPECT_FALSE(range.headers().has("Content-Encoding"));
  EXPECT_EQ(range.headers().get("Content-Range"), "bytes 0-9/" + std::to_string(sheet().size()));

  auto head = serve("/css/a.css", {{"Accept-Encoding", "br"}}, "HEAD");
  EXPECT_EQ(head.code(), 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers().get("Content-Encoding"), "br");
  // The length of "BROTLI-SIBLING", although HEAD sends no body.
  EXPECT_EQ(head.headers().get("Content-Length"), "14");

  // Other methods never get a sibling.
  auto post = serve("/css/a.css", {{"Accept-Encoding", "br"}}, "POST");
  EXPECT_FALSE(post.headers().has("Content-Encoding"));
}

// The policy belongs to answers that carry the file. The loop covers a missing file, a directory
// with and without its slash, a range beyond the 5690 bytes and a precondition that fails.
TEST_F(SiblingTest, CacheControlOnlyOnTheFilesAnswers) {
  EXPECT_EQ(serve("/css/a.css").headers().get("Cache-Control"), "no-cache");
  EXPECT_EQ(serve("/css/a.css", {{"Range", "bytes=0-1"}}).headers().get("Cache-Control"), "no-cache");
  EXPECT_EQ(serve("/css/a.css", {}, "GET", true).headers().get("Cache-Control"), "no-cache");
  for (auto w : {serve("/css/missing.css"), serve("/css/"), serve("/css"),
                 serve("/css/a.css", {{"Range", "bytes=999999-"}}), serve("/css/a.css", {{"If-Match", "\"other\""}})}) {
    // The status in the message tells which of the five answers broke the rule.
    EXPECT_FALSE(w.headers().has("Cache-Control")) << w.code();
  }
  // Without a policy, nothing is added.
  Request r = request("GET", "/css/a.css", {});
  ResponseRecorder w;
  fileServer(root)(r, w);
  EXPECT_EQ(w.code(), 200);
  EXPECT_FALSE(w.headers().has("Cache-Control"));
}

}  // namespace
}  // namespace zarvo::http
