// The HTTP server in process, on an ephemeral port of 127.0.0.1, spoken to through raw
// sockets so that framing, keep-alive and malformed input can be checked byte by byte.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "background_server.hpp"
#include "http/file_server.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace zarvo::http {
namespace {

using namespace std::chrono_literals;

// ---- a small raw HTTP client ----

struct Response {
  std::string version;
  int status = 0;
  Headers headers;
  std::string body;
  int chunks = 0;  // chunks of a chunked body, the terminating one excluded
};

// Speaks raw HTTP over one connection. Received bytes gather in pending_, and read() takes off
// exactly one response, so what already arrived of the next pipelined one stays for the next call.
// That also makes a wrong body length visible: the following response would not parse.
class Client {
 public:
  explicit Client(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};  // a test fails rather than hangs
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Closing with unread bytes in the socket resets the connection; the tests of a client that goes
  // away depend on this.
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // Ends only the sending side: the server sees the end of the stream while its answer can still
  // be read.
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

  // send() may take only a part, so the rest is sent until nothing is left. MSG_NOSIGNAL turns a
  // closed connection into an error return; otherwise SIGPIPE could end the process, and with it
  // the server running inside.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One response; nullopt when the connection ended (or timed out) before a full one.
  std::optional<Response> read(bool headRequest = false) {
    Response r;
    auto end = fillUntil("\r\n\r\n");
    if (!end) return std::nullopt;
    // The cut head has lost the line end of its last header, which is why a search for "\r\n" that
    // finds nothing below means the end of the head.
    std::string head = pending_.substr(0, *end);
    pending_.erase(0, *end + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    r.version = statusLine.substr(0, 8);
    r.status = std::atoi(statusLine.c_str() + 9);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.add(line.substr(0, colon), value);
      pos = e + 2;
    }
    // These responses have no body whatever their headers say. A HEAD reply may announce a length,
    // so the caller has to tell; otherwise read() would wait for bytes that do not come.
    bool bodyless = headRequest || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
    if (bodyless) return r;
    if (r.headers.get("Transfer-Encoding") == "chunked") {
      for (;;) {
        auto lineAt = fillUntil("\r\n");
        if (!lineAt) return std::nullopt;
        std::size_t size = std::stoul(pending_.substr(0, *lineAt), nullptr, 16);
        pending_.erase(0, *lineAt + 2);
        // Waits for the data and its line end together. For the zero chunk that is the empty line
        // closing the body, so a response cut off before it yields nullopt; no trailer fields are
        // expected here.
        if (!fill(size + 2)) return std::nullopt;
        if (size == 0) {
          pending_.erase(0, 2);
          return r;
        }
        r.body += pending_.substr(0, size);
        pending_.erase(0, size + 2);
        ++r.chunks;
      }
    }
    if (r.headers.has("Content-Length")) {
      std::size_t n = std::stoul(std::string(r.headers.get("Content-Length")));
      if (!fill(n)) return std::nullopt;
      r.body = pending_.substr(0, n);
      pending_.erase(0, n);
      return r;
    }
    // With neither chunks nor a length the body runs to the close. receive() does not tell a close
    // from an error or the timeout, so any of them ends the body here.
    while (receive()) {
    }
    r.body = std::move(pending_);
    pending_.clear();
    return r;
  }

  // Everything until the server closes the connection.
  std::string readToEnd() {
    while (receive()) {
    }
    return std::exchange(pending_, {});
  }

