// Serving one connection: requests read with Beast's parser (headers at once, the body on
// demand), responses written by a writer that buffers, then frames by length, chunks
// or connection close.
#include "http/server_connection.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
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

std::string currentHttpDate() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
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
// returns; the failed call reports EPIPE as usual.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    pendingBefore_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeGuard() {
    if (!blocked_) return;
    int saved = errno;
    sigset_t pending;
    if (!pendingBefore_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool pendingBefore_ = false;
  bool blocked_ = false;
};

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
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return put({body.data(), body.size()}, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return put({body.data(), body.size()}, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t put(std::string_view body, beast::error_code& ec) {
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

class ConnectionWriter;

class Connection {
 public:
  Connection(std::shared_ptr<asio::io_context> context, tcp::socket socket, std::shared_ptr<const Handler> handler,
             std::size_t headerLimit)
      : context_(std::move(context)),
        socket_(std::move(socket)),
        handler_(std::move(handler)),
        headerLimit_(static_cast<std::uint32_t>(
            std::min<std::size_t>(headerLimit, std::numeric_limits<std::uint32_t>::max()))) {}

  void run();

  // Writes every byte of the buffers; false (and the connection broken) when it cannot.
  bool send(std::initializer_list<std::string_view> pieces);
  enum class FileSend { complete, fileEnded, unsupported, broken };
  // Copies [offset, offset+length) of the file to the socket in the kernel. `sent`
  // counts the bytes that went out; a send failure breaks the connection.
  FileSend sendFileRange(int fd, std::uint64_t offset, std::uint64_t length, std::uint64_t& sent);
  bool broken() const { return broken_; }
  base::Result<std::size_t> readBody(std::span<char> out);
  base::Result<std::size_t> readLengthBody(std::span<char> out);
  // The request body has been read to its end (or there was none).
  bool bodyDone() const { return parser_->is_done() || lengthLeft_ == 0; }
  void markContinueSent() { continueSent_ = true; }

 private:
  enum class Drain { complete, tooLarge, failed };

  bool serveRequest();
  void replyHeaderError(const beast::error_code& ec);
  void replyError(int status, std::string_view detail);
  Drain drainBody(std::uint64_t limit);
  void closeGracefully();

  std::shared_ptr<asio::io_context> context_;
  tcp::socket socket_;
  std::shared_ptr<const Handler> handler_;
  std::uint32_t headerLimit_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  // Bytes left of a body delimited by Content-Length. Such a body is read past the
  // parser: first what the header read left in buffer_, then straight from the socket
  // into the caller's buffer. Empty for chunked bodies, which the parser decodes.
  std::optional<std::uint64_t> lengthLeft_;
  bool broken_ = false;

  // State of the request being served.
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

  void commit(bool final, std::string_view extra);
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
    commit(false, {});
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

void ConnectionWriter::commit(bool final, std::string_view extra) {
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

// ---- Connection ----

bool Connection::send(std::initializer_list<std::string_view> pieces) {
  if (broken_) return false;
  std::array<asio::const_buffer, 8> buffers;
  std::size_t n = 0;
  for (std::string_view p : pieces)
    if (!p.empty() && n < buffers.size()) buffers[n++] = asio::buffer(p.data(), p.size());
  if (n == 0) return true;
  beast::error_code ec;
  asio::write(socket_, std::span(buffers.data(), n), ec);
  if (ec) broken_ = true;
  return !ec;
}

Connection::FileSend Connection::sendFileRange(int fd, std::uint64_t offset, std::uint64_t length,
                                               std::uint64_t& sent) {
  sent = 0;
  if (broken_) return FileSend::broken;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset)
    return FileSend::fileEnded;
  int out = socket_.native_handle();
  off_t pos = static_cast<off_t>(offset);
  SigpipeGuard noSigpipe;
  constexpr std::uint64_t kMaxPerCall = 1u << 30;  // below the kernel's own cap per call
  while (sent < length) {
    std::size_t want = static_cast<std::size_t>(std::min(length - sent, kMaxPerCall));
    ssize_t n = ::sendfile(out, fd, &pos, want);
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return FileSend::fileEnded;  // the file shrank under us
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A socket in non-blocking mode: wait until it takes more.
      pollfd p{out, POLLOUT, 0};
      int ready = ::poll(&p, 1, -1);
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
      continue;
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
  if (lengthLeft_) return readLengthBody(out);
  for (;;) {
    parser_->out = out.data();
    parser_->room = out.size();
    beast::error_code ec;
    bhttp::read_some(socket_, buffer_, *parser_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    std::size_t n = out.size() - parser_->room;
    parser_->out = nullptr;
    parser_->room = 0;
    if (ec) {
      if (isClientGone(ec)) {
        bodyError_ = "client went away before the request body ended";
      } else {
        bodyMalformed_ = true;
        bodyError_ = "malformed request body: " + ec.message();
      }
      if (n > 0) return n;  // the error is reported on the next read
      return base::fail(*bodyError_);
    }
    if (n > 0 || parser_->is_done()) return n;
  }
}

base::Result<std::size_t> Connection::readLengthBody(std::span<char> out) {
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), *lengthLeft_));
  std::size_t n = 0;
  if (buffer_.size() > 0) {
    n = std::min(want, buffer_.size());
    std::memcpy(out.data(), buffer_.data().data(), n);
    buffer_.consume(n);
  } else {
    beast::error_code ec;
    n = socket_.read_some(asio::buffer(out.data(), want), ec);
    if (ec) {
      bodyError_ = "client went away before the request body ended";
      if (n == 0) return base::fail(*bodyError_);
    }
  }
  *lengthLeft_ -= n;
  return n;
}

Connection::Drain Connection::drainBody(std::uint64_t limit) {
  std::vector<char> scratch(16 * 1024);
  std::uint64_t total = 0;
  while (!bodyDone()) {
    if (total > limit) return Drain::tooLarge;
    auto n = readBody(scratch);
    if (!n) return Drain::failed;
    total += *n;
  }
  return Drain::complete;
}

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

bool Connection::serveRequest() {
  RequestParser& p = *parser_;
  unsigned version = p.version;
  if (version != 10 && version != 11) {
    replyError(505, "");
    return false;
  }

  Request req;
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
      return false;
    }
    if (codings.size() > 1) {
      replyError(501, "unsupported Transfer-Encoding");
      return false;
    }
  }

  auto hosts = req.headers.all("Host");
  if (hosts.size() > 1) {
    replyError(400, "more than one Host header");
    return false;
  }
  if (hosts.empty() && version >= 11) {
    replyError(400, "missing required Host header");
    return false;
  }

  static const Handler kOptionsAsterisk = [](Request&, ResponseWriter& w) {
    w.headers().set("Content-Length", "0");
    w.writeHeader(200);
  };
  const Handler* handler = handler_.get();
  std::string_view target = p.target;
  if (target == "*") {
    // "OPTIONS *" asks about the server as a whole, not about a resource.
    if (req.method != "OPTIONS") {
      replyError(400, "malformed request target");
      return false;
    }
    req.target = req.path = "*";
    handler = &kOptionsAsterisk;
  } else if (auto ok = setTarget(req, target); !ok) {
    replyError(400, ok.error().message);
    return false;
  }

  needContinue_ = false;
  continueSent_ = false;
  bodyError_.reset();
  bodyMalformed_ = false;
  if (std::string_view expect = req.headers.get("Expect"); !expect.empty() && version >= 11) {
    if (!equalsIgnoreCase(trim(expect), "100-continue")) {
      replyError(417, "unsupported Expect header");
      return false;
    }
    needContinue_ = !bodyDone();
  }

  ConnectionBody body(*this);
  req.body = &body;
  ConnectionWriter w(*this, req, parser_->keep_alive());
  writer_ = &w;
  struct Reset {
    const ConnectionWriter*& w;
    ~Reset() { w = nullptr; }
  } reset{writer_};

  bool failed = false;
  try {
    (*handler)(req, w);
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
    return false;
  }

  // Settle the request body before the final header, which must say whether the
  // connection stays open.
  bool keep = true;
  if (!bodyDone()) {
    if (needContinue_ && !continueSent_) {
      keep = false;  // the client never sent the body: nothing to drain, the connection ends
    } else if (bodyError_) {
      keep = false;
    } else if (drainBody(kMaxDrainBytes) != Drain::complete) {
      keep = false;
    }
  }
  if (bodyMalformed_ && w.status() == 0) {
    replyError(400, *bodyError_);
    return false;
  }
  if (!keep) w.closeAfterReply();
  bool reusable = w.finish();
  return reusable && !broken_;
}

void Connection::closeGracefully() {
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  // Read briefly what the client may still be sending: closing with unread data would
  // reset the connection and could destroy the reply before the client reads it.
  int fd = socket_.native_handle();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::array<char, 16 * 1024> scratch;
  std::size_t total = 0;
  while (!ec && fd >= 0 && total < (4u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  socket_.close(ec);
}

void Connection::run() {
  try {
    beast::error_code ec;
    auto endpoint = socket_.remote_endpoint(ec);
    remote_ = ec ? std::string("unknown") : formatEndpoint(endpoint);
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.set_option(asio::socket_base::keep_alive(true), ec);
    // Every read asks the socket for as much as this room: the buffer's capacity sets the
    // read size, and a small one would take a large body a few hundred bytes at a time.
    buffer_.reserve(kReadBufferSize);
    for (;;) {
      parser_.emplace();
      parser_->header_limit(headerLimit_);
      parser_->body_limit(boost::none);
      bhttp::read_header(socket_, buffer_, *parser_, ec);
      if (ec) {
        replyHeaderError(ec);
        break;
      }
      lengthLeft_.reset();
      if (!parser_->is_done() && !parser_->chunked()) lengthLeft_ = parser_->content_length().value_or(0);
      if (!serveRequest()) break;
    }
  } catch (const std::exception& e) {
    base::logf("http: connection from {} failed: {}", remote_, e.what());
  } catch (...) {
    base::logf("http: connection from {} failed", remote_);
  }
  try {
    closeGracefully();
  } catch (...) {
  }
}

}  // namespace

void serveConnection(std::shared_ptr<asio::io_context> context, tcp::socket socket,
                     std::shared_ptr<const Handler> handler, std::size_t headerLimit) {
  try {
    Connection c(std::move(context), std::move(socket), std::move(handler), headerLimit);
    c.run();
  } catch (...) {
    // Only allocation can fail here; the socket closes with it.
  }
}

}  // namespace zarvo::http
