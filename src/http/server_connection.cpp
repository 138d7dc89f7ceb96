// Serving one connection: a coroutine on the connection's event loop takes a request's
// header, matches its route once, runs the route's check before any body byte is read,
// reads the body whole, and then runs the handler right there (handlers that never
// block) or on a worker thread. Either way what the handler writes goes out as the
// socket takes it, the rest queued and sent by the loop.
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
#include "base/text.hpp"
#include "http/multipart.hpp"
#include "http/status.hpp"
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

bool isUrlEncoded(const Request& r) {
  auto type = parseMediaType(r.headers.get("Content-Type"));
  return type && type->value == "application/x-www-form-urlencoded";
}

}  // namespace

std::string_view dropName(Drop d) {
  switch (d) {
    case Drop::clientLimit: return "client_limit";
    case Drop::tlsHandshake: return "tls_handshake";
    case Drop::headerIncomplete: return "header_incomplete";
    case Drop::idle: return "idle";
    case Drop::serverFull: return "server_full";
    case Drop::stopping: return "stopping";
    case Drop::count: break;
  }
  return "idle";
}

// ---- Connection: what the owner is told ----

void Connection::markArrival() {
  arrived_ = Clock::now();
  arrivedWall_ = std::chrono::system_clock::now();
  answer_.reset();
}

void Connection::takeAnswer() {
  if (answer_ || !writer_) return;  // the server's own reply was taken already
  if (writer_->status() == 0) return;
  answer_ = Answer{writer_->status(), writer_->bodyBytes(), {}, match_.route};
}

void Connection::reportAnswer() {
  if (!answer_) return;
  Answer a = *answer_;
  answer_.reset();
  servedAny_ = true;
  if (!shared_.observer.answered) return;
  Exchange e;
  if (req_) {
    e.request = &*req_;
    e.method = req_->method;
    // Refused before its target was read (too many connections from its client), the
    // request still shows the target it asked for.
    e.target = req_->target.empty() && parser_ ? std::string_view(parser_->target) : std::string_view(req_->target);
    e.version = req_->version;
    e.client = req_->clientAddress;
  } else {
    if (parser_) {
      e.method = parser_->method;
      e.target = parser_->target;
      e.version = parser_->version == 10 ? 10 : 11;
    }
    e.client = peer_;
  }
  e.route = a.route;
  e.status = a.status;
  e.bodyBytes = a.bodyBytes;
  e.arrived = arrivedWall_;
  e.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - arrived_);
  e.refusal = a.refusal;
  try {
    shared_.observer.answered(e);
  } catch (...) {
  }
}

void Connection::reportDrop(Drop d) {
  if (!shared_.observer.dropped) return;
  try {
    shared_.observer.dropped(d);
  } catch (...) {
  }
}

// ---- Connection: requests ----

void Connection::replyError(int status, std::string_view detail, std::string_view refusal) {
  std::string body = fmt::format("{} {}", status, statusText(status));
  if (!detail.empty()) {
    body += ": ";
    body += detail;
  }
  body += '\n';
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n"
      "Referrer-Policy: strict-origin-when-cross-origin\r\n"
      "Date: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      status, statusText(status), currentHttpDate(), body.size());
  send({head, body});
  answer_ = Answer{status, body.size(), refusal, match_.route};
}

void Connection::replyHeaderError(const beast::error_code& ec) {
  if (isClientGone(ec)) {
    reportDrop(Drop::headerIncomplete);
    return;
  }
  if (ec == bhttp::error::header_limit) {
    replyError(status::requestHeaderFieldsTooLarge, "", "header_too_large");
  } else {
    replyError(status::badRequest, ec.message(), "bad_request");
  }
}