  // True when the server closes the connection (within the receive timeout) with no
  // further bytes.
  bool closedByServer() {
    // Bytes already buffered mean the server sent more than was read, which counts as a failure.
    if (!pending_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    // A server that closes with input unread can cause a reset, which counts as closed. A timeout
    // leaves another errno and gives false.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool receive() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Searches the whole buffer after each receive, so a marker split between two of them is still
  // found. Returns the marker's offset and removes nothing.
  std::optional<std::size_t> fillUntil(std::string_view marker) {
    for (;;) {
      std::size_t at = pending_.find(marker);
      if (at != std::string::npos) return at;
      if (!receive()) return std::nullopt;
    }
  }
  // Makes at least n bytes available; more may arrive and stay for later calls.
  bool fill(std::size_t n) {
    while (pending_.size() < n)
      if (!receive()) return false;
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// Sends no Connection header, so HTTP/1.1 keeps the connection open. `extra` needs a line end
// after each header, because the last "\r\n" here is the blank line.
std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// ---- the server under test and its handlers ----

struct Shared {
  // Guards `blocked`, the number of "/block" handlers that have started; `cv` announces a change.
  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;
  // A promise can be fulfilled once, so a test puts in a new one and takes its future before it
  // sends the request.
  std::promise<void> firstPieceRead;
  std::promise<bool> writeFailed;
};

// Handlers run on the server's threads and reach the test through this. It is kept for the life of
// the process, because the server goes on running after the suite.
Shared* shared = nullptr;

// A file larger than any buffer on the way, with bytes that differ from position to
// position so that a piece sent twice, skipped or out of place shows.
std::string bigFilePath;
std::string bigFileContent;

// The size, 3 MiB and 123 bytes, is no multiple of a usual block size, so the last piece is a
// short one. The fixed seed makes a failure repeatable.
void makeBigFile() {
  std::mt19937 gen(20261215);
  bigFileContent.resize(3 * 1024 * 1024 + 123);
  for (char& c : bigFileContent) c = static_cast<char>(gen() & 0xff);
  bigFilePath = ::testing::TempDir() + "zarvo-server-test-" + std::to_string(::getpid()) + ".bin";
  std::FILE* f = std::fopen(bigFilePath.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bigFileContent.data(), 1, bigFileContent.size(), f), bigFileContent.size());
  std::fclose(f);
}

// Reads to the end in small pieces: a read of 0 is the end, an error sets `ok` to false. It is not
// set to true here, so callers must start with true; `into` keeps what came before the error.
void readAll(Request& r, std::string& into, std::vector<std::size_t>* sizes, bool& ok) {
  char buf[1000];
  for (;;) {
    auto n = r.body->read(buf);
    if (!n) {
      ok = false;
      return;
    }
    if (*n == 0) return;
    if (sizes) sizes->push_back(*n);
    into.append(buf, *n);
  }
}

Router makeRouter() {
  Router router;
  router.handle("/hello", [](Request&, ResponseWriter& w) { w.write("hello"); });
  router.handle("/empty", [](Request&, ResponseWriter&) {});
  router.handle("/slow", [](Request&, ResponseWriter& w) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    w.write("slow");
  });
  router.handle("/echo", [](Request& r, ResponseWriter& w) {
    std::string body;
    bool ok = true;
    readAll(r, body, nullptr, ok);
    if (!ok) return;  // leaves the answer to the server
    w.headers().set("Content-Type", "application/octet-stream");
    w.write(body);
  });
  // The check given after the handler decides first. Without "X-Pass: yes" it answers with a
  // redirect and returns false, and the handler, with its reading of the body, does not run.
  router.handle(
      "/guarded",
      [](Request& r, ResponseWriter& w) {
        std::string body;
        bool ok = true;
        readAll(r, body, nullptr, ok);
        if (!ok) return errorReply(w, 400, "body failed");
        w.write("guarded " + body);
      },
      Router::Waits::mayBlock,
      [](Request& r, ResponseWriter& w) {
        if (r.headers.get("X-Pass") == "yes") return true;
        redirect(r, w, "/login", 303);
        return false;
      });
  router.handle("/stream-in", [](Request& r, ResponseWriter& w) {
    // Reports the first piece as soon as it arrives, before the client sends the rest.
    char buf[100];
    auto first = r.body->read(buf);
    if (!first || *first == 0) return errorReply(w, 400, "no first piece");
    std::string body(buf, *first);
    shared->firstPieceRead.set_value();
    bool ok = true;
    readAll(r, body, nullptr, ok);
    if (!ok) return errorReply(w, 400, "body failed");
    w.write(body);
  });
  // Writes 20 pieces of 10 KiB, more than the response buffer holds. The first byte of each is its
  // own letter, from 'a' to 't', so the test can check their order.
  router.handle("/big", [](Request& r, ResponseWriter& w) {
    std::string piece(10 * 1024, 'x');
    for (int i = 0; i < 20; ++i) {
      piece[0] = static_cast<char>('a' + i);
      w.write(piece);
    }
    (void)r;
  });
  router.handle("/status", [](Request& r, ResponseWriter& w) {
    int code = std::stoi(r.queryValue("code").value_or("200"));
    // The declared length may disagree with the body, to see what the server does about it. It
    // goes in before writeHeader() settles the head.
    if (auto length = r.queryValue("length")) w.headers().set("Content-Length", *length);
    w.writeHeader(code);
    w.write(r.queryValue("body").value_or(""));
  });
  router.handle("/throw", [](Request&, ResponseWriter&) { throw std::runtime_error("boom\nforged line"); });
  router.handle("/throw-late", [](Request&, ResponseWriter& w) {
    // Enough is written for part of the reply to be on its way when the exception comes, too late
    // for a 500.
    w.write(std::string(100 * 1024, 'y'));
    throw std::runtime_error("late boom");
  });
  // Waits until a second request is in the same handler. If the server ran handlers one after
  // another, the first would time out after 5 seconds and say "alone". The wait releases the
  // mutex, so the second handler can get in.
  router.handle("/block", [](Request&, ResponseWriter& w) {
    std::unique_lock lock(shared->mu);
    ++shared->blocked;
    shared->cv.notify_all();
    bool together = shared->cv.wait_for(lock, 5s, [] { return shared->blocked >= 2; });
    lock.unlock();
    w.write(together ? "together" : "alone");
  });
  // Writes until write() reports failure. The loop has a bound, about 6.5 GB, so if the lost
  // client is not reported the test gets false, not an endless handler.
  router.handle("/until-gone", [](Request&, ResponseWriter& w) {
    std::string piece(64 * 1024, 'z');
    for (int i = 0; i < 100000; ++i) {
      if (!w.write(piece)) {
        shared->writeFailed.set_value(true);
        return;
      }
    }
    shared->writeFailed.set_value(false);
  });
  router.handle("/tally", [](Request& r, ResponseWriter& w) {
    // Reads with a large buffer and answers "<bytes> <reads> <checksum>".
    std::vector<char> buf(256 * 1024);
    std::uint64_t bytes = 0, reads = 0, sum = 0;
    for (;;) {
      auto n = r.body->read(buf);
      if (!n) return errorReply(w, 400, "body failed: " + n.error().message);
      if (*n == 0) break;
      ++reads;
      // Depends on order as well as content: bytes 1, 2 give 1 * 31 + 2 = 33, bytes 2, 1 give 63.
      // Overflow of the unsigned sum wraps, and the test computes its own sum the same way.
      for (std::size_t i = 0; i < *n; ++i) sum = sum * 31 + static_cast<unsigned char>(buf[i]);
      bytes += *n;
    }
    w.write(std::to_string(bytes) + " " + std::to_string(reads) + " " + std::to_string(sum));
  });
  router.handle("/bigfile", [](Request& r, ResponseWriter& w) { serveFile(r, w, bigFilePath); });
  router.handle("/short-file", [](Request&, ResponseWriter& w) {
    // Announces more than the file holds: the body ends short.
    int fd = ::open(bigFilePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errorReply(w, 500, "cannot open");
    w.headers().set("Content-Type", "application/octet-stream");
    w.headers().set("Content-Length", std::to_string(bigFileContent.size() + 100));
    // Asks for 100 bytes past the end of the file, so sendFile() must return false. The handler
    // opened the descriptor and closes it after the call.
    bool ok = w.sendFile(fd, 0, bigFileContent.size() + 100);
    ::close(fd);
    shared->writeFailed.set_value(!ok);
  });
  router.handle("/bigfile-until-gone", [](Request&, ResponseWriter& w) {
    // The file over and over, under a length the client never waits out.
    int fd = ::open(bigFilePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errorReply(w, 500, "cannot open");
    w.headers().set("Content-Type", "application/octet-stream");
    w.headers().set("Content-Length", std::to_string(bigFileContent.size() * 100000));
    bool gone = false;
    for (int i = 0; i < 100000 && !gone; ++i) gone = !w.sendFile(fd, 0, bigFileContent.size());
    ::close(fd);
    shared->writeFailed.set_value(gone);
  });
  router.handle("/info", [](Request& r, ResponseWriter& w) {
    // Empty fields leave their blanks: with no raw path and no query the reply is "GET /info   11
    // local". 11 stands for HTTP/1.1 and 10 for HTTP/1.0; the client's port changes, so the
    // address is reduced to "local".
    w.write(r.method + " " + r.path + " " + r.rawPath + " " + r.rawQuery + " " + std::to_string(r.version) + " " +
            (r.remoteAddress.starts_with("127.0.0.1:") ? "local" : r.remoteAddress));
  });
  return router;
}

class ServerTest : public ::testing::Test {
 protected:
  // `shared` and the file must be ready before the server starts, since its handlers use both
  // without checking.
  static void SetUpTestSuite() {
    shared = new Shared;
    makeBigFile();
    port = test_support::startBackgroundServer(makeRouter());
    ASSERT_NE(port, 0);
  }
  // The server stays up for the process; the file it serves goes with the suite.
  static void TearDownTestSuite() {
    if (!bigFilePath.empty()) std::remove(bigFilePath.c_str());
  }
  static inline unsigned short port = 0;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Client c(port);
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.send(get("/hello")));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "HTTP/1.1");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->headers.get("Content-Length"), "5");
    EXPECT_EQ(r->headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r->headers.get("Date").empty());
    // HTTP/1.1 connections persist by default, so there is nothing to announce.
    EXPECT_FALSE(r->headers.has("Connection"));
  }
  // Pipelined: both requests at once, answered in order.
  ASSERT_TRUE(c.send(get("/hello") + get("/info?a=1")));
  auto first = c.read();
  auto second = c.read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "hello");
  EXPECT_EQ(second->body, "GET /info  a=1 11 local");
}

