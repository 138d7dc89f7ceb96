// The file routine and the rooted file server, driven through the recorder over a
// temporary directory: content types, errors, redirects, listings, traversal attempts,
// conditional and range requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/file_server.hpp"
#include "http/multipart.hpp"
#include "http/recorder.hpp"

namespace zarvo::http {
namespace {

namespace fs = std::filesystem;

// Drives two entry points over one directory tree: get() goes through the handler that fileServer
// made for root, and file() calls serveFile with a URL path and a file name given apart. SetUp
// puts root one level below base, with a secret beside it and symbolic links that lead out, so
// tests can search answers for the secret's text. The file digits.txt has fixed content and a
// fixed time, which lets ranges, dates and lengths be written as literals. Tests that need other
// files add them to root, and TearDown removes the whole tree.
constexpr std::int64_t kModified = 1704164645;  // Tue, 02 Jan 2024 03:04:05 GMT
// The same instant as kModified in the HTTP date format; the two must be changed together, and
// with them the dates one second or one day away in the tables below.
const std::string kModifiedText = "Tue, 02 Jan 2024 03:04:05 GMT";
// Twenty distinct bytes, so a slice shows its own position: offsets 0 to 9 hold the digits and 10
// to 19 hold a to j. Byte 15 is f.
const std::string kDigits = "0123456789abcdefghij";
// The length is given because the text contains zero bytes, which would otherwise end it after 8
// of its 16 bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// Opening an existing file empties it and keeps the same file on disk, so a second call edits in
// place instead of replacing it.
void writeFile(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Sets whole seconds, the precision that HTTP dates can express.
void setModified(const fs::path& p, std::int64_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep concurrent tests out of each other's trees.
    base = fs::temp_directory_path() / ("zarvo-files-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
    root = base / "root";
    fs::create_directories(root / "sub");
    fs::create_directories(root / "list" / "zdir");
    fs::create_directories(root / "idxout");
    // Lies beside root and not in it. Tests look for its text to notice an answer that reached
    // outside.
    writeFile(base / "secret.txt", "TOP-SECRET");
    writeFile(root / "digits.txt", kDigits);
    // Must follow the write, which sets the time to now.
    setModified(root / "digits.txt", kModified);
    for (const char* name :
         {"a.css", "page.html", "app.js", "mod.mjs", "data.json", "icon.svg", "font.woff2", "font.woff", "f.ttf",
          "doc.pdf", "movie.mp4", "UPPER.JPG", "x.webp", "x.avif", "favicon.ico", "a.map", "a.wasm", "feed.xml"})
      writeFile(root / name, "content");
    // The bytes are a PNG signature, and the copies without an extension below give the server
    // nothing but content to judge by.
    writeFile(root / "pic.png", kPng);
    writeFile(root / "noext", "<!DOCTYPE html><html><body>hi</body></html>");
    writeFile(root / "blob", kPng);
    writeFile(root / "sub" / "index.html", "<h1>index</h1>");
    // Names that mean something in HTML or in a URL: tags, an entity, a space, a scheme, a query
    // mark, a fragment mark and letters outside ASCII.
    for (const char* name : {"<b>&amp.txt", "a b.txt", "javascript:alert(1)", "ภาษา.txt", "q?x=1#f"})
      writeFile(root / "list" / name, "x");
    // A relative target is resolved from the link's own directory, so this one reaches
    // base/secret.txt.
    fs::create_symlink("../secret.txt", root / "link-out");
    // Links to the parent of root by its absolute path, which puts the secret at
    // /dir-out/secret.txt if links were followed freely.
    fs::create_symlink(base, root / "dir-out");
    // Its target lies inside root, so this link must keep working while the others are refused.
    fs::create_symlink("digits.txt", root / "link-in");
    // Two levels up, because the link itself lies in root/idxout.
    fs::create_symlink("../../secret.txt", root / "idxout" / "index.html");
    handler = fileServer(root);
  }
  // Removing the tree deletes symbolic links themselves and does not follow them, so dir-out,
  // which points back at base, causes no loop.
  void TearDown() override { fs::remove_all(base); }

  // The query travels only in rawQuery; path and target stay free of it.
  static Request request(std::string method, std::string path,
                         std::vector<std::pair<std::string, std::string>> headers = {}, std::string query = {}) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.target = r.path;
    r.rawQuery = std::move(query);
    for (auto& [n, v] : headers) r.headers.add(n, v);
    return r;
  }
  ResponseRecorder get(std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
                       std::string method = "GET", std::string query = {}) {
    Request r = request(std::move(method), std::move(path), std::move(headers), std::move(query));
    // The request holds just a pointer to this empty body, so the body has to live until the
    // handler returns.
    StringBodyReader body;
    r.body = &body;
    ResponseRecorder w;
    handler(r, w);
    return w;
  }
  // The URL path and the file name are separate on purpose: the name says which file to open,
  // while the URL decides redirects and whether the path is acceptable.
  ResponseRecorder file(std::string urlPath, const fs::path& name, std::string query = {}) {
    Request r = request("GET", std::move(urlPath), {}, std::move(query));
    StringBodyReader body;
    r.body = &body;
    ResponseRecorder w;
    serveFile(r, w, name);
    return w;
  }
  // Asks the server for the tag, so that the tests do not depend on how it is composed.
  std::string etag() {
    auto w = get("/digits.txt");
    return std::string(w.headers().get("ETag"));
  }

  fs::path base;
  fs::path root;
  Handler handler;
};

TEST_F(FileServerTest, ContentTypeByExtensionThenBySniffing) {
  // The files named only by extension hold the word "content", so their type can come from the
  // name alone. The last two have no extension and are judged by their bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a.css", "text/css; charset=utf-8"},
      {"/page.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/mod.mjs", "text/javascript; charset=utf-8"},
      {"/digits.txt", "text/plain; charset=utf-8"},
      {"/data.json", "application/json"},
      {"/icon.svg", "image/svg+xml"},
      {"/pic.png", "image/png"},
      {"/UPPER.JPG", "image/jpeg"},
      {"/x.webp", "image/webp"},
      {"/x.avif", "image/avif"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/font.woff2", "font/woff2"},
      {"/font.woff", "font/woff"},
      {"/f.ttf", "font/ttf"},
      {"/doc.pdf", "application/pdf"},
      {"/movie.mp4", "video/mp4"},
      {"/a.map", "application/json"},
      {"/a.wasm", "application/wasm"},
      {"/feed.xml", "text/xml; charset=utf-8"},
      {"/noext", "text/html; charset=utf-8"},
      {"/blob", "image/png"},
  };
  for (const auto& [path, type] : cases) {
    auto w = get(path);
    EXPECT_EQ(w.code(), 200) << path;
    EXPECT_EQ(w.headers().get("Content-Type"), type) << path;
  }
}

TEST_F(FileServerTest, FileBodyAndValidators) {
  auto w = get("/digits.txt");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body, kDigits);
  EXPECT_EQ(w.headers().get("Content-Length"), "20");
  EXPECT_EQ(w.headers().get("Last-Modified"), kModifiedText);
  EXPECT_EQ(w.headers().get("Accept-Ranges"), "bytes");
  // A leading quote means a strong tag; a weak one would begin with W/ and could not match in
  // If-Match or If-Range.
  EXPECT_TRUE(w.headers().get("ETag").starts_with('"'));

