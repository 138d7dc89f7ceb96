// Compressed replies from the server in process: the response writer compresses text
// bodies in the coding the client accepts best, whole when they fit its buffer and as
// they are written otherwise, and leaves ranges, small bodies and binary ones alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "background_server.hpp"
#include "http/decoders.hpp"
#include "http/file_server.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace zarvo::http {
namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  Headers headers;
  std::string body;  // de-chunked
};

// Sends one request on a connection of its own and reads the reply to the close.
std::optional<Reply> fetchReply(unsigned short port, const std::string& request, bool head = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Ends a recv() after ten seconds, so a server that fails to close the connection makes the test
  // fail instead of hang.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Reply r;
  // "HTTP/1.1 " is nine characters, so the status code starts at offset 9.
  r.status = std::atoi(raw.c_str() + 9);
  // `end` is where the last header line stops, so the loop leaves after it. Taking the value from
  // colon + 2 relies on the server writing exactly one blank after the colon.
  for (std::size_t pos = raw.find("\r\n") + 2; pos < end;) {
    std::size_t e = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    r.headers.add(line.substr(0, colon), line.substr(colon + 2));
    pos = e + 2;
  }
  std::string rest = raw.substr(end + 4);
  if (head) {
    if (!rest.empty()) return std::nullopt;
  } else if (r.headers.get("Transfer-Encoding") == "chunked") {
    // Each chunk is a hex size line, the data and a line end. In "5\r\nhello\r\n0\r\n\r\n" the
    // first size line ends at 1, the data starts at 3 and the next size line at 1 + 2 + 5 + 2 =
    // 10. Running out of input before the zero chunk returns nullopt, so a cut-off reply is not
    // taken for a whole one.
    for (std::size_t pos = 0;;) {
      std::size_t e = rest.find("\r\n", pos);
      if (e == std::string::npos) return std::nullopt;
      std::size_t size = std::stoul(rest.substr(pos, e - pos), nullptr, 16);
      if (size == 0) break;
      r.body += rest.substr(e + 2, size);
      pos = e + 2 + size + 2;
    }
  } else {
    r.body = rest;
    // A body shorter or longer than announced is a failure. Without a length, the close is the
    // only end mark and the body is taken as it is.
    if (r.headers.has("Content-Length") && std::to_string(rest.size()) != r.headers.get("Content-Length"))
      return std::nullopt;
  }
  return r;
}

// Asks for the connection to be closed, which fetchReply() needs to find the end. An empty
// `accept` sends no Accept-Encoding at all, and `extra` must consist of whole header lines with
// their line ends.
std::string request(const std::string& method, const std::string& path, const std::string& accept,
                    const std::string& extra = "", const std::string& version = "HTTP/1.1") {
  std::string out = method + " " + path + " " + version + "\r\nHost: t\r\nConnection: close\r\n";
  if (!accept.empty()) out += "Accept-Encoding: " + accept + "\r\n";
  return out + extra + "\r\n";
}

// Gives the same repetitive text for the same size, so two replies can be compared and compression
// has much to gain. The final cut is by bytes and may split a character.
std::string page(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += "<li>รุ่นที่ " + std::to_string(i) + " ราคา 45,900 บาท</li>\n";
  out.resize(bytes);
  return out;
}

std::string randomBytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

std::filesystem::path textFile;

// Writes `body` in pieces of 4 KiB.
void writeInPieces(ResponseWriter& w, const std::string& body) {
  for (std::size_t at = 0; at < body.size(); at += 4096) w.write(std::string_view(body).substr(at, 4096));
}