TEST_F(ServerTest, ARequestArrivingWhileTheLastOneIsServedIsTakenUp) {
  // The second request reaches the socket while the first one's handler still runs,
  // so no read of the first request saw it.
  Client c(port);
  ASSERT_TRUE(c.send(get("/slow")));
  // 100 ms falls well inside the 300 ms that the "/slow" handler sleeps.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(c.send(get("/hello")));
  auto first = c.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "slow");
  auto second = c.read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "hello");
}

TEST_F(ServerTest, RequestFieldsReachTheHandler) {
  Client c(port);
  // "%69" is "i": routing uses the decoded path, while the handler still gets the raw form and the
  // undecoded query.
  ASSERT_TRUE(c.send(get("/%69nfo?x=%20")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /info /%69nfo x=%20 11 local");
}

TEST_F(ServerTest, ChunkedRequestBodyReachesTheHandlerWholeAndDecoded) {
  shared->firstPieceRead = {};
  auto firstRead = shared->firstPieceRead.get_future();
  Client c(port);
  ASSERT_TRUE(
      c.send("POST /stream-in HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nfirst\r\n"));
  // No handler runs, and so no worker waits, while the client has not sent it all.
  EXPECT_EQ(firstRead.wait_for(300ms), std::future_status::timeout);
  // " second" is 7 bytes with its blank and " third" 6. The trailer after the zero chunk must be
  // consumed as well, or the next request on this connection would start in the middle of it.
  ASSERT_TRUE(c.send("7\r\n second\r\n6\r\n third\r\n0\r\nTrailer: x\r\n\r\n"));
  ASSERT_EQ(firstRead.wait_for(5s), std::future_status::ready);
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "first second third");
  // The connection stays usable.
  ASSERT_TRUE(c.send(get("/hello")));
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
}

TEST_F(ServerTest, LengthBodyIsReadAndEchoed) {
  Client c(port);
  std::string body(300 * 1024, 'b');
  body[12345] = 'X';
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, body);
  EXPECT_EQ(r->headers.get("Transfer-Encoding"), "chunked");  // beyond the buffer
}

