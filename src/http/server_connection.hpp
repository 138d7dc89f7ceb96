#pragma once
// One client connection, served by a coroutine on its event loop: the loop waits for
// and parses request headers, runs handlers that never block (static files) itself and
// sends their answers without blocking, and hands every other request to a worker
// thread, which reads the body and writes the response for as long as its handler
// runs. Every wait has a time limit.
#include "http/client_address.hpp"
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/http_date.hpp"
#include "http/response.hpp"
#include "http/tls.hpp"
#include "http/workers.hpp"

namespace zarvo::http {

// Body bytes the server buffers before it sends the headers: a response that ends
// within it gets a Content-Length, a longer one is streamed.
inline constexpr std::size_t kResponseBufferSize = 64 * 1024;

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

// What every connection of a server shares. Read-only while serving, except the
// counters and the stop flag.
struct ServerShared {
  ServerShared(Handler h, std::function<bool(const Request&)> inl, std::size_t limit, ConnectionLimits l,
               std::size_t workerThreads)
      : handler(std::move(h)), runsInline(std::move(inl)), headerLimit(limit), limits(l), workers(workerThreads) {}

  Handler handler;
  std::function<bool(const Request&)> runsInline;  // may be empty: every handler on a worker
  std::size_t headerLimit;
  ConnectionLimits limits;
  std::shared_ptr<TlsContext> tls;  // set: the port speaks HTTPS
  TrustedProxies trustedProxies;    // peers whose forwarded client address is believed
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
