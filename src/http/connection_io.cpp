// A connection's socket I/O: reads and writes through TLS when the port speaks it, one
// path that sends as much as the socket takes at once and queues the rest, the queue's
// spill into an unnamed temporary file, and the loop's sending of what was queued within
// the send time limit.
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <limits>

#include "http/connection.hpp"
#include "http/status.hpp"
#include "http/temp_file.hpp"

namespace zarvo::http {

namespace {

constexpr std::uint64_t kMaxFilePerCall = 1u << 30;  // below the kernel's own cap per call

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

}  // namespace

// ---- waiting ----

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

// ---- the socket, plain or through TLS ----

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

// ---- sending ----

bool Connection::send(std::initializer_list<std::string_view> pieces, bool more) {
  if (broken_) return false;
  std::array<iovec, 8> buffers;
  std::size_t n = 0;
  for (std::string_view p : pieces)
    if (!p.empty() && n < buffers.size()) buffers[n++] = iovec{const_cast<char*>(p.data()), p.size()};
  if (n == 0) return true;
  std::span<iovec> iov(buffers.data(), n);

  // What waits ahead of these bytes goes first, as far as the socket takes it; then
  // these, straight to the socket for as long as it takes them (a TLS session sends a
  // record per call). A client that went away is found out here.
  if (!queue_.empty() && sendQueued() == QueueState::failed) return false;
  while (queue_.empty()) {
    ssize_t sent = sendSome(iov, more);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && !wouldBlock()) {
      broken_ = true;
      return false;
    }
    if (sent <= 0) break;
    iov = advance(iov, static_cast<std::size_t>(sent));
    if (iov.empty()) return true;
    if (!tls_) break;  // the socket took all it could
  }
  return enqueue(iov);
}

bool Connection::enqueue(std::span<iovec> iov) {
  std::size_t total = 0;
  for (const iovec& v : iov) total += v.iov_len;
  Pending* last = queue_.empty() ? nullptr : &queue_.back();
  if (!(last && last->spool) && queuedMemory_ + total <= kQueuedReplyMemory) {
    if (!last || last->file) last = &queue_.emplace_back();
    for (const iovec& v : iov) last->bytes.append(static_cast<const char*>(v.iov_base), v.iov_len);
    queuedMemory_ += total;
    return true;
  }
  // Past the memory kept per connection the reply goes on in a temporary file, sent
  // from there with the kernel's copy.
  if (!(last && last->spool)) {
    auto file = openUnnamedTempFile();
    if (!file) {
      base::logf("http: cannot queue a reply for {}: {}", remote_, file.error().message);
      broken_ = true;
      return false;
    }
    last = &queue_.emplace_back();
    last->file = std::move(*file);
    last->spool = true;
  }
  std::uint64_t end = last->offset + last->length;
  for (const iovec& v : iov) {
    std::string_view bytes(static_cast<const char*>(v.iov_base), v.iov_len);
    while (!bytes.empty()) {
      ssize_t w = ::pwrite(last->file.get(), bytes.data(), bytes.size(), static_cast<off_t>(end));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        base::logf("http: cannot queue a reply for {}: writing temporary file: {}", remote_, std::strerror(errno));
        broken_ = true;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(w));
      end += static_cast<std::uint64_t>(w);
    }
  }
  last->length = end - last->offset;
  return true;
}

Connection::FileSend Connection::sendFileRange(int file, std::uint64_t offset, std::uint64_t length,
                                               std::uint64_t& sent) {
  sent = 0;
  if (broken_) return FileSend::broken;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset)
    return FileSend::fileEnded;

  if (!queue_.empty() && sendQueued() == QueueState::failed) return FileSend::broken;
  off_t pos = static_cast<off_t>(offset);
  while (queue_.empty() && sent < length) {
    std::size_t want = static_cast<std::size_t>(std::min(length - sent, kMaxFilePerCall));
    ssize_t n = sendFileSome(file, &pos, want);
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return FileSend::fileEnded;  // the file shrank under us
    if (errno == EINTR) continue;
    if (wouldBlock()) break;
    // Not a file the kernel can send from: the caller copies instead.
    if (errno == EINVAL || errno == ENOSYS) return FileSend::unsupported;
    // A read error is the file's, not the client's: the connection stays unbroken and
    // the short body makes it close.
    if (errno == EIO) return FileSend::fileEnded;
    broken_ = true;
    return FileSend::broken;
  }
  if (sent == length) return FileSend::complete;
  // The rest goes when the socket takes it, from a descriptor of our own: the handler
  // closes its own when it returns.
  Pending& p = queue_.emplace_back();
  p.file.reset(::fcntl(file, F_DUPFD_CLOEXEC, 0));
  if (!p.file) {
    queue_.pop_back();
    broken_ = true;
    return FileSend::broken;
  }
  p.offset = offset + sent;
  p.length = length - sent;
  sent = length;
  return FileSend::complete;
}