// 4 MiB in fewer than 1,024 reads means more than 4 KiB a read on average. The byte pattern
// repeats after 251 bytes, which does not line up with blocks of a power of two, so a block out of
// place changes the checksum.
TEST_F(ServerTest, LengthBodiesAreReadInLargePiecesUpToTheirEnd) {
  std::string body(4 << 20, '\0');
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>(i * 7 % 251);
    sum = sum * 31 + static_cast<unsigned char>(body[i]);
  }
  Client c(port);
  // The next request follows the body in the same stream: the body must end exactly
  // at its length, whatever the size of the reads.
  ASSERT_TRUE(c.send("POST /tally HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body + get("/info")));
  auto r = c.read();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  std::uint64_t bytes = 0, reads = 0, got = 0;
  ASSERT_EQ(std::sscanf(r->body.c_str(), "%lu %lu %lu", &bytes, &reads, &got), 3) << r->body;
  EXPECT_EQ(bytes, body.size());
  EXPECT_EQ(got, sum);
  // Reads fill the handler's buffer with what the socket holds, not a few hundred
  // bytes at a time (which would take more than 8,000 reads here).
  EXPECT_LT(reads, 1024u);
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /info   11 local");
}

// Only 5,000 of 100,000 announced bytes are sent. The body reader has to report an error here; a
// read of 0 would pass the part off as the whole. The handler turns the error into the 400, and
// the connection closes because no further request can follow.
TEST_F(ServerTest, ALengthBodyCutShortIsAnErrorNotAnEnd) {
  Client c(port);
  ASSERT_TRUE(c.send("POST /tally HTTP/1.1\r\nHost: test\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x')));
  c.shutdownSend();
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("client went away before the request body ended"), std::string::npos) << r->body;
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(ServerTest, ResponseFramingFollowsTheSize) {
  Client c(port);
  // Small: Content-Length.
  ASSERT_TRUE(c.send(get("/hello")));
  auto small = c.read();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->headers.get("Content-Length"), "5");
  EXPECT_FALSE(small->headers.has("Transfer-Encoding"));
  // 200 KiB written in pieces: chunked, several chunks, same bytes.
  ASSERT_TRUE(c.send(get("/big")));
  auto big = c.read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->headers.get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(big->headers.has("Content-Length"));
  EXPECT_GE(big->chunks, 2);
  ASSERT_EQ(big->body.size(), 200u * 1024);
  // Byte i * 10 KiB is the first of piece i; piece 3, for example, must begin with 'd' at 30,720.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(big->body[i * 10 * 1024], 'a' + i);
  // HEAD of the same: headers only, and the connection still in step.
  ASSERT_TRUE(c.send("HEAD /big HTTP/1.1\r\nHost: test\r\n\r\n"));
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\nHost: test\r\n\r\n"));
  auto headSmall = c.read(true);
  ASSERT_TRUE(headSmall);
  EXPECT_EQ(headSmall->headers.get("Content-Length"), "5");
  ASSERT_TRUE(c.send(get("/empty")));
  auto empty = c.read();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->headers.get("Content-Length"), "0");
  EXPECT_EQ(empty->body, "");
}

TEST_F(ServerTest, Http10GetsLengthOrCloseDelimitedBodies) {
  {
    Client c(port);
    ASSERT_TRUE(c.send("GET /big HTTP/1.0\r\n\r\n"));
    auto r = c.read();  // no length, no chunks: the body ends with the connection
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "HTTP/1.0");
    EXPECT_FALSE(r->headers.has("Transfer-Encoding"));
    EXPECT_FALSE(r->headers.has("Content-Length"));
    EXPECT_EQ(r->body.size(), 200u * 1024);
  }
  {
    Client c(port);
    ASSERT_TRUE(c.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.get("Connection"), "keep-alive");
    EXPECT_EQ(r->body, "hello");
    // Without keep-alive an HTTP/1.0 request is the last one, so the server closes after
    // answering.
    ASSERT_TRUE(c.send("GET /info HTTP/1.0\r\n\r\n"));
    auto second = c.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "GET /info   10 local");
    EXPECT_TRUE(c.closedByServer());
  }
}

