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
#include <cerrno>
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
#include "base/log.hpp"
#include "http/compression.hpp"
#include "http/router.hpp"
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
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return store({body.data(), body.size()}, ec);
  }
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

class Connection;

inline bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Room for bytes read only to be thrown away; never read back.
std::span<char> discardBuffer();

// A response waiting for the socket: bytes, or a range of an open file (the
// descriptor is a duplicate owned here, or the connection's own spool file).
struct Pending {
  std::string bytes;
  std::size_t done = 0;
  base::FileDescriptor file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool spool = false;  // the file is the connection's own: later bytes are appended to it
};

// A request body as the event loop read it before the handler ran: in memory, or past
// a size in an unnamed temporary file. The handler reads it back through BodyReader;
// an error met while it was read comes after the bytes that came before it.
class RequestBody final : public BodyReader {
 public:
  base::Result<std::size_t> read(std::span<char> buffer) override;
  std::optional<File> file() const override;

  void clear();
  std::uint64_t size() const { return size_; }
  std::size_t memoryHeld() const { return memory_.capacity(); }
  // Adds bytes; past `memoryLimit` in all they go to a temporary file. False when the
  // file cannot be made or written (the error is then set).
  bool append(std::string_view bytes, std::size_t memoryLimit);
  void setError(std::string error) { error_ = std::move(error); }
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::string memory_;
  base::FileDescriptor file_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
  std::optional<std::string> error_;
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
  // Body bytes handed to the connection so far, as they go on the wire (compressed,
  // without chunk framing); none for HEAD.
  std::uint64_t bodyBytes() const { return bodyBytes_; }
  void closeAfterReply() { close_ = true; }
  // Completes the response once the handler has returned. False when the connection
  // cannot serve another request.
  bool finish();

 private:
  enum class Framing { none, length, chunked, close };

  // Sends the header, and with it what the body has so far plus `extra`: the last of
  // it when `final`.
  void commit(bool final, std::string_view extra, bool fileFollows = false);
  Headers outgoingFields(bool bodyAllowed, std::string_view extra);
  bool bufferFile(int fd, std::uint64_t offset, std::uint64_t length);
  void compressBody(Headers& h, bool final, std::string_view& extra, std::string& packed, std::size_t& total);
  void chooseFraming(Headers& h, bool bodyAllowed, bool final, std::size_t total);
  bool sendHead(const std::string& head, std::string_view extra, std::size_t total, bool fileFollows);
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
  std::uint64_t declared_ = 0;            // body length announced, with Framing::length
  std::uint64_t sent_ = 0;                // body bytes sent, with Framing::length
  std::uint64_t bodyBytes_ = 0;           // body bytes sent in any framing
  ContentCoding coding_;                  // the client's best coding; identity for a range request
  std::optional<Compressor> compressor_;  // while a compressed body is streamed
};

// One client connection: its socket, read buffer and parser, the request being served
// and the responses waiting for the socket. Lives in its coroutine on one loop; while a
// worker runs its handler, only that worker touches it. Nothing ever waits for the
// client on a worker: the loop reads the whole body before the handler runs, and what
// the socket does not take at once is queued (in memory, past a size in a temporary
// file) and sent by the loop.
class Connection {
 public:
  Connection(tcp::socket socket, ServerShared& shared, LoopConnections& loop);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<void> run();

  // Sends the pieces as far as the socket takes them at once and queues the rest for
  // the loop; false (and the connection broken) when the connection has failed.
  // `more`: further bytes of the same response follow at once, so the kernel may hold
  // these back to fill a packet.
  bool send(std::initializer_list<std::string_view> pieces, bool more = false);
  enum class FileSend { complete, fileEnded, unsupported, broken };
  // Sends [offset, offset+length) of the file, copied to the socket in the kernel as
  // far as it takes it at once; the rest is queued with a descriptor of the
  // connection's own. `sent` counts the bytes sent or queued; a send failure breaks the
  // connection.
  FileSend sendFileRange(int fd, std::uint64_t offset, std::uint64_t length, std::uint64_t& sent);
  bool broken() const { return broken_; }
  void markContinueSent() { continueSent_ = true; }

  // For the loop's timer, the stop and the connection cap.
  Connection* prev = nullptr;
  Connection* next = nullptr;
  void sweep(Clock::time_point now);
  void closeIfIdle();
  void abort();
  // Waiting for a request or in the middle of its header: the first to go when the
  // server runs short of connections.
  bool closable() const { return waiting_ && !ended_ && (state_ == State::idle || state_ == State::header); }
  Clock::time_point since() const { return since_; }

 private:
  // Where the connection is: waiting for a request, reading its header, reading its
  // body, serving it on the loop, serving it on a worker, closing.
  enum class State { idle, header, body, busy, worker, closing };
  enum class Next { keep, close, serve };
  struct Step {
    std::size_t n = 0;
    bool wouldBlock = false;
  };

  int fd() { return socket_.native_handle(); }
  void enter(State s) {
    state_ = s;
    since_ = Clock::now();
  }

  // ---- socket I/O (connection_io.cpp) ----
  // The socket's reads and writes, through the connection's TLS session when it has
  // one; they return what recv, sendmsg and sendfile would.
  ssize_t recvSome(void* out, std::size_t size);
  ssize_t sendSome(std::span<iovec> iov, bool more);
  ssize_t sendFileSome(int file, off_t* pos, std::size_t size);
  asio::awaitable<bool> waitFor(tcp::socket::wait_type type, Clock::duration limit);
  // Puts bytes at the end of the queue: in memory up to a size, then in a spool file.
  bool enqueue(std::span<iovec> iov);
  enum class QueueState { empty, waiting, failed };
  // Sends what is queued as far as the socket takes it now.
  QueueState sendQueued();
  // Sends what is queued, within the send time limit; false when the connection failed.
  asio::awaitable<bool> flush();
  asio::awaitable<void> closeGracefully();
  // The TLS handshake, within the header time limit; false when the connection ends.
  asio::awaitable<bool> handshake();