// Checks the request, fills req_ and finds its route; a request that cannot be served
// is answered here and ends the connection.
Connection::Next Connection::beginRequest() {
  RequestParser& p = *parser_;
  unsigned version = p.version;
  if (version != 10 && version != 11) {
    replyError(status::httpVersionNotSupported, "", "bad_request");
    return Next::close;
  }

  Request& req = req_.emplace();
  req.method = std::move(p.method);
  req.version = version;
  req.headers = std::move(p.headers);
  req.remoteAddress = remote_;
  // Only behind a trusted proxy does the client change from one request to the next.
  req.clientAddress = forwarded_ ? clientAddress(remote_, req.headers, shared_.trustedProxies) : peerClient_;
  if (counted_ != req.clientAddress && forwarded_ && !countClient(req.clientAddress)) {
    replyError(status::serviceUnavailable, "too many connections from this client", "client_limit");
    return Next::close;
  }

  if (p.hasTransferEncoding) {
    // Only chunked is understood. A body whose end cannot be found would leave the rest
    // of it to be read as the next request, so anything else ends the connection.
    auto codings = tokenList(req.headers.all("Transfer-Encoding"));
    if (version < 11 || !codings || codings->empty() || !equalsIgnoreCase(codings->back(), "chunked")) {
      replyError(status::badRequest, "invalid Transfer-Encoding", "bad_request");
      return Next::close;
    }
    if (codings->size() > 1) {
      replyError(status::notImplemented, "unsupported Transfer-Encoding", "bad_request");
      return Next::close;
    }
  }

  auto hosts = req.headers.all("Host");
  if (hosts.size() > 1) {
    replyError(status::badRequest, "more than one Host header", "bad_request");
    return Next::close;
  }
  if (hosts.empty() && version >= 11) {
    replyError(status::badRequest, "missing required Host header", "bad_request");
    return Next::close;
  }

  static const Handler kOptionsAsterisk = [](Request&, ResponseWriter& w) {
    w.headers().set("Content-Length", "0");
    w.writeHeader(status::ok);
  };
  std::string_view target = p.target;
  if (target == "*") {
    // "OPTIONS *" asks about the server as a whole, not about a resource.
    if (req.method != "OPTIONS") {
      replyError(status::badRequest, "malformed request target", "bad_request");
      return Next::close;
    }
    req.target = req.path = "*";
    match_ = RouteMatch{&kOptionsAsterisk, true, nullptr, {}};
  } else if (auto ok = setTarget(req, target); !ok) {
    replyError(status::badRequest, ok.error().message, "bad_request");
    return Next::close;
  } else if (shared_.route) {
    match_ = shared_.route(req);
  } else {
    match_ = RouteMatch{&shared_.handler, false, nullptr, {}};
  }

  needContinue_ = false;
  continueSent_ = false;
  bodyError_.reset();
  bodyMalformed_ = false;
  needMore_ = false;
  if (std::string_view expect = req.headers.get("Expect"); !expect.empty() && version >= 11) {
    if (!equalsIgnoreCase(trimSpace(expect), "100-continue")) {
      replyError(status::expectationFailed, "unsupported Expect header", "bad_request");
      return Next::close;
    }
    needContinue_ = !bodyDone();
  }
  return Next::serve;
}

template <class Fn>
bool Connection::guarded(Fn&& fn) {
  const Request& req = *req_;
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    base::logf("http: exception serving {} ({} {}): {}", remote_, req.method, req.target, e.what());
  } catch (...) {
    base::logf("http: exception serving {} ({} {}): unknown exception", remote_, req.method, req.target);
  }
  return false;
}

