#pragma once
// One client connection, served by a coroutine on its event loop: the loop waits for
// and parses request headers, runs a route's check, reads the request body whole (in
// memory, or an upload into a temporary file), and then runs the handler itself when it
// never blocks (static files) or on a worker thread. What a handler writes is sent as
// far as the socket takes it at once, and the rest by the loop. No thread but the
// loop's ever waits for a client, and every wait has a time limit.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include "http/client_address.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/exchange.hpp"
#include "http/http_date.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http/tls.hpp"
#include "http/workers.hpp"

namespace zarvo::http {

// Body bytes the server buffers before it sends the headers: a response that ends
// within it gets a Content-Length, a longer one is streamed.
inline constexpr std::size_t kResponseBufferSize = 64 * 1024;

// Reply bytes the socket did not take that a connection keeps in memory; the rest of
// its reply waits in an unnamed temporary file.
inline constexpr std::size_t kQueuedReplyMemory = 128 * 1024;

// Request body a connection keeps in memory; a larger body (an upload, which only a
// route's check can let in) is read into an unnamed temporary file.
inline constexpr std::size_t kBodyMemory = 64 * 1024;
// What one TLS session holds while its handshake is under way (its buffers and state),
// counted against the large-header budget.
inline constexpr std::size_t kHandshakeMemory = 64 * 1024;

// A read buffer grows past this only for a request header that needs it, and then
// within the server's budget for large headers.
inline constexpr std::size_t kSmallHeaderBuffer = 8 * 1024;

// Unread request body the server reads and discards after a handler so that the
// connection can serve the next request; beyond it the connection is closed instead.
inline constexpr std::uint64_t kMaxDrainBytes = 256 * 1024;

// Time allowed for reading and discarding that unread body.
inline constexpr std::chrono::seconds kDrainTime{5};

// Time limits of a connection. Sending and reading a body are limited in how long
// they may go without progress; a request header in how long it takes whole.
struct ConnectionLimits {
  std::chrono::milliseconds header{60'000};
  std::chrono::milliseconds keepAlive{75'000};
  std::chrono::milliseconds body{60'000};
  std::chrono::milliseconds send{60'000};
};

// Open connections per client address, shared by every loop.
class ClientCounts {
 public:
  // Counts one in; false (nothing counted) when the client already has `limit`.
  bool add(const std::string& client, std::size_t limit);
  void remove(const std::string& client);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::size_t> counts_;
};

// What every connection of a server shares. Read-only while serving, except the
// counters and the stop flag.
struct ServerShared {
  ServerShared(Handler h, std::function<RouteMatch(const Request&)> r, std::size_t limit, ConnectionLimits l,
               std::size_t workerThreads)
      : handler(std::move(h)), route(std::move(r)), headerLimit(limit), limits(l), workers(workerThreads) {}

  Handler handler;
  // How a request is served; empty: by `handler`, on a worker.
  std::function<RouteMatch(const Request&)> route;
  std::size_t headerLimit;
  ConnectionLimits limits;
  // The most body read for a route without a check; a URL-encoded body beyond it is
  // answered 413.
  std::uint64_t formBodyLimit = 10u << 20;
  // The most body kept for a route with a check; beyond it, 413. 0: no limit.
  std::uint64_t spoolBodyLimit = 0;
  std::size_t connectionsPerClient = 0;  // 0: no limit
  // Bytes all read buffers may hold beyond kSmallHeaderBuffer each, for large headers.
  std::size_t headerMemory = 64u << 20;
  std::atomic<std::size_t> headerMemoryUsed{0};
  // Bytes all request bodies may hold in memory, together.
  std::size_t bodyMemory = 256u << 20;
  std::atomic<std::size_t> bodyMemoryUsed{0};
  ClientCounts clients;
  // TLS handshakes under way, per client address: a client may have at most
  // handshakesPerClient at once (0: no limit), and each counts kHandshakeMemory against
  // the large-header budget (headerMemory), which bounds them all together.
  ClientCounts handshakes;
  std::size_t handshakesPerClient = 0;
  std::shared_ptr<TlsContext> tls;  // set: the port speaks HTTPS
  TrustedProxies trustedProxies;    // peers whose forwarded client address is believed
  AroundHandler around;             // may be empty
  ExchangeObserver observer;        // its functions may be empty
  Workers workers;
  std::atomic<bool> stopping{false};
  // Open connections: counted in by the acceptor, out by the connection as it ends.
  std::atomic<std::size_t> connections{0};
};

class Connection;

// The connections of one event loop, for its timer and for the stop. Used on that
// loop's thread only.
class LoopConnections {
 public:
  void add(Connection* c);
  void remove(Connection* c);
  // Ends the waits of connections past their time limit.
  void sweep(std::chrono::steady_clock::time_point now);
  // Ends connections that wait for a request; the others end after their response.
  void closeIdle();
  // Ends up to n of the connections that wait for a request or its header, the longest
  // waiting first; returns how many.
  std::size_t closeOldestWaiting(std::size_t n);
  // Cuts every connection off (the stop's grace period is over).
  void abortAll();
  bool empty() const { return head_ == nullptr; }

  // Connections given to this loop and not yet ended; read from any thread.
  std::size_t count() const { return count_.load(std::memory_order_relaxed); }
  void counted() { count_.fetch_add(1, std::memory_order_relaxed); }
  void uncounted() { count_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  Connection* head_ = nullptr;
  std::atomic<std::size_t> count_{0};
};

// Serves the socket until the connection ends; never throws.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket, ServerShared& shared,
                                             LoopConnections& loop);

// "192.0.2.1:5000" or "[2001:db8::1]:5000"; IPv4 clients of a dual-stack socket as IPv4.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace zarvo::http