Router makeRouter() {
  Router router;
  router.handle("/page", [](Request& r, ResponseWriter& w) {
    w.headers().set("Content-Type", "text/html; charset=utf-8");
    writeInPieces(w, page(std::stoul(r.queryValue("n").value_or("5000"))));
  });
  // Sets no Content-Type, so the server has to recognise the text from the first bytes before it
  // can decide to compress.
  router.handle("/sniffed", [](Request&, ResponseWriter& w) { writeInPieces(w, "<!DOCTYPE html>" + page(3000)); });
  router.handle("/no-transform", [](Request&, ResponseWriter& w) {
    w.headers().set("Cache-Control", "no-transform");
    w.headers().set("Content-Type", "text/plain; charset=utf-8");
    w.write(page(5000));
  });
  router.handle("/json", [](Request&, ResponseWriter& w) {
    w.headers().set("Content-Type", "application/json");
    w.write("{\"success\":true,\"message\":\"บันทึกแล้ว\"}");
  });
  router.handle("/binary", [](Request&, ResponseWriter& w) {
    w.headers().set("Content-Type", "application/octet-stream");
    w.write(randomBytes(100 * 1024));
  });
  router.handle("/tagged", [](Request&, ResponseWriter& w) {
    w.headers().set("ETag", "\"v1\"");
    w.headers().set("Content-Type", "text/css; charset=utf-8");
    w.write(page(8000));
  });
  // The body is text and large enough to compress; the partial status and Content-Range are what
  // must keep it as it is.
  router.handle("/partial", [](Request&, ResponseWriter& w) {
    w.headers().set("Content-Type", "text/plain; charset=utf-8");
    w.headers().set("Content-Range", "bytes 0-4999/9000");
    w.writeHeader(206);
    w.write(page(5000));
  });
  router.handle("/file", [](Request& r, ResponseWriter& w) { serveFile(r, w, textFile); });
  return router;
}