  // HEAD must report the headers of GET, the length of 20 included, with no body.
  auto head = get("/digits.txt", {}, "HEAD");
  EXPECT_EQ(head.code(), 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers().get("Content-Length"), "20");
  EXPECT_EQ(head.headers().get("Content-Type"), "text/plain; charset=utf-8");

  // Any method gets the file.
  EXPECT_EQ(get("/digits.txt", {}, "POST").body, kDigits);
}

TEST_F(FileServerTest, LargeFilesArriveWhole) {
  std::string big;
  // The 26-letter cycle does not divide a power of two. A block misplaced by 65536 bytes would be
  // off by 16 letters and the comparison would see it.
  for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 26);
  writeFile(root / "big.bin", big);
  auto w = get("/big.bin");
  EXPECT_EQ(w.headers().get("Content-Length"), std::to_string(big.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print 300,000 characters.
  EXPECT_TRUE(w.body == big);
  auto part = get("/big.bin", {{"Range", "bytes=65000-200000"}});
  EXPECT_EQ(part.code(), 206);
  // Both ends of a range are included: 200000 - 65000 + 1 = 135001 bytes.
  EXPECT_TRUE(part.body == big.substr(65000, 135001));
}

TEST_F(FileServerTest, FileRoutineErrors) {
  auto missing = file("/nothing.css", root / "nothing.css");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.headers().get("Content-Type"), "text/plain; charset=utf-8");

  // Here a regular file is used as a directory, which the system reports with another error than a
  // missing name. The answer is 404 all the same.
  auto underFile = file("/digits.txt/x", root / "digits.txt" / "x");
  EXPECT_EQ(underFile.code(), 404);

  // The file name is fine and the file exists; the ".." in the URL alone causes the 400.
  auto dotdot = file("/sub/../digits.txt", root / "digits.txt");
  EXPECT_EQ(dotdot.code(), 400);
  EXPECT_EQ(dotdot.body, "invalid URL path\n");

  // A request for index.html by name is sent to its directory, and the query string survives the
  // redirect.
  auto index = file("/sub/index.html", root / "sub" / "index.html", "a=1");
  EXPECT_EQ(index.code(), 301);
  EXPECT_EQ(index.headers().get("Location"), "./?a=1");

  auto ok = file("/digits.txt", root / "digits.txt");
  EXPECT_EQ(ok.code(), 200);
  EXPECT_EQ(ok.body, kDigits);
}

TEST_F(FileServerTest, UnreadableFileIsForbidden) {
  writeFile(root / "closed.txt", "x");
  fs::permissions(root / "closed.txt", fs::perms::none);
  // Returns a bool instead of using EXPECT, because a failure recorded in the forked child would
  // not reach the parent's results.
  auto check = [&] {
    auto w = file("/closed.txt", root / "closed.txt");
    return w.code() == 403 && w.body == "403 Forbidden\n";
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  // Permission bits do not stop root: ask from a child that runs as "nobody", which
  // must be able to walk down to the file for the file's own bits to be what stops it.
  for (fs::path dir = root; dir != dir.root_path(); dir = dir.parent_path()) {
    // Stops at the shared temporary directory, so only base and root have their permissions
    // widened.
    if (dir == fs::temp_directory_path()) break;
    // The execute bit on a directory allows passing through it. It is added to the bits already
    // there and gives no right to read the closed file.
    fs::permissions(dir, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  }
  // The change of user happens in a child because the parent must stay root to go on with the
  // other tests and to clean up.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: after setuid the process no longer has the right to change it. _exit
    // leaves at once, without running the exit handlers and test teardown inherited from the
    // parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status means something only if the child ended by exiting and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not drop privileges; 1: not answered 403";
}

TEST_F(FileServerTest, DirectoriesRedirectServeTheirIndexOrAListing) {
  struct Case {
    std::string path;
    std::string query;
    int status;
    std::string location;
    std::string bodyPart;
  };
  // Locations are relative to the requested URL. From /sub, "sub/" leads to /sub/, and from
  // /digits.txt/ the answer "../digits.txt" leads to /digits.txt.
  const std::vector<Case> cases = {
      {"/sub", "", 301, "sub/", ""},
      {"/sub", "x=1", 301, "sub/?x=1", ""},
      {"/sub/", "", 200, "", "<h1>index</h1>"},
      {"/sub/index.html", "", 301, "./", ""},
      {"/list/", "", 200, "", "<pre>"},
      {"/list/zdir", "", 301, "zdir/", ""},
      {"/digits.txt/", "", 301, "../digits.txt", ""},
      {"/", "", 200, "", "digits.txt"},
  };
  for (const auto& c : cases) {
    auto w = get(c.path, {}, "GET", c.query);
    EXPECT_EQ(w.code(), c.status) << c.path;
    // Cases without a redirect have an empty location here, so an unexpected Location header fails
    // too.
    EXPECT_EQ(w.headers().get("Location"), c.location) << c.path;
    // Searching for an empty bodyPart succeeds at position 0, so the redirect cases make no demand
    // on the body.
    EXPECT_NE(w.body.find(c.bodyPart), std::string::npos) << c.path << ": " << w.body;
  }
  // The file routine follows the same directory rules.
  auto redirect = file("/sub", root / "sub");
  EXPECT_EQ(redirect.code(), 301);
  EXPECT_EQ(redirect.headers().get("Location"), "sub/");
  // The URL ends in a slash and the name is a directory, so the routine sends the index.html found
  // in it.
  auto index = file("/sub/", root / "sub");
  EXPECT_EQ(index.body, "<h1>index</h1>");
  EXPECT_EQ(index.headers().get("Content-Type"), "text/html; charset=utf-8");
}

// Each name is escaped twice over in different ways: percent-encoded in the href and HTML-escaped
// in the visible text. Encoding the colon keeps "javascript:" from being read as a scheme.
TEST_F(FileServerTest, ListingEscapesNamesAndSortsThem) {
  auto w = get("/list/");
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(w.headers().get("Content-Type"), "text/html; charset=utf-8");
  // Listed in byte order of the raw names: '<' is 0x3C, then a, j, q and z, and the Thai name last
  // because its first byte is 0xE0. In the first name the '&' is itself escaped, so "&amp" is
  // shown as "&amp;amp".
  const std::vector<std::string> lines = {
      R"(<a href="%3Cb%3E%26amp.txt">&lt;b&gt;&amp;amp.txt</a>)",
      R"(<a href="a%20b.txt">a b.txt</a>)",
      R"(<a href="javascript%3Aalert%281%29">javascript:alert(1)</a>)",
      R"(<a href="q%3Fx%3D1%23f">q?x=1#f</a>)",
      R"(<a href="zdir/">zdir/</a>)",
      R"(<a href="%E0%B8%A0%E0%B8%B2%E0%B8%A9%E0%B8%B2.txt">ภาษา.txt</a>)",
  };
  std::size_t last = 0;
  for (const auto& line : lines) {
    std::size_t at = w.body.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << w.body;
    // Each line must start after the one before it, which checks the order without fixing what
    // stands between them.
    EXPECT_GT(at, last) << "out of order: " << line;
    last = at;
  }
  EXPECT_EQ(w.body.find("<b>"), std::string::npos);
}

TEST_F(FileServerTest, NothingOutsideTheRootIsEverServed) {
  struct Case {
    std::string path;
    int status;
  };
  // Paths with ".." or a missing leading slash are refused as malformed with 400. Links that lead
  // out of root give 404, like a file that does not exist. The path with a zero byte needs its
  // length: 11 for "/digits.txt", 1 for the zero and 17 for the rest make 29.
  const std::vector<Case> cases = {
      {"/../secret.txt", 400},  // what "/%2e%2e/secret.txt" decodes to
      {"/sub/../../secret.txt", 400},
      {"/..", 400},
      {"/..\\secret.txt", 400},
      {"/sub\\..\\..\\secret.txt", 400},
      {"\\..\\secret.txt", 400},
      {std::string("/digits.txt\0/../../secret.txt", 29), 400},
      {"/link-out", 404},            // symbolic link to a file outside
      {"/dir-out/secret.txt", 404},  // through a linked directory outside
      {"/dir-out/", 404},
      {"../secret.txt", 400},  // a path without its leading slash
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      auto w = get(c.path, {}, method);
      EXPECT_EQ(w.code(), c.status) << c.path;
      // The status alone would not show an error answer that still carried the secret.
      EXPECT_EQ(w.body.find("TOP-SECRET"), std::string::npos) << c.path;
    }
  }
  // An index.html that links outside is not used; the directory is listed instead.
  auto idx = get("/idxout/");
  EXPECT_EQ(idx.code(), 200);
  EXPECT_EQ(idx.body.find("TOP-SECRET"), std::string::npos);
  // The link's name may appear in the listing; what it points to may not.
  EXPECT_NE(idx.body.find("index.html"), std::string::npos);
  // Links that stay inside are followed.
  auto in = get("/link-in");
  EXPECT_EQ(in.code(), 200);
  EXPECT_EQ(in.body, kDigits);
}

// Small files that have not changed for two seconds are answered from memory; every
// answer must still be the file as it is on disk now.
TEST_F(FileServerTest, SmallFilesAnsweredFromMemoryFollowTheFileOnDisk) {
  // One file for each thing that can happen to a remembered answer: its file is edited, removed or
  // replaced by a link.
  for (const char* name : {"kept.png", "gone.png", "swap.png"}) writeFile(root / name, kPng);
  // Longer than the two seconds that a file must have rested, so that the requests below can be
  // answered from memory.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // The first request for each file gives the server the chance to remember it before the file
  // changes.
  for (const char* name : {"/kept.png", "/gone.png", "/swap.png"}) ASSERT_EQ(get(name).code(), 200);

  auto first = get("/kept.png");
  auto again = get("/kept.png");
  EXPECT_EQ(again.code(), 200);
  EXPECT_EQ(again.body, kPng);
  // A remembered answer must carry the same headers as the earlier one, validators included.
  for (const char* field : {"Content-Type", "Content-Length", "ETag", "Last-Modified", "Accept-Ranges"})
    EXPECT_EQ(again.headers().get(field), first.headers().get(field)) << field;
  auto head = get("/kept.png", {}, "HEAD");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers().get("Content-Length"), std::to_string(kPng.size()));
  auto range = get("/kept.png", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(range.code(), 206);
  // Byte 0 of the signature is 0x89, so bytes 1 to 3 spell PNG.
  EXPECT_EQ(range.body, "PNG");
  EXPECT_EQ(get("/kept.png", {{"If-None-Match", std::string(first.headers().get("ETag"))}}).code(), 304);

  std::string edited = kPng;
  edited.back() = 'X';  // the same length, changed in place
  writeFile(root / "kept.png", edited);
  // The size is unchanged, so a check of the size alone would still return the old bytes.
  EXPECT_EQ(get("/kept.png").body, edited);

  fs::remove(root / "gone.png");
  EXPECT_EQ(get("/gone.png").code(), 404);

  fs::remove(root / "swap.png");
  fs::create_symlink("../secret.txt", root / "swap.png");
  auto swapped = get("/swap.png");
  EXPECT_EQ(swapped.code(), 404);
  EXPECT_EQ(swapped.body.find("TOP-SECRET"), std::string::npos);
  // The earlier request succeeded with the picture, so this catches old bytes that outlive their
  // file, as the check above catches the link's target.
  EXPECT_EQ(swapped.body.find("PNG"), std::string::npos);
}

TEST_F(FileServerTest, ConditionalRequests) {
  const std::string tag = etag();
  ASSERT_FALSE(tag.empty());
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // If-None-Match outranks If-Modified-Since and accepts a weak tag, whereas If-Match needs a
  // strong one and outranks If-Unmodified-Since. The dates lie around 03:04:05: one second earlier
  // means the file has changed since, and the same instant means it has not. All three HTTP date
  // formats are read, and a date that cannot be read is ignored. A matching If-None-Match gives
  // 304 for GET but 412 for POST.
  const std::vector<Case> cases = {
      {"GET", {{"If-Modified-Since", kModifiedText}}, 304},
      {"HEAD", {{"If-Modified-Since", kModifiedText}}, 304},
      {"GET", {{"If-Modified-Since", "Wed, 03 Jan 2024 00:00:00 GMT"}}, 304},
      {"GET", {{"If-Modified-Since", "Tue, 02 Jan 2024 03:04:04 GMT"}}, 200},
      {"GET", {{"If-Modified-Since", "Tuesday, 02-Jan-24 03:04:05 GMT"}}, 304},
      {"GET", {{"If-Modified-Since", "Tue Jan  2 03:04:05 2024"}}, 304},
      {"GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"POST", {{"If-Modified-Since", kModifiedText}}, 200},
      {"GET", {{"If-None-Match", tag}}, 304},
      {"GET", {{"If-None-Match", "W/" + tag}}, 304},
      {"GET", {{"If-None-Match", "\"other\", " + tag}}, 304},
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"GET", {{"If-None-Match", "\"other\""}}, 200},
      {"GET", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", kModifiedText}}, 200},
      {"POST", {{"If-None-Match", tag}}, 412},
      {"GET", {{"If-Unmodified-Since", "Tue, 02 Jan 2024 03:04:04 GMT"}}, 412},
      {"GET", {{"If-Unmodified-Since", kModifiedText}}, 200},
      {"GET", {{"If-Match", "\"other\""}}, 412},
      {"GET", {{"If-Match", "W/" + tag}}, 412},
      {"GET", {{"If-Match", tag}}, 200},
      {"GET", {{"If-Match", "*"}}, 200},
      {"GET", {{"If-Match", tag}, {"If-Unmodified-Since", "Mon, 01 Jan 2024 00:00:00 GMT"}}, 200},
  };
  for (const auto& c : cases) {
    auto w = get("/digits.txt", c.headers, c.method);
    // Reads the first header without a check, so each case needs at least one.
    std::string label = c.method + " " + c.headers[0].first + ": " + c.headers[0].second;
    EXPECT_EQ(w.code(), c.status) << label;
    if (c.status == 304) {
      EXPECT_EQ(w.body, "") << label;
      // A 304 describes a copy the client already has, and here it must not state a length.
      EXPECT_FALSE(w.headers().has("Content-Length")) << label;
    }
    if (c.status == 200 && c.method == "GET") {
      EXPECT_EQ(w.body, kDigits) << label;
    }
  }
}

TEST_F(FileServerTest, SingleRanges) {
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  };
  // With 20 bytes, "-5" starts at 20 - 5 = 15, and "18-100" is cut to end at 19. In "20-, 5-6" the
  // first range starts past the end and is dropped, which leaves a single plain range. A
  // well-formed range with nothing to send gives 416; one that is malformed or in another unit is
  // ignored and the whole file comes back.
  const std::vector<Case> cases = {
      {"bytes=0-4", 206, "01234", "bytes 0-4/20"},
      {"bytes=-5", 206, "fghij", "bytes 15-19/20"},
      {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
      {"bytes=18-100", 206, "ij", "bytes 18-19/20"},
      {"bytes=-100", 206, kDigits, "bytes 0-19/20"},
      {"bytes= 3-3 ", 206, "3", "bytes 3-3/20"},
      {"bytes=20-, 5-6", 206, "56", "bytes 5-6/20"},
      {"Bytes=1-1", 206, "1", "bytes 1-1/20"},
      {"bytes=20-", 416, "", "bytes */20"},
      {"bytes=25-30", 416, "", "bytes */20"},
      {"bytes=-0", 416, "", "bytes */20"},
      {"bytes=5-2", 200, kDigits, ""},
      {"bytes=abc", 200, kDigits, ""},
      {"bytes=1-2-3", 200, kDigits, ""},
      {"bytes=", 200, kDigits, ""},
      {"items=0-1", 200, kDigits, ""},
      {"0-4", 200, kDigits, ""},
  };
  for (const auto& c : cases) {
    auto w = get("/digits.txt", {{"Range", c.range}});
    EXPECT_EQ(w.code(), c.status) << c.range;
    EXPECT_EQ(w.headers().get("Content-Range"), c.contentRange) << c.range;
    // A 416 carries no part of the file, so its body, length and type are left unchecked.
    if (c.status != 416) {
      EXPECT_EQ(w.body, c.body) << c.range;
      EXPECT_EQ(w.headers().get("Content-Length"), std::to_string(c.body.size())) << c.range;
      EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8") << c.range;
    }
  }
  // Only GET (and HEAD, mirroring it) take ranges.
  EXPECT_EQ(get("/digits.txt", {{"Range", "bytes=0-1"}}, "POST").code(), 200);
  auto head = get("/digits.txt", {{"Range", "bytes=0-1"}}, "HEAD");
  EXPECT_EQ(head.code(), 206);
  EXPECT_EQ(head.body, "");
  // An empty file has nothing to cut: the range is ignored.
  writeFile(root / "empty.txt", "");
  EXPECT_EQ(get("/empty.txt", {{"Range", "bytes=0-1"}}).code(), 200);
}

TEST_F(FileServerTest, MultipleRangesAsMultipartByteranges) {
  // The three ranges come to 2 + 2 + 3 = 7 bytes, fewer than the file's 20, so they are answered
  // in parts. The last three bytes are 17 to 19.
  auto w = get("/digits.txt", {{"Range", "bytes=0-1, 5-6,-3"}});
  ASSERT_EQ(w.code(), 206);
  // The length covers the delimiters and part headers as well as the 7 bytes.
  EXPECT_EQ(w.headers().get("Content-Length"), std::to_string(w.body.size()));
  auto type = parseMediaType(w.headers().get("Content-Type"));
  ASSERT_TRUE(type.has_value());
  EXPECT_EQ(type->value, "multipart/byteranges");
  // A missing parameter comes back as a null pointer, and the boundary is dereferenced below.
  ASSERT_NE(type->param("boundary"), nullptr);

  // Reads the answer back with the multipart reader, which refers to this body and so must not
  // outlive it.
  StringBodyReader body(w.body);
  MultipartReader reader(body, *type->param("boundary"));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"bytes 0-1/20", "01"}, {"bytes 5-6/20", "56"}, {"bytes 17-19/20", "hij"}};
  for (const auto& [range, bytes] : expected) {
    auto part = reader.nextPart();
    ASSERT_TRUE(part.has_value()) << part.error().message;
    ASSERT_TRUE(part->has_value());
    EXPECT_EQ((*part)->get("Content-Range"), range);
    EXPECT_EQ((*part)->get("Content-Type"), "text/plain; charset=utf-8");
    std::string got;
    // Smaller than a part could be, to show that the loop depends on a read of 0 for the end and
    // not on one read being enough.
    char buf[4];
    for (;;) {
      auto n = reader.read(buf);
      ASSERT_TRUE(n.has_value());
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, bytes);
  }
  auto end = reader.nextPart();
  // Two layers: the outer value means that no error occurred, the inner one being empty means that
  // there are no more parts.
  ASSERT_TRUE(end.has_value()) << end.error().message;
  EXPECT_FALSE(end->has_value());

  // Ranges that add up to more than the file are answered with the whole file.
  auto overlapping = get("/digits.txt", {{"Range", "bytes=0-15,5-19"}});
  // 16 bytes and 15 bytes make 31, more than the 20 of the file itself.
  EXPECT_EQ(overlapping.code(), 200);
  EXPECT_EQ(overlapping.body, kDigits);
}

TEST_F(FileServerTest, IfRangeDecidesWhetherTheRangeApplies) {
  const std::string tag = etag();
  struct Case {
    std::string ifRange;
    int status;
  };
  // The validator must match exactly: a date even one day later does not count, and neither does a
  // weak tag. Without a match the Range header is dropped and the whole file is sent with 200.
  const std::vector<Case> cases = {
      {kModifiedText, 206},
      {"Mon, 01 Jan 2024 00:00:00 GMT", 200},  // stale: the file changed since
      {"Wed, 03 Jan 2024 00:00:00 GMT", 200},  // only an exact date matches
      {tag, 206},
      {"\"other\"", 200},
      {"W/" + tag, 200},
      {"garbage", 200},
  };
  for (const auto& c : cases) {
    auto w = get("/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", c.ifRange}});
    EXPECT_EQ(w.code(), c.status) << c.ifRange;
    EXPECT_EQ(w.body, c.status == 206 ? "01" : kDigits) << c.ifRange;
  }
}

}  // namespace
}  // namespace zarvo::http
