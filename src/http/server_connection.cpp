// Serving one connection: a coroutine on the connection's event loop waits for a
// request and parses its header with Beast's parser, then either runs the handler
// right there (handlers that never block: their answer is queued and sent as the
// socket takes it) or hands it to a worker thread, which reads the body and writes the
// response itself with time limits on every wait. Responses are framed by length,
// chunks or connection close.
#include "http/server_connection.hpp"

#include "http/connection.hpp"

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

std::string formatEndpoint(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

namespace {

bool isHttpError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category();
}

// The client closed or reset the connection, as opposed to sending something malformed.
bool isClientGone(const beast::error_code& ec) {
  return !isHttpError(ec) || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == bhttp::error::short_read;
}

// Room for bytes read only to be thrown away; never read back.
std::span<char> discardBuffer() {
  thread_local std::array<char, 16 * 1024> scratch;
  return scratch;
}

}  // namespace

// ---- Connection: waiting ----

asio::awaitable<bool> Connection::waitFor(tcp::socket::wait_type type, Clock::duration limit) {
  if (timedOut_ || ended_) co_return false;
  // A TLS session may need to write in order to read, or the reverse.
  if (tls_ && tlsWant_ != 0) type = tlsWant_ == POLLOUT ? tcp::socket::wait_write : tcp::socket::wait_read;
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
  if (tls_ && tlsWant_ != 0) events = tlsWant_;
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

ssize_t Connection::recvSome(void* out, std::size_t size) {
  if (tls_) return tlsRead(tls_.get(), out, size, tlsWant_);
  return ::recv(fd(), out, size, 0);
}

ssize_t Connection::sendSome(std::span<iovec> iov, bool more) {
  if (tls_) return tlsWrite(tls_.get(), iov, tlsWant_);
  return sendRaw(fd(), iov, more);
}

// Under TLS the file's bytes pass through the process to be encrypted.
ssize_t Connection::sendFileSome(int file, off_t* pos, std::size_t size) {
  if (tls_) return tlsWriteFile(tls_.get(), file, pos, size, tlsWant_);
  return ::sendfile(fd(), file, pos, size);
}

bool Connection::send(std::initializer_list<std::string_view> pieces, bool more) {
  if (broken_) return false;
  std::array<iovec, 8> buffers;
  std::size_t n = 0;
  for (std::string_view p : pieces)
    if (!p.empty() && n < buffers.size()) buffers[n++] = iovec{const_cast<char*>(p.data()), p.size()};
  if (n == 0) return true;
  std::span<iovec> iov(buffers.data(), n);
  if (mode_ == Mode::direct) return sendDirect(iov, more);

  while (queue_.empty()) {
    ssize_t sent = sendSome(iov, more);
    if (sent < 0 && !wouldBlock()) {
      broken_ = true;
      return false;
    }
    iov = advance(iov, sent < 0 ? 0 : static_cast<std::size_t>(sent));
    if (iov.empty()) return true;
    // A TLS session sends a record per call; a plain socket took all it could at once.
    if (!tls_ || sent <= 0) break;
  }
  // The rest waits for the socket, after what is queued already.
  Pending p;
  for (const iovec& v : iov) p.bytes.append(static_cast<const char*>(v.iov_base), v.iov_len);
  queue_.push_back(std::move(p));
  return true;
}

bool Connection::sendDirect(std::span<iovec> iov, bool more) {
  while (!iov.empty()) {
    ssize_t sent = sendSome(iov, more);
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
    ssize_t n = sendFileSome(file, &pos, want);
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
  p.file.reset(::fcntl(file, F_DUPFD_CLOEXEC, 0));
  if (!p.file) {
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
    ssize_t n = sendFileSome(file, &pos, want);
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
    if (!p.file) {
      iovec v{p.bytes.data() + p.done, p.bytes.size() - p.done};
      n = sendSome(std::span(&v, 1), more);
      if (n > 0) {
        p.done += static_cast<std::size_t>(n);
        if (p.done == p.bytes.size()) queue_.erase(queue_.begin());
        continue;
      }
    } else {
      off_t pos = static_cast<off_t>(p.offset);
      n = sendFileSome(p.file.get(), &pos, static_cast<std::size_t>(std::min<std::uint64_t>(p.length, 1u << 30)));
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
    ssize_t n = recvSome(space.data(), space.size());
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
      ssize_t got = recvSome(out.data(), want);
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
    ssize_t got = recvSome(space.data(), space.size());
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
  req.clientAddress = clientAddress(remote_, req.headers, shared_.trustedProxies);

  if (p.hasTransferEncoding) {
    // Only chunked is understood. A body whose end cannot be found would leave the rest
    // of it to be read as the next request, so anything else ends the connection.
    auto codings = tokenList(req.headers.all("Transfer-Encoding"));
    if (version < 11 || !codings || codings->empty() || !equalsIgnoreCase(codings->back(), "chunked")) {
      replyError(400, "invalid Transfer-Encoding");
      return Next::close;
    }
    if (codings->size() > 1) {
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
    if (!equalsIgnoreCase(trimSpace(expect), "100-continue")) {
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
    if (tls_) tlsClose(tls_.get());
    // What follows is read from the socket itself and thrown away.
    tlsWant_ = 0;
    tls_.reset();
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

asio::awaitable<bool> Connection::handshake() {
  tls_ = shared_.tls->accept(fd());
  if (!tls_) co_return false;
  state_ = State::header;
  const Clock::time_point deadline = Clock::now() + shared_.limits.header;
  for (;;) {
    switch (tlsHandshake(tls_.get(), tlsWant_)) {
      case TlsHandshake::done:
        co_return true;
      case TlsHandshake::failed:
        // Nothing more can be said to this client; its socket only closes.
        peerClosed_ = true;
        co_return false;
      case TlsHandshake::plainHttp:
        // Said in plain HTTP, so that a browser pointed at http:// shows why.
        tls_.reset();
        tlsWant_ = 0;
        replyError(400, "this port speaks HTTPS only; use an https:// address");
        co_await flush();
        co_return false;
      case TlsHandshake::wait:
        break;
    }
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return false;
    if (!co_await waitFor(tcp::socket::wait_read, left)) co_return false;
  }
}

asio::awaitable<void> Connection::run() {
  beast::error_code ec;
  auto endpoint = socket_.remote_endpoint(ec);
  remote_ = ec ? std::string("unknown") : formatEndpoint(endpoint);
  socket_.set_option(tcp::no_delay(true), ec);
  socket_.set_option(asio::socket_base::keep_alive(true), ec);
  socket_.non_blocking(true, ec);
  if (ec) co_return;
  if (shared_.tls && !co_await handshake()) {
    co_await closeGracefully();
    co_return;
  }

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
      ssize_t n = recvSome(space.data(), space.size());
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