struct StatusCase {
  std::string query;
  int status;
  std::string contentLength;  // empty: no header
  std::string body;
};

TEST_F(ServerTest, BodylessStatusesAndDeclaredLengths) {
  const std::vector<StatusCase> cases = {
      {"code=204&body=ignored", 204, "", ""},
      {"code=304&body=ignored", 304, "", ""},
      {"code=201&body=made", 201, "4", "made"},
      {"code=404&body=%E0%B8%81", 404, "3", "\xE0\xB8\x81"},
      {"code=200&length=4&body=abcdef", 200, "4", "abcd"},  // never more than declared
  };
  // One connection for all cases: a stray byte of the ignored bodies after 204 or 304, or the "ef"
  // beyond the declared 4, would spoil the next response.
  Client c(port);
  for (const StatusCase& sc : cases) {
    SCOPED_TRACE(sc.query);
    ASSERT_TRUE(c.send(get("/status?" + sc.query)));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, sc.status);
    EXPECT_EQ(r->headers.has("Content-Length"), !sc.contentLength.empty());
    if (!sc.contentLength.empty()) {
      EXPECT_EQ(r->headers.get("Content-Length"), sc.contentLength);
    }
    EXPECT_EQ(r->body, sc.body);
  }
  // A body shorter than its declared length: the connection must end after it.
  ASSERT_TRUE(c.send(get("/status?length=10&body=abc")));
  // Read raw, because read() would wait for the 10 declared bytes and return nothing. Only 3 come,
  // so closing is the one way to show that the body is over; on an open connection the next
  // response would fill the gap.
  std::string raw = c.readToEnd();
  EXPECT_NE(raw.find("\r\nContent-Length: 10\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\nabc")) << raw;
}

