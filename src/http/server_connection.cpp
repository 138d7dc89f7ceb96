// Serving one connection: a coroutine on the connection's event loop waits for a
// request and parses its header with Beast's parser, then either runs the handler
// right there (handlers that never block: their answer is queued and sent as the
// socket takes it) or hands it to a worker thread, which reads the body and writes the
// response itself with time limits on every wait. Responses are framed by length,
// chunks or connection close.
#include "http/server_connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/log.hpp"
#include "http/server_status.hpp"
#include "http/token.hpp"

namespace zarvo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string currentHttpDate() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Formatted once a second per thread: every response carries it.
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now == last) return text;
  std::tm tm{};
  gmtime_r(&now, &tm);
  text = fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  last = now;
  return text;
}

std::string formatEndpoint(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

namespace {

// Header lines as sent: fields with an invalid name are dropped, and line breaks or
// NUL in a value become blanks so that no value can add a line of its own.
void appendFields(std::string& out, const Headers& headers) {
  for (const auto& [name, value] : headers.fields()) {
    if (!isToken(name)) {
      base::logf("http: dropped response header with invalid name \"{}\"", name);
      continue;
    }
    out += name;
    out += ": ";
    for (char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    out += "\r\n";
  }
}

std::string statusLine(unsigned version, int status) {
  return fmt::format("HTTP/1.{} {} {}\r\n", version >= 11 ? 1 : 0, status, statusText(status));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when one of the comma-separated values of the fields is the token.
bool hasToken(const std::vector<std::string_view>& values, std::string_view token) {
  for (std::string_view v : values) {
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      if (equalsIgnoreCase(trim(v.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::optional<std::uint64_t> parseLength(std::string_view s) {
  s = trim(s);
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

bool isHttpError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category();
}

// The client closed or reset the connection, as opposed to sending something malformed.
bool isClientGone(const beast::error_code& ec) {
  return !isHttpError(ec) || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == bhttp::error::short_read;
}

// sendfile() has no MSG_NOSIGNAL: writing to a connection the client has reset raises
// SIGPIPE, which would end the whole server. While a guard lives the signal stays
// blocked for this thread, and one raised meanwhile is taken off before the old mask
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

// The codings of the Transfer-Encoding fields, in order.
std::vector<std::string_view> transferCodings(const Headers& headers);


}  // namespace

class ConnectionWriter;

// A response waiting for the socket: bytes, or a range of an open file (the
// descriptor is a duplicate owned here).
struct Pending {
  std::string bytes;
  std::size_t done = 0;
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  Pending() = default;
  Pending(Pending&& o) noexcept
      : bytes(std::move(o.bytes)), done(o.done), fd(std::exchange(o.fd, -1)), offset(o.offset), length(o.length) {}
  Pending& operator=(Pending&& o) noexcept {
    std::swap(bytes, o.bytes);
    done = o.done;
    std::swap(fd, o.fd);
    offset = o.offset;
    length = o.length;
    return *this;
  }
  ~Pending() {
    if (fd >= 0) ::close(fd);
  }
};

class Connection {
 public:
  Connection(tcp::socket socket, ServerShared& shared, LoopConnections& loop)
      : socket_(std::move(socket)),
        shared_(shared),
        loop_(loop),
        headerLimit_(static_cast<std::uint32_t>(
            std::min<std::size_t>(shared.headerLimit, std::numeric_limits<std::uint32_t>::max()))) {
    shared_.connections.fetch_add(1, std::memory_order_relaxed);
    loop_.add(this);
  }
  ~Connection() {
    loop_.remove(this);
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

namespace {

// Room for bytes read only to be thrown away; never read back.
std::span<char> discardBuffer() {
  thread_local std::array<char, 16 * 1024> scratch;
  return scratch;
}

}  // namespace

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
class ConnectionWriter final : public ResponseWriter {
 public:
  ConnectionWriter(Connection& c, const Request& r, bool keepAlive)
      : c_(c), version_(r.version), head_(r.method == "HEAD"), close_(!keepAlive) {}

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
};

// ---- ConnectionWriter ----

void ConnectionWriter::writeHeader(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) {
    base::logf("http: invalid status code {} written by a handler; answering 500", status);
    status = 500;
  }
  if (status >= 100 && status < 200 && status != 101) {
    // Informational: sent at once to HTTP/1.1 clients, the final status is still to come.
    if (version_ >= 11 && !failed_ && !c_.broken()) {
      std::string out = statusLine(version_, status);
      appendFields(out, headers_);
      out += "\r\n";
      if (!c_.send({out})) failed_ = true;
      if (status == 100) c_.markContinueSent();
    }
    return;
  }
  status_ = status;
  fixed_ = headers_;
  if (status == 101) close_ = true;  // no protocol switch here: the connection ends with it
}

bool ConnectionWriter::write(std::string_view bytes) {
  if (failed_) return false;
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowedForStatus(status_)) return false;
  if (bytes.empty()) return !failed_;
  if (!headSent_) {
    if (buf_.size() + bytes.size() <= kResponseBufferSize) {
      buf_.append(bytes);
      return true;
    }
    commit(false, bytes);
    return !failed_;
  }
  if (head_ || framing_ == Framing::none) return true;
  if (framing_ == Framing::length) return sendLimited(bytes);
  if (buf_.size() + bytes.size() <= kResponseBufferSize) {
    buf_.append(bytes);
    return true;
  }
  bool ok = sendPiece(buf_, bytes);
  buf_.clear();
  return ok;
}

// A file body under an announced Content-Length goes from the file to the socket in
// the kernel; any other framing takes the copying path of write().
bool ConnectionWriter::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (failed_) return false;
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowedForStatus(status_)) return false;
  if (length == 0) return !failed_;
  if (!headSent_) {
    // The header can only go out first when its length and type are settled and no
    // body bytes wait in the buffer ahead of the file's.
    // A body that fits the buffer is cheaper sent with its header in one write.
    if (!buf_.empty() || length <= kResponseBufferSize || !fixed_.has("Content-Length") ||
        !fixed_.has("Content-Type"))
      return ResponseWriter::sendFile(fd, offset, length);
    if (head_) return true;  // the header goes out when the handler returns
    commit(false, {}, true);
    if (failed_) return false;
  }
  if (head_ || framing_ == Framing::none) return true;
  if (framing_ != Framing::length) return ResponseWriter::sendFile(fd, offset, length);

  std::uint64_t room = declared_ - sent_;
  bool overrun = length > room;
  std::uint64_t sent = 0;
  auto outcome = c_.sendFileRange(fd, offset, std::min(length, room), sent);
  sent_ += sent;
  if (outcome == Connection::FileSend::broken) {
    failed_ = true;
    return false;
  }
  if (outcome == Connection::FileSend::unsupported)
    return ResponseWriter::sendFile(fd, offset + sent, length - sent);  // copied, within the declared length
  if (outcome == Connection::FileSend::fileEnded) return false;  // finish() closes: the body is short
  if (overrun && !overrunLogged_) {
    overrunLogged_ = true;
    base::logf("http: handler wrote more than the declared Content-Length {}; the rest is dropped", declared_);
  }
  return !overrun;
}

// Body bytes in the current framing: one chunk, or raw bytes before a close.
bool ConnectionWriter::sendPiece(std::string_view a, std::string_view b) {
  std::size_t n = a.size() + b.size();
  if (n == 0) return !failed_;
  bool ok;
  if (framing_ == Framing::chunked) {
    std::string size = fmt::format("{:x}\r\n", n);
    ok = c_.send({size, a, b, "\r\n"});
  } else {
    ok = c_.send({a, b});
  }
  if (!ok) failed_ = true;
  return ok;
}

// Body bytes under an announced Content-Length: what goes beyond it is never sent.
bool ConnectionWriter::sendLimited(std::string_view bytes) {
  std::uint64_t room = declared_ - sent_;
  bool overrun = bytes.size() > room;
  if (overrun) bytes = bytes.substr(0, room);
  if (!bytes.empty()) {
    if (!c_.send({bytes})) {
      failed_ = true;
      return false;
    }
    sent_ += bytes.size();
  }
  if (overrun && !overrunLogged_) {
    overrunLogged_ = true;
    base::logf("http: handler wrote more than the declared Content-Length {}; the rest is dropped", declared_);
  }
  return !overrun;
}

void ConnectionWriter::commit(bool final, std::string_view extra, bool fileFollows) {
  Headers h = fixed_;
  bool bodyAllowed = bodyAllowedForStatus(status_);
  std::size_t total = buf_.size() + extra.size();

  if (bodyAllowed && total > 0 && !h.has("Content-Type")) {
    std::string sample = buf_.substr(0, 512);
    if (sample.size() < 512) sample.append(extra.substr(0, 512 - sample.size()));
    h.set("Content-Type", sniffContentType(sample));
  }
  h.remove("Transfer-Encoding");  // the framing is the server's to choose
  if (!h.has("Date")) h.set("Date", currentHttpDate());

  std::optional<std::uint64_t> declared;
  if (h.has("Content-Length")) {
    auto values = h.all("Content-Length");
    declared = parseLength(values.front());
    if (!declared || values.size() > 1) {
      base::logf("http: handler set an invalid Content-Length \"{}\"; ignored", values.front());
      declared.reset();
      h.remove("Content-Length");
    }
  }

  if (!bodyAllowed) {
    if (status_ != 304) h.remove("Content-Length");
    framing_ = Framing::none;
  } else if (declared) {
    framing_ = Framing::length;
    declared_ = *declared;
    // A body that ends short of its announced length leaves the client waiting for the
    // rest: only closing the connection tells it that nothing more comes.
    if (final && !head_ && total < declared_) close_ = true;
  } else if (final) {
    if (!head_ || total > 0) h.set("Content-Length", std::to_string(total));
    framing_ = Framing::length;
    declared_ = total;
  } else if (head_) {
    framing_ = Framing::none;
  } else if (version_ >= 11) {
    h.set("Transfer-Encoding", "chunked");
    framing_ = Framing::chunked;
  } else {
    framing_ = Framing::close;
    close_ = true;
  }

  if (hasToken(h.all("Connection"), "close")) close_ = true;
  if (close_) {
    h.set("Connection", "close");
  } else if (version_ < 11) {
    h.set("Connection", "keep-alive");
  }

  std::string head = statusLine(version_, status_);
  appendFields(head, h);
  head += "\r\n";
  headSent_ = true;

  bool ok = true;
  if (head_ || framing_ == Framing::none) {
    ok = c_.send({head});
  } else if (fileFollows) {
    ok = c_.send({head}, true);
  } else if (framing_ == Framing::length) {
    std::string_view a = buf_;
    std::string_view b = extra;
    std::uint64_t room = declared_;
    if (a.size() > room) a = a.substr(0, room);
    room -= a.size();
    if (b.size() > room) b = b.substr(0, room);
    ok = c_.send({head, a, b});
    if (ok) sent_ = a.size() + b.size();
    if (total > declared_ && !overrunLogged_) {
      overrunLogged_ = true;
      base::logf("http: handler wrote more than the declared Content-Length {}; the rest is dropped", declared_);
    }
  } else if (framing_ == Framing::chunked) {
    if (total > 0) {
      std::string size = fmt::format("{:x}\r\n", total);
      ok = c_.send({head, size, buf_, extra, "\r\n"});
    } else {
      ok = c_.send({head});
    }
  } else {
    ok = c_.send({head, buf_, extra});
  }
  buf_.clear();
  if (!ok) failed_ = true;
}

bool ConnectionWriter::finish() {
  if (!failed_) {
    if (!headSent_) {
      if (status_ == 0) writeHeader(200);
      commit(true, {});
    } else {
      switch (framing_) {
        case Framing::chunked:
          if (!buf_.empty()) sendPiece(buf_, {});
          if (!failed_ && !c_.send({"0\r\n\r\n"})) failed_ = true;
          break;
        case Framing::close:
          sendPiece(buf_, {});
          break;
        case Framing::length:
          if (!head_ && sent_ < declared_) close_ = true;
          break;
        case Framing::none:
          break;
      }
      buf_.clear();
    }
  }
  return !failed_ && !close_;
}


namespace {

std::vector<std::string_view> transferCodings(const Headers& headers) {
  std::vector<std::string_view> codings;
  for (std::string_view v : headers.all("Transfer-Encoding")) {
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view coding = trim(v.substr(0, comma));
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return codings;
}

}  // namespace


// ---- Connection: waiting ----

asio::awaitable<bool> Connection::waitFor(tcp::socket::wait_type type, Clock::duration limit) {
  if (timedOut_ || ended_) co_return false;
  deadline_ = Clock::now() + limit;
  waiting_ = true;
  boost::system::error_code ec;
  co_await socket_.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
  waiting_ = false;
  deadline_ = Clock::time_point::max();
  co_return !ec && !timedOut_ && !ended_;
}

bool Connection::pollFor(short events, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd(), events, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready > 0) return true;  // readable, writable, or failed: the next call says which
    if (ready < 0 && errno != EINTR) return false;
  }
}

void Connection::sweep(Clock::time_point now) {
  if (waiting_ && now >= deadline_) {
    timedOut_ = true;
    boost::system::error_code ec;
    socket_.cancel(ec);
  }
}

void Connection::closeIfIdle() {
  if (waiting_ && (state_ == State::idle || state_ == State::header)) {
    ended_ = true;
    boost::system::error_code ec;
    socket_.cancel(ec);
  }
}

void Connection::abort() {
  ended_ = true;
  // Shut down, not closed: a worker may still be using the descriptor, and its next
  // read or write now fails at once.
  ::shutdown(fd(), SHUT_RDWR);
  boost::system::error_code ec;
  if (waiting_) socket_.cancel(ec);
}

// ---- Connection: sending ----

namespace {

ssize_t sendRaw(int fd, std::span<iovec> iov, bool more) {
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = iov.size();
  for (;;) {
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Drops the first n bytes of the pieces; returns the pieces still to send.
std::span<iovec> advance(std::span<iovec> iov, std::size_t n) {
  while (!iov.empty() && n >= iov.front().iov_len) {
    n -= iov.front().iov_len;
    iov = iov.subspan(1);
  }
  if (!iov.empty()) {
    iov.front().iov_base = static_cast<char*>(iov.front().iov_base) + n;
    iov.front().iov_len -= n;
  }
  return iov;
}

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

bool Connection::send(std::initializer_list<std::string_view> pieces, bool more) {
  if (broken_) return false;
  std::array<iovec, 8> buffers;
  std::size_t n = 0;
  for (std::string_view p : pieces)
    if (!p.empty() && n < buffers.size()) buffers[n++] = iovec{const_cast<char*>(p.data()), p.size()};
  if (n == 0) return true;
  std::span<iovec> iov(buffers.data(), n);
  if (mode_ == Mode::direct) return sendDirect(iov, more);

  if (queue_.empty()) {
    ssize_t sent = sendRaw(fd(), iov, more);
    if (sent < 0 && !wouldBlock()) {
      broken_ = true;
      return false;
    }
    iov = advance(iov, sent < 0 ? 0 : static_cast<std::size_t>(sent));
    if (iov.empty()) return true;
  }
  // The rest waits for the socket, after what is queued already.
  Pending p;
  for (const iovec& v : iov) p.bytes.append(static_cast<const char*>(v.iov_base), v.iov_len);
  queue_.push_back(std::move(p));
  return true;
}

bool Connection::sendDirect(std::span<iovec> iov, bool more) {
  while (!iov.empty()) {
    ssize_t sent = sendRaw(fd(), iov, more);
    if (sent >= 0) {
      iov = advance(iov, static_cast<std::size_t>(sent));
      continue;
    }
    if (wouldBlock() && pollFor(POLLOUT, shared_.limits.send)) continue;
    broken_ = true;
    return false;
  }
  return true;
}

Connection::FileSend Connection::sendFileRange(int file, std::uint64_t offset, std::uint64_t length,
                                               std::uint64_t& sent) {
  sent = 0;
  if (broken_) return FileSend::broken;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset)
    return FileSend::fileEnded;
  if (mode_ == Mode::direct) return sendFileDirect(file, offset, length, sent);

  constexpr std::uint64_t kMaxPerCall = 1u << 30;  // below the kernel's own cap per call
  off_t pos = static_cast<off_t>(offset);
  while (queue_.empty() && sent < length) {
    std::size_t want = static_cast<std::size_t>(std::min(length - sent, kMaxPerCall));
    ssize_t n = ::sendfile(fd(), file, &pos, want);
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return FileSend::fileEnded;  // the file shrank under us
    if (errno == EINTR) continue;
    if (wouldBlock()) break;
    if (errno == EINVAL || errno == ENOSYS) return FileSend::unsupported;
    if (errno == EIO) return FileSend::fileEnded;
    broken_ = true;
    return FileSend::broken;
  }
  if (sent == length) return FileSend::complete;
  // The rest goes when the socket takes it, from a descriptor of our own: the handler
  // closes its own when it returns.
  Pending p;
  p.fd = ::fcntl(file, F_DUPFD_CLOEXEC, 0);
  if (p.fd < 0) {
    broken_ = true;
    return FileSend::broken;
  }
  p.offset = offset + sent;
  p.length = length - sent;
  queue_.push_back(std::move(p));
  sent = length;
  return FileSend::complete;
}

Connection::FileSend Connection::sendFileDirect(int file, std::uint64_t offset, std::uint64_t length,
                                                std::uint64_t& sent) {
  off_t pos = static_cast<off_t>(offset);
  constexpr std::uint64_t kMaxPerCall = 1u << 30;
  while (sent < length) {
    std::size_t want = static_cast<std::size_t>(std::min(length - sent, kMaxPerCall));
    ssize_t n = ::sendfile(fd(), file, &pos, want);
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return FileSend::fileEnded;  // the file shrank under us
    if (errno == EINTR) continue;
    if (wouldBlock()) {
      if (pollFor(POLLOUT, shared_.limits.send)) continue;
      break;
    }
    // Not a file the kernel can send from: the caller copies instead.
    if (errno == EINVAL || errno == ENOSYS) return FileSend::unsupported;
    // A read error is the file's, not the client's: the connection stays unbroken and
    // the short body makes it close.
    if (errno == EIO) return FileSend::fileEnded;
    break;
  }
  if (sent == length) return FileSend::complete;
  broken_ = true;
  return FileSend::broken;
}

asio::awaitable<bool> Connection::flush() {
  while (!queue_.empty() && !broken_) {
    Pending& p = queue_.front();
    bool more = queue_.size() > 1;
    ssize_t n;
    if (p.fd < 0) {
      iovec v{p.bytes.data() + p.done, p.bytes.size() - p.done};
      n = sendRaw(fd(), std::span(&v, 1), more);
      if (n > 0) {
        p.done += static_cast<std::size_t>(n);
        if (p.done == p.bytes.size()) queue_.erase(queue_.begin());
        continue;
      }
    } else {
      off_t pos = static_cast<off_t>(p.offset);
      n = ::sendfile(fd(), p.fd, &pos, static_cast<std::size_t>(std::min<std::uint64_t>(p.length, 1u << 30)));
      if (n > 0) {
        p.offset += static_cast<std::uint64_t>(n);
        p.length -= static_cast<std::uint64_t>(n);
        if (p.length == 0) queue_.erase(queue_.begin());
        continue;
      }
      if (n == 0) break;  // the file shrank: the body is short, the connection ends
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && wouldBlock() && co_await waitFor(tcp::socket::wait_write, shared_.limits.send)) continue;
    break;
  }
  if (queue_.empty()) co_return !broken_;
  queue_.clear();
  broken_ = true;
  co_return false;
}

// ---- Connection: reading ----

asio::awaitable<beast::error_code> Connection::readHeader() {
  const Clock::time_point deadline = deadline_;  // for the whole header
  bool needRead = buffer_.size() == 0;
  for (;;) {
    if (!needRead) {
      beast::error_code ec;
      std::size_t n = parser_->put(buffer_.data(), ec);
      buffer_.consume(n);
      if (!ec && parser_->is_header_done()) co_return ec;
      if (ec && ec != bhttp::error::need_more) co_return ec;
      needRead = ec == bhttp::error::need_more || buffer_.size() == 0;
      continue;
    }
    if (buffer_.size() >= headerLimit_ + std::size_t{4}) co_return beast::error_code(bhttp::error::header_limit);
    auto space = buffer_.prepare(beast::read_size(buffer_, 65536));
    ssize_t n = ::recv(fd(), space.data(), space.size(), 0);
    if (n > 0) {
      buffer_.commit(static_cast<std::size_t>(n));
      needRead = false;
      continue;
    }
    if (n == 0) {
      peerClosed_ = true;
      co_return beast::error_code(bhttp::error::end_of_stream);
    }
    if (errno == EINTR) continue;
    if (!wouldBlock()) co_return beast::error_code(errno, boost::system::system_category());
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) timedOut_ = true;
    if (!co_await waitFor(tcp::socket::wait_read, left)) co_return beast::error_code(asio::error::timed_out);
  }
}

Connection::Step Connection::bodyStep(std::span<char> out) {
  static const char* kGone = "client went away before the request body ended";
  if (lengthLeft_) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), *lengthLeft_));
    std::size_t n = 0;
    if (buffer_.size() > 0) {
      n = std::min(want, buffer_.size());
      std::memcpy(out.data(), buffer_.data().data(), n);
      buffer_.consume(n);
    } else {
      ssize_t got = ::recv(fd(), out.data(), want, 0);
      if (got < 0 && (errno == EINTR || wouldBlock())) return {0, true};
      if (got <= 0) {
        if (got == 0) peerClosed_ = true;
        bodyError_ = kGone;
        return {};
      }
      n = static_cast<std::size_t>(got);
    }
    *lengthLeft_ -= n;
    return {n};
  }
  for (;;) {
    if (buffer_.size() > 0 && !needMore_) {
      parser_->out = out.data();
      parser_->room = out.size();
      beast::error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      std::size_t n = out.size() - parser_->room;
      parser_->out = nullptr;
      parser_->room = 0;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == bhttp::error::need_more) {
        ec = {};
        if (used == 0) needMore_ = true;
      }
      if (ec) {
        bodyMalformed_ = true;
        bodyError_ = "malformed request body: " + ec.message();
        return {n};  // the error is reported on the next read
      }
      if (n > 0 || parser_->is_done()) return {n};
      continue;
    }
    auto space = buffer_.prepare(beast::read_size(buffer_, 65536));
    ssize_t got = ::recv(fd(), space.data(), space.size(), 0);
    if (got > 0) {
      buffer_.commit(static_cast<std::size_t>(got));
      needMore_ = false;
      continue;
    }
    if (got < 0 && (errno == EINTR || wouldBlock())) return {0, true};
    if (got == 0) peerClosed_ = true;
    bodyError_ = kGone;
    return {};
  }
}

base::Result<std::size_t> Connection::readBody(std::span<char> out) {
  if (bodyError_) return base::fail(*bodyError_);
  if (!parser_ || bodyDone() || out.empty()) return 0;
  if (needContinue_ && !continueSent_) {
    // The client holds the body back until it is told to go on.
    if (writer_ && writer_->started()) {
      bodyError_ = "request body not sent: the response had already begun";
      return base::fail(*bodyError_);
    }
    continueSent_ = true;
    if (!send({"HTTP/1.1 100 Continue\r\n\r\n"})) {
      bodyError_ = "client went away before sending the request body";
      return base::fail(*bodyError_);
    }
  }
  for (;;) {
    Step s = bodyStep(out);
    if (s.wouldBlock) {
      if (pollFor(POLLIN, shared_.limits.body)) continue;
      bodyError_ = "request body timed out";
      return base::fail(*bodyError_);
    }
    if (s.n > 0 || !bodyError_) return s.n;
    return base::fail(*bodyError_);
  }
}

// Reads and discards the rest of a body the handler left unread, within a size and a
// time limit, so that the connection can take the next request.
asio::awaitable<bool> Connection::drain() {
  auto deadline = Clock::now() + kDrainTime;
  std::uint64_t total = 0;
  while (!bodyDone()) {
    if (total > kMaxDrainBytes) co_return false;
    Step s = bodyStep(discardBuffer());
    if (s.wouldBlock) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero() || !co_await waitFor(tcp::socket::wait_read, left)) co_return false;
      continue;
    }
    if (bodyError_) co_return false;
    total += s.n;
  }
  co_return true;
}