// The route's check on the header, the body, then the handler on the loop or a worker.
asio::awaitable<Connection::Next> Connection::serveRequest() {
  Request& req = *req_;
  req.formBodyLimit = shared_.formBodyLimit;
  releaseBody();
  bodyOverBudget_ = false;
  bodyOverLimit_ = false;
  req.body = &body_;
  writer_.emplace(*this, req, parser_->keep_alive() && !shared_.stopping.load(std::memory_order_relaxed));

  // Refused by its check, a request's body is neither read nor kept: it is drained
  // as any body a handler leaves unread, or the connection closes.
  if (match_.check) {
    bool passed = true;
    bool ok = guarded([&] { passed = (*match_.check)(req, *writer_); });
    if (!ok || !passed) {
      Next next = complete(!ok);
      if (ok && writer_->status() != 0)
        answer_ = Answer{writer_->status(), writer_->bodyBytes(), "before_body", match_.route};
      co_return next;
    }
  }

  // Only a request its route's check let in may have a body larger than memory holds.
  const bool toDisk = match_.check != nullptr;
  if (!bodyDone()) {
    if (!toDisk && isUrlEncoded(req)) {
      if (auto length = parseContentLength(req.headers.get("Content-Length"));
          length && *length > shared_.formBodyLimit) {
        replyError(status::requestEntityTooLarge, "", "body_too_large");
        co_return Next::close;
      }
    }
    // A kept body is bounded by the largest form a staff page sends: one declared larger
    // is refused before a byte of it is read, one sent in chunks is cut off as it passes.
    const std::uint64_t spoolLimit = shared_.spoolBodyLimit ? shared_.spoolBodyLimit : ~std::uint64_t{0};
    if (toDisk && lengthLeft_ && *lengthLeft_ > spoolLimit) {  // the declared length, none read yet
      replyError(status::requestEntityTooLarge, "", "body_too_large");
      co_return Next::close;
    }
    co_await readBody(toDisk, toDisk ? spoolLimit : shared_.formBodyLimit);
    if (bodyOverLimit_) {
      base::logf("http: a request body to {} passed {} bytes, the most kept; it was cut off", base::clip(req.path),
                 spoolLimit);
      releaseBody();
      replyError(status::requestEntityTooLarge, "", "body_too_large");
      co_return Next::close;
    }
    if (bodyOverBudget_) {
      // Bodies held in memory by every connection together reached their budget: this
      // one is refused rather than the process growing without bound.
      base::logf("http: the memory for request bodies ({} bytes) is in use; a request was answered 503",
                 shared_.bodyMemory);
      releaseBody();
      replyError(status::serviceUnavailable, "", "body_memory");
      co_return Next::close;
    }
    if (!toDisk && !bodyDone() && !bodyError_ && isUrlEncoded(req)) {
      replyError(status::requestEntityTooLarge, "", "body_too_large");
      co_return Next::close;
    }
  }

  if (match_.runsInline) {
    enter(State::busy);
    bool ok = guarded([&] { serveMatched(req); });
    co_return complete(!ok);
  }
  co_await runOnWorker();
  co_return workerResult_;
}

Connection::Next Connection::complete(bool failed) {
  ConnectionWriter& w = *writer_;
  if (failed) {
    // A response already under way is cut off by the close: the client sees it incomplete.
    if (!w.started()) replyError(status::internalServerError, "", "");
    return Next::close;
  }
  if (bodyMalformed_ && w.status() == 0) {
    replyError(status::badRequest, *bodyError_, "bad_body");
    return Next::close;
  }

  // The answer goes out at once, even when the body was left unread (a redirect before
  // an upload, say): the rest is drained afterwards, or the connection closes.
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
  enter(State::worker);
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto resume) {
        shared_.workers.submit([this, resume = std::move(resume)]() mutable {
          bool ok = guarded([this] { serveMatched(*req_); });
          workerResult_ = complete(!ok);
          auto executor = asio::get_associated_executor(resume);
          asio::post(executor, std::move(resume));
        });
      },
      asio::use_awaitable);
  enter(State::busy);
}

Connection::Connection(tcp::socket socket, ServerShared& shared, LoopConnections& loop)
    : socket_(std::move(socket)),
      shared_(shared),
      loop_(loop),
      headerLimit_(static_cast<std::uint32_t>(
          std::min<std::size_t>(shared.headerLimit, std::numeric_limits<std::uint32_t>::max()))) {
  loop_.add(this);
}

