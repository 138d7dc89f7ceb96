// Reading requests: waiting for the next one, its header with Beast's parser in a read
// buffer that grows only as a header needs (large ones within the server's budget), and
// its body, read whole by the loop before the handler runs.
#include <boost/beast/core/read_size.hpp>

#include <array>
#include <atomic>
#include <cstring>

#include "http/connection.hpp"
#include "http/temp_file.hpp"

namespace zarvo::http {

namespace {

// Raises a connection's share of a memory budget all connections draw on (`used` of
// `limit`) to `charge`. False, with nothing more charged, when the budget cannot take it.
bool raiseCharge(std::atomic<std::size_t>& used, std::size_t limit, std::size_t& charged, std::size_t charge) {
  if (charge <= charged) return true;
  std::size_t more = charge - charged;
  if (used.fetch_add(more, std::memory_order_relaxed) + more > limit) {
    used.fetch_sub(more, std::memory_order_relaxed);
    return false;
  }
  charged = charge;
  return true;
}

// Where the loop reads body bytes before they are kept.
std::span<char> bodyBuffer() {
  thread_local std::array<char, 64 * 1024> scratch;
  return scratch;
}

}  // namespace

std::span<char> discardBuffer() {
  thread_local std::array<char, 16 * 1024> scratch;
  return scratch;
}

// ---- RequestBody ----

void RequestBody::clear() {
  std::string().swap(memory_);
  file_.reset();
  size_ = pos_ = 0;
  error_.reset();
}

bool RequestBody::append(std::string_view bytes, std::size_t memoryLimit) {
  if (!file_ && memory_.size() + bytes.size() <= memoryLimit) {
    memory_.append(bytes);
    size_ += bytes.size();
    return true;
  }
  if (!file_) {
    auto file = openUnnamedTempFile();
    if (!file) {
      error_ = "cannot keep the request body: " + file.error().message;
      base::logf("http: {}", *error_);
      return false;
    }
    file_ = std::move(*file);
    if (!memory_.empty()) {
      if (auto ok = base::writeAll(file_.get(), memory_); !ok) {
        error_ = "cannot keep the request body: writing temporary file: " + ok.error().message;
        base::logf("http: {}", *error_);
        return false;
      }
      std::string().swap(memory_);
    }
  }
  if (auto ok = base::writeAll(file_.get(), bytes); !ok) {
    error_ = "cannot keep the request body: writing temporary file: " + ok.error().message;
    base::logf("http: {}", *error_);
    return false;
  }
  size_ += bytes.size();
  return true;
}

base::Result<std::size_t> RequestBody::read(std::span<char> out) {
  if (pos_ < size_ && !out.empty()) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - pos_));
    if (!file_) {
      std::memcpy(out.data(), memory_.data() + pos_, want);
      pos_ += want;
      return want;
    }
    for (;;) {
      ssize_t n = ::pread(file_.get(), out.data(), want, static_cast<off_t>(pos_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return base::fail(std::string("reading the request body: ") + (n < 0 ? std::strerror(errno) : "file ended"));
      pos_ += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
  }
  if (pos_ >= size_ && error_) return base::fail(*error_);
  return 0;
}

std::optional<BodyReader::File> RequestBody::file() const {
  if (!file_) return std::nullopt;
  return File{file_.get(), pos_};
}

// ---- the header ----

bool Connection::headerRoom(std::span<char>& space) {
  std::size_t size = buffer_.size();
  std::size_t capacity = buffer_.capacity();
  std::size_t want = capacity - size;
  if (want < 512) {
    // Double the buffer; what it holds beyond the small size counts against the budget
    // for large headers, shared by every connection.
    std::size_t grown = std::max<std::size_t>(
        std::min<std::size_t>(std::max<std::size_t>(1024, capacity * 2), std::size_t{headerLimit_} + 516), size + 512);
    std::size_t charge = grown > kSmallHeaderBuffer ? grown - kSmallHeaderBuffer : 0;
    if (!raiseCharge(shared_.headerMemoryUsed, shared_.headerMemory, headerCharged_, charge)) return false;
    want = grown - size;
  }
  auto buffers = buffer_.prepare(std::min<std::size_t>(want, 1u << 20));
  space = std::span<char>(static_cast<char*>(buffers.data()), buffers.size());
  return true;
}

bool Connection::chargeBodyMemory() {
  // Every byte held counts, the first 64 KiB of a body as well: thousands of
  // connections each holding a small body are as much memory as one large one.
  return raiseCharge(shared_.bodyMemoryUsed, shared_.bodyMemory, bodyCharged_, body_.memoryHeld());
}

void Connection::releaseBody() {
  body_.clear();
  shared_.bodyMemoryUsed.fetch_sub(bodyCharged_, std::memory_order_relaxed);
  bodyCharged_ = 0;
}

void Connection::releaseHeaderBudget() {
  std::size_t capacity = buffer_.capacity();
  std::size_t charge = capacity > kSmallHeaderBuffer ? capacity - kSmallHeaderBuffer : 0;
  if (charge < headerCharged_) {
    shared_.headerMemoryUsed.fetch_sub(headerCharged_ - charge, std::memory_order_relaxed);
    headerCharged_ = charge;
  }
}

asio::awaitable<bool> Connection::waitForRequest() {
  // What is already buffered, else a read, else a wait. The loop learns of new bytes
  // only as they arrive, so a wait always follows a read that found nothing.
  while (buffer_.size() == 0) {
    // An idle connection keeps no large read buffer.
    if (buffer_.capacity() > kSmallHeaderBuffer / 2) {
      buffer_.shrink_to_fit();
      releaseHeaderBudget();
    }
    std::span<char> space;
    if (!headerRoom(space)) co_return false;
    ssize_t n = recvSome(space.data(), space.size());
    if (n > 0) {
      buffer_.commit(static_cast<std::size_t>(n));
    } else if (n == 0) {
      peerClosed_ = true;
      co_return false;
    } else if (errno != EINTR) {
      if (!wouldBlock() || !co_await waitFor(tcp::socket::wait_read, shared_.limits.keepAlive)) co_return false;
    }
  }
  co_return true;
}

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
    std::span<char> space;
    if (!headerRoom(space)) co_return beast::error_code(bhttp::error::header_limit);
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

// ---- the body ----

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
        return {n};  // the error is reported after these bytes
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

asio::awaitable<void> Connection::readBody(bool toDisk, std::uint64_t limit) {
  enter(State::body);
  if (bodyDone()) co_return;
  if (needContinue_ && !continueSent_) {
    // The client holds the body back until it is told to go on.
    continueSent_ = true;
    if (!send({"HTTP/1.1 100 Continue\r\n\r\n"}) || !co_await flush()) {
      bodyError_ = "client went away before sending the request body";
      body_.setError(*bodyError_);
      co_return;
    }
  }
  std::span<char> scratch = bodyBuffer();
  const std::size_t memoryLimit = toDisk ? kBodyMemory : std::numeric_limits<std::size_t>::max();
  while (!bodyDone()) {
    std::span<char> out = scratch;
    if (!toDisk) {
      if (body_.size() >= limit) {
        // Nobody asked to keep more: the handler sees the error after these bytes, and
        // what the client still sends is drained or the connection closes.
        body_.setError("request body too large");
        co_return;
      }
      out = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), limit - body_.size())));
    }
    Step s = bodyStep(out);
    if (toDisk && s.n > limit - std::min(limit, body_.size())) {
      bodyOverLimit_ = true;
      bodyError_ = "request body too large";
      body_.setError(*bodyError_);
      co_return;
    }
    if (s.n > 0 && !body_.append({out.data(), s.n}, memoryLimit)) {
      bodyError_ = *body_.error();
      co_return;
    }
    if (s.n > 0 && !chargeBodyMemory()) {
      bodyOverBudget_ = true;
      bodyError_ = "no memory left for request bodies";
      body_.setError(*bodyError_);
      co_return;
    }
    if (bodyError_) {
      body_.setError(*bodyError_);
      co_return;
    }
    if (s.wouldBlock && !co_await waitFor(tcp::socket::wait_read, shared_.limits.body)) {
      timedOut_ = false;  // the reply may still go out
      bodyError_ = "request body timed out";
      body_.setError(*bodyError_);
      co_return;
    }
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

}  // namespace zarvo::http