// ---- Connection: requests ----

void Connection::replyError(int status, std::string_view detail) {
  std::string body = fmt::format("{} {}", status, statusText(status));
  if (!detail.empty()) {
    body += ": ";
    body += detail;
  }
  body += '\n';
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Date: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      status, statusText(status), currentHttpDate(), body.size());
  send({head, body});
}

void Connection::replyHeaderError(const beast::error_code& ec) {
  if (isClientGone(ec)) return;
  if (ec == bhttp::error::header_limit) {
    replyError(431, "");
  } else {
    replyError(400, ec.message());
  }
}

// Checks the request, fills req_ and handler_, and says where the handler runs; a
// request that cannot be served is answered here and ends the connection.
Connection::Next Connection::beginRequest() {
  RequestParser& p = *parser_;
  unsigned version = p.version;
  if (version != 10 && version != 11) {
    replyError(505, "");
    return Next::close;
  }

  Request& req = req_.emplace();
  req.method = std::move(p.method);
  req.version = version;
  req.headers = std::move(p.headers);
  req.remoteAddress = remote_;

  if (p.hasTransferEncoding) {
    // Only chunked is understood. A body whose end cannot be found would leave the rest
    // of it to be read as the next request, so anything else ends the connection.
    auto codings = transferCodings(req.headers);
    if (version < 11 || codings.empty() || !equalsIgnoreCase(codings.back(), "chunked")) {
      replyError(400, "invalid Transfer-Encoding");
      return Next::close;
    }
    if (codings.size() > 1) {
      replyError(501, "unsupported Transfer-Encoding");
      return Next::close;
    }
  }

  auto hosts = req.headers.all("Host");
  if (hosts.size() > 1) {
    replyError(400, "more than one Host header");
    return Next::close;
  }
  if (hosts.empty() && version >= 11) {
    replyError(400, "missing required Host header");
    return Next::close;
  }

  static const Handler kOptionsAsterisk = [](Request&, ResponseWriter& w) {
    w.headers().set("Content-Length", "0");
    w.writeHeader(200);
  };
  handler_ = &shared_.handler;
  std::string_view target = p.target;
  bool inlineRoute = false;
  if (target == "*") {
    // "OPTIONS *" asks about the server as a whole, not about a resource.
    if (req.method != "OPTIONS") {
      replyError(400, "malformed request target");
      return Next::close;
    }
    req.target = req.path = "*";
    handler_ = &kOptionsAsterisk;
    inlineRoute = true;
  } else if (auto ok = setTarget(req, target); !ok) {
    replyError(400, ok.error().message);
    return Next::close;
  } else {
    inlineRoute = shared_.runsInline && shared_.runsInline(req);
  }

  needContinue_ = false;
  continueSent_ = false;
  bodyError_.reset();
  bodyMalformed_ = false;
  needMore_ = false;
  if (std::string_view expect = req.headers.get("Expect"); !expect.empty() && version >= 11) {
    if (!equalsIgnoreCase(trim(expect), "100-continue")) {
      replyError(417, "unsupported Expect header");
      return Next::close;
    }
    needContinue_ = !bodyDone();
  }
  // The loop never waits for a body: a request with one goes to a worker.
  return inlineRoute && bodyDone() ? Next::onLoop : Next::onWorker;
}