  // ---- request reading (connection_read.cpp) ----
  // Waits until bytes of a next request are buffered; false when the connection ends.
  asio::awaitable<bool> waitForRequest();
  asio::awaitable<beast::error_code> readHeader();
  // Room in the read buffer for more of a header; false when the budget for large
  // headers is spent.
  bool headerRoom(std::span<char>& space);
  void releaseHeaderBudget();
  // Charges the memory the body holds beyond kBodyMemory to the shared budget; false,
  // charging nothing more, when the budget cannot take it.
  bool chargeBodyMemory();
  // Frees the body's memory and gives its charge back.
  void releaseBody();
  Step bodyStep(std::span<char> out);
  // Reads the whole body into body_, within the body time limit; `toDisk` lets it grow
  // past memory into a temporary file, else at most `limit` bytes are read.
  asio::awaitable<void> readBody(bool toDisk, std::uint64_t limit);
  asio::awaitable<bool> drain();
  // The request body has been read off the socket to its end (or there was none).
  bool bodyDone() const { return parser_->is_done() || lengthLeft_ == 0; }

  // ---- serving (server_connection.cpp) ----
  Next beginRequest();
  asio::awaitable<Next> serveRequest();
  // Runs a route's check or its handler; false when it threw (logged).
  template <class Fn>
  bool guarded(Fn&& fn);
  // Completes the reply after a handler or a refusing check: the drain rule, the close.
  Next complete(bool failed);
  asio::awaitable<void> runOnWorker();
  // Counts the connection against a client address; false when that client is at its limit.
  bool countClient(const std::string& address);
  void uncountClient();
  void replyHeaderError(const beast::error_code& ec);
  // A reply of the server's own that ends the connection; `refusal` names why for the
  // numbers (empty when it stands in for a handler's answer, as a 500 does).
  void replyError(int status, std::string_view detail, std::string_view refusal);
  // ---- what the owner is told (server_connection.cpp) ----
  void markArrival();
  // Takes the status and size of the reply just completed from the writer.
  void takeAnswer();
  // Tells the observer of the answer taken, once its last byte has been sent.
  void reportAnswer();
  void reportDrop(Drop d);

  tcp::socket socket_;
  SslPtr tls_;           // with HTTPS on the port
  TlsWant tlsWant_ = 0;  // what the session waits for after its last operation
  ServerShared& shared_;
  LoopConnections& loop_;
  std::uint32_t headerLimit_;
  std::string remote_;
  std::string peer_;               // the peer's address without port
  std::string counted_;            // the client address this connection counts against
  bool forwarded_ = false;         // the peer is a trusted proxy: the client comes with each request
  std::string peerClient_;         // the peer's address as a request's client address, found once
  std::size_t headerCharged_ = 0;  // bytes of the large-header budget this connection holds
  std::size_t bodyCharged_ = 0;    // bytes of the body-memory budget this connection holds
  bool bodyOverBudget_ = false;    // the body needed more memory than the budget had left
  bool bodyOverLimit_ = false;     // a kept body passed the spool limit: it was cut off
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  // Bytes left of a body delimited by Content-Length. Such a body is read past the
  // parser: first what the header read left in buffer_, then straight from the socket.
  // Empty for chunked bodies, which the parser decodes.
  std::optional<std::uint64_t> lengthLeft_;
  bool needMore_ = false;  // the parser needs bytes beyond those in buffer_
  bool broken_ = false;

  State state_ = State::idle;
  Clock::time_point since_ = Clock::now();  // when the current state began
  std::vector<Pending> queue_;              // a few pieces at most; an empty one costs nothing
  std::size_t queuedMemory_ = 0;            // bytes of queue_ held in memory
  Clock::time_point deadline_ = Clock::time_point::max();
  bool waiting_ = false;   // suspended in waitFor()
  bool timedOut_ = false;  // a limit ended a wait
  bool ended_ = false;     // the stop, the cap or their end ended the connection
  bool peerClosed_ = false;

  // What is told of the request being answered.
  struct Answer {
    int status = 0;
    std::uint64_t bodyBytes = 0;
    std::string_view refusal;
    std::string_view route;
  };
  std::optional<Answer> answer_;
  std::chrono::system_clock::time_point arrivedWall_;
  Clock::time_point arrived_;
  bool servedAny_ = false;  // a request has been answered on this connection

  // State of the request being served.
  std::optional<Request> req_;
  RouteMatch match_;
  // Serves the request by its route, through the server's `around` when one is set.
  void serveMatched(Request& r) {
    if (!shared_.around) {
      match_.serve(r, *writer_);
      return;
    }
    shared_.around(r, *writer_, [this](Request& q, ResponseWriter& w) { match_.serve(q, w); });
  }
  RequestBody body_;
  std::optional<ConnectionWriter> writer_;
  Next workerResult_ = Next::close;
  bool drainPending_ = false;
  bool needContinue_ = false;
  bool continueSent_ = false;
  std::optional<std::string> bodyError_;
  bool bodyMalformed_ = false;
};

}  // namespace zarvo::http