class ServerCompression : public ::testing::Test {
 protected:
  // One server serves the whole suite. The file has to exist before a request for "/file", and the
  // process id in its name keeps parallel runs apart.
  static void SetUpTestSuite() {
    textFile = std::filesystem::path(::testing::TempDir()) / ("zarvo-compress-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(textFile, std::ios::binary) << page(300 * 1024);
    port = test_support::startBackgroundServer(makeRouter());
    ASSERT_NE(port, 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove(textFile); }

  static inline unsigned short port = 0;
};

bool varies(const Reply& r) { return r.headers.get("Vary").find("Accept-Encoding") != std::string_view::npos; }

// A 5000-byte page is compressed whole, so its length is known; a 400000-byte one is compressed
// while it is written, so it goes out in chunks, or up to the close under HTTP/1.0, which has no
// chunks. Refusing identity without naming another coding still gets the plain body.
TEST_F(ServerCompression, TextRepliesInTheAcceptedCoding) {
  struct Case {
    std::string path, accept, version, coding, framing;  // framing: "length", "chunked", "close"
  };
  const std::vector<Case> cases = {
      {"/page?n=5000", "gzip", "HTTP/1.1", "gzip", "length"},
      {"/page?n=5000", "gzip, deflate, br", "HTTP/1.1", "br", "length"},
      {"/page?n=5000", "br;q=0, gzip", "HTTP/1.1", "gzip", "length"},
      {"/page?n=5000", "", "HTTP/1.1", "", "length"},
      {"/page?n=5000", "identity;q=0", "HTTP/1.1", "", "length"},
      {"/page?n=400000", "gzip", "HTTP/1.1", "gzip", "chunked"},
      {"/page?n=400000", "br", "HTTP/1.1", "br", "chunked"},
      {"/page?n=400000", "br", "HTTP/1.0", "br", "close"},
      {"/sniffed", "br", "HTTP/1.1", "br", "length"},
      {"/file", "gzip", "HTTP/1.1", "gzip", "chunked"},  // a file past the buffer, announced by length
      {"/file", "", "HTTP/1.1", "", "length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " [" + c.accept + "] " + c.version);
    // The same request without Accept-Encoding gives the plain body that the decoded one must
    // equal.
    auto identity = fetchReply(port, request("GET", c.path, "", "", c.version));
    auto r = fetchReply(port, request("GET", c.path, c.accept, "", c.version));
    ASSERT_TRUE(identity && r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers.get("Content-Encoding"), c.coding);
    // Expected on plain replies too: a cache has to know that another Accept-Encoding could have
    // brought other bytes.
    EXPECT_TRUE(varies(*r));
    if (c.framing == "length") {
      EXPECT_EQ(r->headers.get("Content-Length"), std::to_string(r->body.size()));
    } else {
      EXPECT_FALSE(r->headers.has("Content-Length"));
      EXPECT_EQ(r->headers.get("Transfer-Encoding"), c.framing == "chunked" ? "chunked" : "");
    }
    if (c.coding.empty()) {
      EXPECT_EQ(r->body, identity->body);
      continue;
    }
    auto decoded = decode(c.coding == "br" ? ContentCoding::br : ContentCoding::gzip, r->body);
    ASSERT_TRUE(decoded.has_value());
    // Compared as a bool so that a mismatch prints the two sizes, not two bodies of up to several
    // hundred thousand bytes.
    EXPECT_TRUE(*decoded == identity->body) << decoded->size() << " vs " << identity->body.size();
    EXPECT_LT(r->body.size(), identity->body.size() / 3);
  }
}

// Vary tells two kinds apart: the text replies carry it although they were not compressed, while
// the binary and the partial reply would not change with Accept-Encoding and go without.
TEST_F(ServerCompression, BodiesLeftAsTheyAre) {
  struct Case {
    std::string path, extra;
    bool vary;
  };
  const std::vector<Case> cases = {
      {"/json", "", true},                          // too small to gain
      {"/binary", "", false},                       // not text
      {"/no-transform", "", true},                  // the handler asks for its bytes as they are
      {"/partial", "", false},                      // a range counts identity bytes
      {"/file", "Range: bytes=0-99999\r\n", true},  // a range request
      {"/file", "Range: bytes=x\r\n", true},        // a range request, even one not understood
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.extra);
    auto r = fetchReply(port, request("GET", c.path, "gzip, br", c.extra));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->headers.has("Content-Encoding"));
    EXPECT_EQ(varies(*r), c.vary);
  }
}

TEST_F(ServerCompression, HeadAnnouncesWhatGetSends) {
  for (std::string path : {"/page?n=5000", "/tagged", "/file", "/page?n=400000"}) {
    SCOPED_TRACE(path);
    auto get = fetchReply(port, request("GET", path, "br"));
    auto head = fetchReply(port, request("HEAD", path, "br"), true);
    ASSERT_TRUE(get && head);
    EXPECT_EQ(head->headers.get("Content-Encoding"), "br");
    EXPECT_EQ(head->headers.get("Content-Encoding"), get->headers.get("Content-Encoding"));
    EXPECT_EQ(head->headers.get("Vary"), get->headers.get("Vary"));
    EXPECT_EQ(head->headers.get("ETag"), get->headers.get("ETag"));
    // HEAD may leave the length out, as GET does when it sends chunks. When it gives one, it must
    // be that of the compressed body, not of the plain text.
    if (head->headers.has("Content-Length")) {
      EXPECT_EQ(head->headers.get("Content-Length"), get->headers.get("Content-Length"));
    }
  }
}

// A strong ETag promises identical bytes. The gzip form has other bytes than the tagged text, so
// its tag is marked weak with "W/"; the plain reply keeps the handler's tag.
TEST_F(ServerCompression, CompressedBytesGetAWeakTag) {
  auto plain = fetchReply(port, request("GET", "/tagged", ""));
  auto packed = fetchReply(port, request("GET", "/tagged", "gzip"));
  ASSERT_TRUE(plain && packed);
  EXPECT_EQ(plain->headers.get("ETag"), "\"v1\"");
  EXPECT_EQ(packed->headers.get("ETag"), "W/\"v1\"");
}

}  // namespace
}  // namespace zarvo::http