// Runs the handler and completes the response; says whether the connection goes on.
Connection::Next Connection::runHandler() {
  Request& req = *req_;
  ConnectionBody body(*this);
  req.body = &body;
  ConnectionWriter w(*this, req, parser_->keep_alive() && !shared_.stopping.load(std::memory_order_relaxed));
  writer_ = &w;
  struct Reset {
    const ConnectionWriter*& w;
    ~Reset() { w = nullptr; }
  } reset{writer_};

  bool failed = false;
  try {
    (*handler_)(req, w);
  } catch (const std::exception& e) {
    base::logf("http: exception serving {} ({} {}): {}", remote_, req.method, req.target, e.what());
    failed = true;
  } catch (...) {
    base::logf("http: exception serving {} ({} {}): unknown exception", remote_, req.method, req.target);
    failed = true;
  }
  if (failed) {
    // A response already under way is cut off by the close: the client sees it incomplete.
    if (!w.started()) replyError(500, "");
    return Next::close;
  }
  if (bodyMalformed_ && w.status() == 0) {
    replyError(400, *bodyError_);
    return Next::close;
  }

  // The answer goes out at once, even when the handler left body unread (a redirect
  // before an upload, say): the rest is drained afterwards, or the connection closes.
  bool keep = true;
  drainPending_ = false;
  if (!bodyDone()) {
    if (needContinue_ && !continueSent_) {
      keep = false;  // the client never sent the body: nothing to drain, the connection ends
    } else if (bodyError_ || (lengthLeft_ && *lengthLeft_ > kMaxDrainBytes)) {
      keep = false;
    } else {
      drainPending_ = true;
    }
  }
  if (!keep) w.closeAfterReply();
  bool reusable = w.finish();
  if (!reusable || broken_) {
    drainPending_ = false;
    return Next::close;
  }
  return Next::keep;
}