Connection::~Connection() {
  uncountClient();
  buffer_ = {};
  releaseHeaderBudget();
  releaseBody();
  loop_.remove(this);
  loop_.uncounted();
  shared_.connections.fetch_sub(1, std::memory_order_relaxed);
}

bool Connection::countClient(const std::string& address) {
  if (shared_.connectionsPerClient == 0) return true;
  uncountClient();
  if (!shared_.clients.add(address, shared_.connectionsPerClient)) return false;
  counted_ = address;
  return true;
}

void Connection::uncountClient() {
  if (counted_.empty()) return;
  shared_.clients.remove(counted_);
  counted_.clear();
}

asio::awaitable<void> Connection::run() {
  beast::error_code ec;
  auto endpoint = socket_.remote_endpoint(ec);
  remote_ = ec ? std::string("unknown") : formatEndpoint(endpoint);
  peerClient_ = peerAddress(remote_);
  socket_.set_option(tcp::no_delay(true), ec);
  socket_.set_option(asio::socket_base::keep_alive(true), ec);
  socket_.non_blocking(true, ec);
  if (ec) co_return;
  // A client is counted by its own address, or behind a trusted proxy by the one the
  // proxy forwards with each request.
  if (!remote_.empty() && remote_ != "unknown") {
    asio::ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    forwarded_ = shared_.trustedProxies.contains(address);
    peer_ = address.to_string();
    if (!forwarded_ && !countClient(peer_)) {
      // At its limit the client is refused without a word: answering would cost the
      // wait for its request.
      reportDrop(Drop::clientLimit);
      peerClosed_ = true;
      socket_.close(ec);
      co_return;
    }
  }
  if (shared_.tls && !co_await handshake()) {
    if (!servedAny_) reportDrop(Drop::tlsHandshake);
    co_await closeGracefully();
    co_return;
  }

  for (;;) {
    if (shared_.stopping.load(std::memory_order_relaxed)) break;
    enter(State::idle);
    if (!co_await waitForRequest()) {
      if (ended_) {
        reportDrop(shared_.stopping.load(std::memory_order_relaxed) ? Drop::stopping : Drop::serverFull);
      } else if (timedOut_ && !servedAny_) {
        reportDrop(Drop::idle);
      }
      break;
    }
    markArrival();
    enter(State::header);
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
          replyError(status::requestTimeout, "", "header_timeout");
        } else if (ended_) {
          reportDrop(shared_.stopping.load(std::memory_order_relaxed) ? Drop::stopping : Drop::serverFull);
        }
      } else {
        replyHeaderError(ec);
      }
      co_await flush();
      reportAnswer();
      break;
    }
    enter(State::busy);
    lengthLeft_.reset();
    if (!parser_->is_done() && !parser_->chunked()) lengthLeft_ = parser_->content_length().value_or(0);

    Next next = beginRequest();
    if (next == Next::serve) next = co_await serveRequest();
    takeAnswer();
    writer_.reset();
    releaseBody();
    match_ = RouteMatch{};
    // The answer is told of once its last byte is out (or the connection failed).
    bool flushed = co_await flush();
    reportAnswer();
    req_.reset();
    if (!flushed) break;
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

std::size_t LoopConnections::closeOldestWaiting(std::size_t n) {
  std::size_t closed = 0;
  for (; closed < n; ++closed) {
    Connection* oldest = nullptr;
    for (Connection* c = head_; c; c = c->next)
      if (c->closable() && (!oldest || c->since() < oldest->since())) oldest = c;
    if (!oldest) break;
    oldest->closeIfIdle();
  }
  return closed;
}

bool ClientCounts::add(const std::string& client, std::size_t limit) {
  std::lock_guard lock(mu_);
  std::size_t& n = counts_[client];
  if (n >= limit) return false;
  ++n;
  return true;
}

void ClientCounts::remove(const std::string& client) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(client);
  if (it == counts_.end()) return;
  if (--it->second == 0) counts_.erase(it);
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
