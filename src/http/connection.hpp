#pragma once
// The parts of a connection, shared by the connection's own code and the writer of
// its responses: the request parser, the connection, its body reader and response
// writer. Internal to the HTTP server.
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_descriptor.hpp"
#include "http/compression.hpp"
#include "http/server_connection.hpp"
#include "http/tls.hpp"

namespace zarvo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Beast's parser with our own storage: header fields go straight into Headers (a
// field may be as long as the header limit allows), body bytes into the buffer of
// the read in progress.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser() = default;

  std::string method;
  std::string target;
  unsigned version = 11;
  Headers headers;
  bool hasTransferEncoding = false;

  // Where the next body bytes go; need_buffer stops the parser once it is full.
  char* out = nullptr;
  std::size_t room = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view methodText, beast::string_view targetText, int v,
                       beast::error_code&) override {
    method.assign(methodText.data(), methodText.size());
    target.assign(targetText.data(), targetText.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code&) override {
    if (name == bhttp::field::transfer_encoding) hasTransferEncoding = true;
    headers.add(std::string(nameText.data(), nameText.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return store({body.data(), body.size()}, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return store({body.data(), body.size()}, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t store(std::string_view body, beast::error_code& ec) {
    std::size_t n = std::min(room, body.size());
    if (n > 0) std::memcpy(out, body.data(), n);
    out += n;
    room -= n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }
};

class ConnectionWriter;

// A response waiting for the socket: bytes, or a range of an open file (the
// descriptor is a duplicate owned here).
struct Pending {
  std::string bytes;
  std::size_t done = 0;
  base::FileDescriptor file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// One client connection: its socket, read buffer and parser, the request being served
// and the responses waiting for the socket. Lives in its coroutine on one loop; while a
// worker runs its handler, only that worker touches it.
class Connection {
 public:
  Connection(tcp::socket socket, ServerShared& shared, LoopConnections& loop)
      : socket_(std::move(socket)),
        shared_(shared),
        loop_(loop),
        headerLimit_(static_cast<std::uint32_t>(
            std::min<std::size_t>(shared.headerLimit, std::numeric_limits<std::uint32_t>::max()))) {
    loop_.add(this);
  }
  ~Connection() {
    loop_.remove(this);
    loop_.uncounted();
    shared_.connections.fetch_sub(1, std::memory_order_relaxed);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<void> run();

  // Writes every byte of the pieces; false (and the connection broken) when it cannot.
  // `more`: further bytes of the same response follow at once, so the kernel may hold
  // these back to fill a packet.
  bool send(std::initializer_list<std::string_view> pieces, bool more = false);
  enum class FileSend { complete, fileEnded, unsupported, broken };
  // Copies [offset, offset+length) of the file to the socket in the kernel. `sent`
  // counts the bytes that went out (or were queued); a send failure breaks the
  // connection.
  FileSend sendFileRange(int fd, std::uint64_t offset, std::uint64_t length, std::uint64_t& sent);
  bool broken() const { return broken_; }
  base::Result<std::size_t> readBody(std::span<char> out);
  // The request body has been read to its end (or there was none).
  bool bodyDone() const { return parser_->is_done() || lengthLeft_ == 0; }
  void markContinueSent() { continueSent_ = true; }

  // For the loop's timer and the stop.
  Connection* prev = nullptr;
  Connection* next = nullptr;
  void sweep(Clock::time_point now);
  void closeIfIdle();
  void abort();

 private:
  // Where the connection is: waiting for a request, reading its header, serving it on
  // the loop, serving it on a worker, closing.
  enum class State { idle, header, busy, worker, closing };
  // How the response goes out: queued and sent by the loop without blocking, or
  // written directly by the worker thread that runs the handler.
  enum class Mode { queued, direct };
  enum class Next { keep, close, onWorker, onLoop };
  struct Step {
    std::size_t n = 0;
    bool wouldBlock = false;
  };

  int fd() { return socket_.native_handle(); }
  // The socket's reads and writes, through the connection's TLS session when it has
  // one; they return what recv, sendmsg and sendfile would.
  ssize_t recvSome(void* out, std::size_t size);
  ssize_t sendSome(std::span<iovec> iov, bool more);
  ssize_t sendFileSome(int file, off_t* pos, std::size_t size);
  // The TLS handshake, within the header time limit; false when the connection ends.
  asio::awaitable<bool> handshake();
  asio::awaitable<bool> waitFor(tcp::socket::wait_type type, Clock::duration limit);
  bool pollFor(short events, std::chrono::milliseconds limit);
  asio::awaitable<beast::error_code> readHeader();
  asio::awaitable<bool> flush();
  asio::awaitable<bool> drain();
  asio::awaitable<void> runOnWorker();
  asio::awaitable<void> closeGracefully();
  bool sendDirect(std::span<iovec> iov, bool more);
  FileSend sendFileDirect(int fd, std::uint64_t offset, std::uint64_t length, std::uint64_t& sent);
  Step bodyStep(std::span<char> out);

  Next beginRequest();
  Next runHandler();
  void replyHeaderError(const beast::error_code& ec);
  void replyError(int status, std::string_view detail);

  tcp::socket socket_;
  SslPtr tls_;           // with HTTPS on the port
  TlsWant tlsWant_ = 0;  // what the session waits for after its last operation
  ServerShared& shared_;
  LoopConnections& loop_;
  std::uint32_t headerLimit_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  // Bytes left of a body delimited by Content-Length. Such a body is read past the
  // parser: first what the header read left in buffer_, then straight from the socket
  // into the caller's buffer. Empty for chunked bodies, which the parser decodes.
  std::optional<std::uint64_t> lengthLeft_;
  bool needMore_ = false;  // the parser needs bytes beyond those in buffer_
  bool broken_ = false;

  State state_ = State::idle;
  Mode mode_ = Mode::queued;
  std::vector<Pending> queue_;  // a few pieces at most; an empty one costs nothing
  Clock::time_point deadline_ = Clock::time_point::max();
  bool waiting_ = false;   // suspended in waitFor()
  bool timedOut_ = false;  // a limit ended a wait
  bool ended_ = false;     // the stop or its end ended the connection
  bool peerClosed_ = false;

  // State of the request being served.
  std::optional<Request> req_;
  const Handler* handler_ = nullptr;
  Next workerResult_ = Next::close;
  bool drainPending_ = false;
  const ConnectionWriter* writer_ = nullptr;
  bool needContinue_ = false;
  bool continueSent_ = false;
  std::optional<std::string> bodyError_;
  bool bodyMalformed_ = false;
};

class ConnectionBody final : public BodyReader {
 public:
  explicit ConnectionBody(Connection& c) : c_(c) {}
  base::Result<std::size_t> read(std::span<char> buffer) override { return c_.readBody(buffer); }

 private:
  Connection& c_;
};

// The response of one request. Until the body outgrows the buffer nothing is sent, so
// the framing can be chosen at the end: Content-Length when the handler returned with
// the whole body buffered, else chunked (HTTP/1.1) or delimited by closing (HTTP/1.0).
// A text body goes out compressed in the coding the client accepts best: a body that
// ends within the buffer compressed whole, a longer one as it is written. A range
// request gets its bytes as they are, since Content-Range counts those.
class ConnectionWriter final : public ResponseWriter {
 public:
  ConnectionWriter(Connection& c, const Request& r, bool keepAlive)
      : c_(c),
        version_(r.version),
        head_(r.method == "HEAD"),
        close_(!keepAlive),
        coding_(r.headers.has("Range") ? ContentCoding::identity : negotiateCoding(r.headers)) {}

  Headers& headers() override { return headers_; }
  void writeHeader(int status) override;
  bool write(std::string_view bytes) override;
  bool sendFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  bool headerWritten() const override { return status_ != 0; }
  int status() const override { return status_; }

  // The final header is on the wire: the response can no longer be replaced.
  bool started() const { return headSent_; }
  void closeAfterReply() { close_ = true; }
  // Completes the response once the handler has returned. False when the connection
  // cannot serve another request.
  bool finish();

 private:
  enum class Framing { none, length, chunked, close };

  void commit(bool final, std::string_view extra, bool fileFollows = false);
  // Whether a body with these headers, of `size` bytes when known, goes out compressed.
  bool compresses(const Headers& h, std::optional<std::uint64_t> size) const;
  bool sendPiece(std::string_view a, std::string_view b);
  bool sendLimited(std::string_view bytes);

  Connection& c_;
  unsigned version_;
  bool head_;
  bool close_;
  Headers headers_;
  Headers fixed_;  // the headers as they were when the status was written
  int status_ = 0;
  bool headSent_ = false;
  bool failed_ = false;
  bool overrunLogged_ = false;
  std::string buf_;
  Framing framing_ = Framing::none;
  std::uint64_t declared_ = 0;  // body length announced, with Framing::length
  std::uint64_t sent_ = 0;      // body bytes sent, with Framing::length
  ContentCoding coding_;        // the client's best coding; identity for a range request
  std::optional<Compressor> compressor_;  // while a compressed body is streamed
};

}  // namespace zarvo::http