asio::awaitable<void> Connection::runOnWorker() {
  state_ = State::worker;
  mode_ = Mode::direct;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto resume) {
        shared_.workers.submit([this, resume = std::move(resume)]() mutable {
          workerResult_ = runHandler();
          auto executor = asio::get_associated_executor(resume);
          asio::post(executor, std::move(resume));
        });
      },
      asio::use_awaitable);
  mode_ = Mode::queued;
  state_ = State::busy;
}

asio::awaitable<void> Connection::closeGracefully() {
  state_ = State::closing;
  boost::system::error_code ec;
  if (!peerClosed_ && !ended_) {
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    // Read briefly what the client may still be sending: closing with unread data would
    // reset the connection and could destroy the reply before the client reads it.
    timedOut_ = false;
    auto deadline = Clock::now() + std::chrono::seconds(1);
    std::size_t total = 0;
    while (total < (4u << 20)) {
      auto space = discardBuffer();
      ssize_t n = ::recv(fd(), space.data(), space.size(), 0);
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || !wouldBlock()) break;
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero() || !co_await waitFor(tcp::socket::wait_read, left)) break;
    }
  }
  socket_.close(ec);
}

asio::awaitable<void> Connection::run() {
  beast::error_code ec;
  auto endpoint = socket_.remote_endpoint(ec);
  remote_ = ec ? std::string("unknown") : formatEndpoint(endpoint);
  socket_.set_option(tcp::no_delay(true), ec);
  socket_.set_option(asio::socket_base::keep_alive(true), ec);
  socket_.non_blocking(true, ec);
  if (ec) co_return;

  for (;;) {
    if (shared_.stopping.load(std::memory_order_relaxed)) break;
    state_ = State::idle;
    // The next request: what is already buffered, else a read, else a wait. The loop
    // learns of new bytes only as they arrive, so a wait always follows a read that
    // found nothing.
    bool open = true;
    while (open && buffer_.size() == 0) {
      // An idle connection keeps no large read buffer.
      if (buffer_.capacity() > 16 * 1024) buffer_.shrink_to_fit();
      auto space = buffer_.prepare(beast::read_size(buffer_, 65536));
      ssize_t n = ::recv(fd(), space.data(), space.size(), 0);
      if (n > 0) {
        buffer_.commit(static_cast<std::size_t>(n));
      } else if (n == 0) {
        peerClosed_ = true;
        open = false;
      } else if (errno != EINTR) {
        open = wouldBlock() && co_await waitFor(tcp::socket::wait_read, shared_.limits.keepAlive);
      }
    }
    if (!open) break;
    state_ = State::header;
    parser_.emplace();
    parser_->header_limit(headerLimit_);
    parser_->body_limit(boost::none);
    deadline_ = Clock::now() + shared_.limits.header;
    ec = co_await readHeader();
    if (ec) {
      if (ec == asio::error::timed_out) {
        // A client that began a request and stalled is told so; an idle one just closed.
        if (!ended_ && (buffer_.size() > 0 || parser_->got_some())) {
          timedOut_ = false;
          replyError(408, "");
        }
      } else {
        replyHeaderError(ec);
      }
      co_await flush();
      break;
    }
    state_ = State::busy;
    lengthLeft_.reset();
    if (!parser_->is_done() && !parser_->chunked()) lengthLeft_ = parser_->content_length().value_or(0);

    Next next = beginRequest();
    if (next == Next::onLoop) {
      next = runHandler();
    } else if (next == Next::onWorker) {
      co_await runOnWorker();
      next = workerResult_;
    }
    req_.reset();
    handler_ = nullptr;
    if (!co_await flush()) break;
    if (next != Next::keep) break;
    if (drainPending_) {
      drainPending_ = false;
      if (!co_await drain()) break;
    }
  }
  co_await closeGracefully();
}

// ---- LoopConnections ----

void LoopConnections::add(Connection* c) {
  c->prev = nullptr;
  c->next = head_;
  if (head_) head_->prev = c;
  head_ = c;
}

void LoopConnections::remove(Connection* c) {
  if (c->prev) c->prev->next = c->next;
  if (c->next) c->next->prev = c->prev;
  if (head_ == c) head_ = c->next;
  c->prev = c->next = nullptr;
}

void LoopConnections::sweep(std::chrono::steady_clock::time_point now) {
  for (Connection* c = head_; c; c = c->next) c->sweep(now);
}

void LoopConnections::closeIdle() {
  for (Connection* c = head_; c; c = c->next) c->closeIfIdle();
}

void LoopConnections::abortAll() {
  for (Connection* c = head_; c; c = c->next) c->abort();
}

asio::awaitable<void> serveConnection(tcp::socket socket, ServerShared& shared, LoopConnections& loop) {
  try {
    Connection c(std::move(socket), shared, loop);
    co_await c.run();
  } catch (const std::exception& e) {
    base::logf("http: connection failed: {}", e.what());
  } catch (...) {
    base::logf("http: connection failed");
  }
}

}  // namespace zarvo::http