TEST_F(ServerTest, ExpectContinue) {
  Client c(port);
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The client holds its body back until this interim 100; read() returns it as a response of its
  // own without a body.
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("data"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "data");

  // A request its route's check refuses: no 100, the check's answer, and the connection
  // closes after it since the body was never sent.
  Client d(port);
  ASSERT_TRUE(d.send("POST /guarded HTTP/1.1\r\nHost: test\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto r2 = d.read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 303);
  EXPECT_EQ(r2->headers.get("Connection"), "close");
  EXPECT_TRUE(d.closedByServer());

  // Let through by the check, it gets its 100 and the handler its body.
  Client e(port);
  ASSERT_TRUE(
      e.send("POST /guarded HTTP/1.1\r\nHost: test\r\nX-Pass: yes\r\nContent-Length: 4\r\n"
             "Expect: 100-continue\r\n\r\n"));
  auto interim2 = e.read();
  ASSERT_TRUE(interim2);
  EXPECT_EQ(interim2->status, 100);
  ASSERT_TRUE(e.send("data"));
  auto r3 = e.read();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 200);
  EXPECT_EQ(r3->body, "guarded data");
}

TEST_F(ServerTest, ARefusingCheckLeavesABodyUnreadAndDrainsOrCloses) {
  // A small unread body is drained and the connection serves the next request.
  Client c(port);
  // If "abcde" stayed in the stream, the next request line would read "abcdeGET /hello".
  ASSERT_TRUE(c.send("POST /guarded HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\n\r\nabcde" + get("/hello")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_NE(r->headers.get("Connection"), "close");
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
  // A large one is not read: the answer comes at once and the connection closes.
  Client d(port);
  // No body byte is sent, so a server that waited for it would run into the client's timeout.
  ASSERT_TRUE(d.send("POST /guarded HTTP/1.1\r\nHost: test\r\nContent-Length: 100000000\r\n\r\n"));
  auto refused = d.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 303);
  EXPECT_EQ(refused->headers.get("Connection"), "close");
}

TEST_F(ServerTest, UnreadBodyIsDrainedForTheNextRequest) {
  Client c(port);
  ASSERT_TRUE(c.send("POST /hello HTTP/1.1\r\nHost: test\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'q') +
                     get("/info")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_FALSE(r->headers.has("Connection"));
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /info   11 local");
}

// Goes 1,000 bytes past 1 MiB in one header; the next test stays 1,000 below. Together they hold
// the limit to that narrow range.
TEST_F(ServerTest, HeaderOverOneMebibyteIs431AndOthersAreStillServed) {
  Client big(port);
  ASSERT_TRUE(
      big.send("GET /hello HTTP/1.1\r\nHost: test\r\nX-Big: " + std::string((1 << 20) + 1000, 'h') + "\r\n\r\n"));
  auto r = big.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(r->headers.get("Connection"), "close");
  EXPECT_TRUE(big.closedByServer());

  Client other(port);
  ASSERT_TRUE(other.send(get("/hello")));
  auto ok = other.read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "hello");
}

TEST_F(ServerTest, HeaderJustUnderTheLimitIsServed) {
  Client c(port);
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: test\r\nX-Big: " + std::string((1 << 20) - 1000, 'h') + "\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

struct MalformedCase {
  std::string name;
  std::string request;
  int status;
};

// Each case has its own connection, as the server must close after a bad request: it can no longer
// tell where the next one starts. With transfer codings the last one decides: if it is not
// chunked, the body has no known end and the answer is 400; "gzip, chunked" has an end, but the
// server does not take gzip here, hence 501.
TEST_F(ServerTest, MalformedRequestsGetA4xxAndTheConnectionCloses) {
  const std::vector<MalformedCase> cases = {
      {"broken request line", "GARBAGE\r\n\r\n", 400},
      {"no version", "GET /hello\r\n\r\n", 400},
      {"blank in target", "GET /a b HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad header line", "GET /hello HTTP/1.1\r\nHost t\r\n\r\n", 400},
      {"bad percent escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"NUL in path", "GET /a%00b HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"relative target", "GET hello HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"missing Host", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad Content-Length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 12abc\r\n\r\n", 400},
      {"negative Content-Length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", 400},
      {"conflicting Content-Lengths",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"unknown transfer coding", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       400},
      {"chunk longer than its size",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcdef\r\n0\r\n\r\n", 400},
      {"unsupported expectation", "GET /hello HTTP/1.1\r\nHost: t\r\nExpect: teapot\r\n\r\n", 417},
      {"chunked not last", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"coding besides chunked", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       501},
      {"chunked in HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"codings over two fields",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"chunked beside a non-token", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, @\r\n\r\n0\r\n\r\n",
       400},
      {"length and chunked together",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"HTTP/2 version", "GET /hello HTTP/2.0\r\nHost: t\r\n\r\n", 400},
      {"asterisk outside OPTIONS", "GET * HTTP/1.1\r\nHost: t\r\n\r\n", 400},
  };
  for (const MalformedCase& mc : cases) {
    SCOPED_TRACE(mc.name);
    Client c(port);
    ASSERT_TRUE(c.send(mc.request));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, mc.status);
    EXPECT_EQ(r->headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->headers.get("Connection"), "close");
    EXPECT_TRUE(r->body.starts_with(std::to_string(mc.status) + " ")) << r->body;
    EXPECT_TRUE(c.closedByServer());
  }
  Client after(port);
  ASSERT_TRUE(after.send(get("/hello")));
  auto ok = after.read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "hello");
}

TEST_F(ServerTest, OptionsAsteriskIsAnsweredByTheServer) {
  Client c(port);
  // "*" names the server rather than a path, and no handler in the router answers it. The
  // pipelined request shows that the connection stays usable.
  ASSERT_TRUE(c.send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n" + get("/hello")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("Content-Length"), "0");
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
}

TEST_F(ServerTest, HandlersRunConcurrently) {
  {
    // The count is not taken down by the handlers, so one left from earlier requests would let a
    // single request through. Handler threads use it too, hence the lock.
    std::lock_guard lock(shared->mu);
    shared->blocked = 0;
  }
  Client a(port);
  Client b(port);
  ASSERT_TRUE(a.send(get("/block")));
  ASSERT_TRUE(b.send(get("/block")));
  auto ra = a.read();
  auto rb = b.read();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->body, "together");
  EXPECT_EQ(rb->body, "together");
}

TEST_F(ServerTest, ExceptionInHandlerIs500AndTheServerSurvives) {
  Client c(port);
  ASSERT_TRUE(c.send(get("/throw") + get("/hello")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "500 Internal Server Error\n");
  EXPECT_EQ(r->headers.get("Connection"), "close");
  EXPECT_TRUE(c.closedByServer());  // the pipelined request is not served on it

  // Thrown after the response began: the client sees a cut-off body, never a clean end.
  Client late(port);
  ASSERT_TRUE(late.send(get("/throw-late")));
  // read() gives nothing since the closing zero chunk does not come; with it, the part sent would
  // have looked like a complete body.
  EXPECT_FALSE(late.read());

  Client next(port);
  ASSERT_TRUE(next.send(get("/hello")));
  auto ok = next.read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "hello");
}

TEST_F(ServerTest, BadChunkedBodyReadByTheHandlerIs400) {
  Client c(port);
  // The first chunk is good and the second size is not hex. "/echo" returns without answering when
  // its read fails, so the 400 comes from the server.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nnot-hex\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("malformed request body"), std::string::npos) << r->body;
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(ServerTest, WriteReportsAClientThatWentAway) {
  shared->writeFailed = {};
  auto failed = shared->writeFailed.get_future();
  {
    Client c(port);
    ASSERT_TRUE(c.send(get("/until-gone")));
    // Gives the handler time to start writing before the connection goes away.
    std::this_thread::sleep_for(50ms);
  }  // closed without reading
  ASSERT_EQ(failed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(failed.get());
}

struct FileCase {
  const char* range;  // the Range header, or nullptr
  bool head;
  int status;
  std::size_t start, length;
};

TEST_F(ServerTest, LargeFilesAndSingleRangesArriveByteExact) {
  const std::size_t size = bigFileContent.size();
  const FileCase cases[] = {
      {nullptr, false, 200, 0, size},
      {"bytes=1000000-2999999", false, 206, 1000000, 2000000},
      {"bytes=-70000", false, 206, size - 70000, 70000},
      {"bytes=65530-", false, 206, 65530, size - 65530},
      {nullptr, true, 200, 0, size},
      {"bytes=5-", true, 206, 5, size - 5},
  };
  Client c(port);  // one connection: each body must end exactly where its length says
  for (const FileCase& fc : cases) {
    SCOPED_TRACE(fc.range ? fc.range : "whole file");
    SCOPED_TRACE(fc.head ? "HEAD" : "GET");
    std::string extra = fc.range ? std::string("Range: ") + fc.range + "\r\n" : "";
    std::string req = get("/bigfile", extra);
    if (fc.head) req.replace(0, 3, "HEAD");
    ASSERT_TRUE(c.send(req));
    auto r = c.read(fc.head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, fc.status);
    EXPECT_EQ(r->headers.get("Content-Length"), std::to_string(fc.length));
    if (fc.range) {
      // Both ends of a range are inclusive: start 1,000,000 and length 2,000,000 end at 2,999,999.
      // "-70000" means the last 70,000 bytes, and "65530-" runs to the end of the file.
      EXPECT_EQ(r->headers.get("Content-Range"), "bytes " + std::to_string(fc.start) + "-" +
                                                     std::to_string(fc.start + fc.length - 1) + "/" +
                                                     std::to_string(size));
    }
    if (fc.head) {
      EXPECT_TRUE(r->body.empty());
    } else {
      // The size is asserted first and the contents are compared as a bool, which keeps megabytes
      // of binary out of the test log.
      ASSERT_EQ(r->body.size(), fc.length);
      EXPECT_TRUE(r->body == bigFileContent.substr(fc.start, fc.length)) << "body differs from the file";
    }
  }
  ASSERT_TRUE(c.send(get("/hello")));  // the connection is still in step
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, AFileShorterThanItsDeclaredLengthEndsTheConnection) {
  shared->writeFailed = {};
  auto failed = shared->writeFailed.get_future();
  Client c(port);
  ASSERT_TRUE(c.send(get("/short-file")));
  // read() would give up on the 100 bytes that do not come, so the reply is taken raw. The handler
  // sends all the file has, and then the server must close: only that tells the client that the
  // body is short.
  std::string raw = c.readToEnd();  // returns once the server closes
  std::size_t headEnd = raw.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_NE(raw.find("Content-Length: " + std::to_string(bigFileContent.size() + 100)), std::string::npos);
  std::string body = raw.substr(headEnd + 4);
  ASSERT_EQ(body.size(), bigFileContent.size());
  EXPECT_TRUE(body == bigFileContent) << "body differs from the file";
  ASSERT_EQ(failed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(failed.get()) << "sendFile reported a short file as sent";
}

// The kernel's file sending raises SIGPIPE on a reset connection; it must neither end
// this (the server's own) process nor go unreported to the handler.
TEST_F(ServerTest, FileSendingReportsAClientThatWentAway) {
  shared->writeFailed = {};
  auto failed = shared->writeFailed.get_future();
  {
    Client c(port);
    ASSERT_TRUE(c.send(get("/bigfile-until-gone")));
    std::this_thread::sleep_for(50ms);
  }  // closed without reading: a reset
  ASSERT_EQ(failed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(failed.get());
  Client again(port);
  ASSERT_TRUE(again.send(get("/hello")));
  auto r = again.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST(Server, EmptyHostListensOnEveryInterface) {
  std::promise<unsigned short> bound;
  auto future = bound.get_future();
  // serve() blocks while the server runs, so it gets a thread that outlives the test. The promise
  // moves into the lambda, because a reference to the test's local would dangle.
  std::thread([b = std::move(bound)]() mutable {
    ServerOptions options;
    // Port 0 lets the system choose; onListening passes on the real number once the socket is
    // bound.
    options.listen = ":0";
    options.onListening = [&b](unsigned short p) { b.set_value(p); };
    serve(options,
          [](Request& r, ResponseWriter& w) { w.write(r.remoteAddress.substr(0, r.remoteAddress.rfind(':'))); });
  }).detach();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  unsigned short p = future.get();
  ASSERT_NE(p, 0);
  Client c(p);  // IPv4 loopback, through the dual-stack socket
  ASSERT_TRUE(c.send(get("/")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "127.0.0.1");  // shown as IPv4, not as "::ffff:127.0.0.1"

  ServerOptions again;
  // The port is still held by the detached server, so this call returns its error and the empty
  // handler is not called.
  again.listen = ":" + std::to_string(p);
  EXPECT_EQ(serve(again, {}).message, "listen tcp :" + std::to_string(p) + ": bind: address already in use");
}

TEST_F(ServerTest, ListeningOnATakenPortFails) {
  ServerOptions options;
  options.listen = "127.0.0.1:" + std::to_string(port);
  // serve() reports a failure to listen through its return value. The second call below fails
  // earlier, while the address is taken apart, since there is no port to bind.
  base::Error e = serve(options, [](Request&, ResponseWriter&) {});
  EXPECT_EQ(e.message, "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");

  options.listen = "127.0.0.1";
  EXPECT_EQ(serve(options, {}).message, "listen tcp 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace zarvo::http