Connection::QueueState Connection::sendQueued() {
  while (!queue_.empty() && !broken_) {
    Pending& p = queue_.front();
    bool more = queue_.size() > 1;
    ssize_t n;
    if (!p.file) {
      iovec v{p.bytes.data() + p.done, p.bytes.size() - p.done};
      n = sendSome(std::span(&v, 1), more);
      if (n > 0) {
        p.done += static_cast<std::size_t>(n);
        if (p.done == p.bytes.size()) {
          queuedMemory_ -= p.bytes.size();
          queue_.erase(queue_.begin());
        }
        continue;
      }
    } else {
      off_t pos = static_cast<off_t>(p.offset);
      n = sendFileSome(p.file.get(), &pos, static_cast<std::size_t>(std::min(p.length, kMaxFilePerCall)));
      if (n > 0) {
        p.offset += static_cast<std::uint64_t>(n);
        p.length -= static_cast<std::uint64_t>(n);
        if (p.length == 0) queue_.erase(queue_.begin());
        continue;
      }
      if (n == 0) break;  // the file shrank: the body is short, the connection ends
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && wouldBlock()) return QueueState::waiting;
    break;
  }
  if (queue_.empty() && !broken_) return QueueState::empty;
  queue_.clear();
  queuedMemory_ = 0;
  broken_ = true;
  return QueueState::failed;
}

asio::awaitable<bool> Connection::flush() {
  QueueState state = sendQueued();
  while (state == QueueState::waiting) {
    if (!co_await waitFor(tcp::socket::wait_write, shared_.limits.send)) {
      queue_.clear();
      queuedMemory_ = 0;
      broken_ = true;
      co_return false;
    }
    state = sendQueued();
  }
  co_return state == QueueState::empty;
}

asio::awaitable<void> Connection::closeGracefully() {
  enter(State::closing);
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
  enter(State::header);
  const Clock::time_point deadline = Clock::now() + shared_.limits.header;
  // A TLS session is made only once the client has said something: a connection that
  // sends nothing holds no memory for one.
  if (!co_await waitFor(tcp::socket::wait_read, shared_.limits.header)) co_return false;
  // Handshakes under way are bounded per client address and, through the memory each
  // holds, in all: beyond either the connection closes without a word, as one over the
  // client's connection limit does.
  const std::string client = counted_.empty() ? peerAddress(remote_) : counted_;
  if (shared_.handshakesPerClient != 0 && !shared_.handshakes.add(client, shared_.handshakesPerClient)) {
    peerClosed_ = true;
    co_return false;
  }
  std::size_t charged = 0;
  struct Pending {
    Connection& c;
    const std::string& client;
    std::size_t& charged;
    ~Pending() {
      if (c.shared_.handshakesPerClient != 0) c.shared_.handshakes.remove(client);
      c.shared_.headerMemoryUsed.fetch_sub(charged, std::memory_order_relaxed);
    }
  } pending{*this, client, charged};
  if (shared_.headerMemoryUsed.fetch_add(kHandshakeMemory, std::memory_order_relaxed) + kHandshakeMemory >
      shared_.headerMemory) {
    shared_.headerMemoryUsed.fetch_sub(kHandshakeMemory, std::memory_order_relaxed);
    peerClosed_ = true;
    co_return false;
  }
  charged = kHandshakeMemory;

  tls_ = shared_.tls->accept(fd());
  if (!tls_) co_return false;
  for (;;) {
    switch (tlsHandshake(tls_.get(), tlsWant_)) {
      case TlsHandshake::done: co_return true;
      case TlsHandshake::failed:
        // Nothing more can be said to this client; its socket only closes.
        peerClosed_ = true;
        co_return false;
      case TlsHandshake::plainHttp:
        // Said in plain HTTP, so that a browser pointed at http:// shows why.
        tls_.reset();
        tlsWant_ = 0;
        markArrival();
        replyError(status::badRequest, "this port speaks HTTPS only; use an https:// address", "plain_http");
        co_await flush();
        reportAnswer();
        co_return false;
      case TlsHandshake::wait: break;
    }
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return false;
    if (!co_await waitFor(tcp::socket::wait_read, left)) co_return false;
  }
}

}  // namespace zarvo::http
