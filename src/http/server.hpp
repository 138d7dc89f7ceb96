#pragma once
// The HTTP/1.1 server: keep-alive, pipelining, a 1 MiB limit on request headers, and
// time limits on every wait. A few event loops (one per core) own every connection and
// do all the waiting on clients: they read each request's header and body before its
// handler runs and send what handlers write. Handlers that may block run on worker
// threads, handlers marked as never blocking (static files) on the loop itself.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "http/client_address.hpp"
#include "http/exchange.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http/server_monitor.hpp"
#include "http/tls.hpp"

namespace zarvo::http {

struct ServerOptions {
  std::string listen = ":9900";  // "host:port"; an empty host means every interface
  std::size_t headerLimit = 1 << 20;
  // Set: the port speaks HTTPS with this certificate, read again on SIGHUP (a failed
  // reading is logged and the current certificate kept). Unset: plain HTTP.
  std::shared_ptr<TlsContext> tls;
  // Called once the socket listens, with the port it is bound to (the one the system
  // chose when the address asked for port 0).
  std::function<void(unsigned short port)> onListening;
  // Peers (a reverse proxy) whose X-Forwarded-For / X-Real-IP name the client.
  TrustedProxies trustedProxies;

  // How each request is served, asked once per request from its header: the handler,
  // whether it may run on the event loop, and a check to run there before the body is
  // read. Unset: every request goes to the root handler on a worker.
  std::function<RouteMatch(const Request&)> route;

  // A body for a route without a check is read into memory up to this; a URL-encoded
  // one beyond it is answered 413.
  std::uint64_t formBodyLimit = 10u << 20;
  // The most body kept (in a temporary file) for a route whose check let it in: a
  // Content-Length beyond it is answered 413 before the body is read, and a chunked body
  // is cut off with 413 when it passes it. 0: no limit.
  std::uint64_t spoolBodyLimit = 0;
  // Open connections of one client address at most; 0: no limit. A client may also have
  // at most an eighth of these (at least 8) TLS handshakes under way at once.
  std::size_t connectionsPerClient = 256;
  // Memory for request headers beyond a small buffer per connection, all connections
  // together; a header that needs more is answered 431. Each TLS handshake under way
  // counts 64 KiB of it; a handshake it cannot take closes its connection.
  std::size_t headerMemory = 64u << 20;
  // Memory for request bodies, all connections together (the first 64 KiB of each
  // included); a body that needs more is answered 503 and its connection closed.
  std::size_t bodyMemory = 256u << 20;

  // Time limits: a whole request header; an idle keep-alive connection; a request body
  // or a response without progress.
  std::chrono::milliseconds headerTimeout{60'000};
  std::chrono::milliseconds keepAliveTimeout{75'000};
  std::chrono::milliseconds bodyTimeout{60'000};
  std::chrono::milliseconds sendTimeout{60'000};

  std::size_t loops = 0;            // event loops; 0: one per core the process may use
  std::size_t workerThreads = 256;  // handlers running at once at most
  std::size_t maxConnections = 0;   // 0: what the descriptor limit allows

  // SIGTERM and SIGINT stop the server in order: no new connections, idle ones closed,
  // requests in flight given up to stopGrace to finish. serve() then returns an error
  // with an empty message.
  bool stopOnSignals = false;
  std::chrono::milliseconds stopGrace{30'000};
  AroundHandler around;
  // Told of every answered request (the server's own refusals included) once its last
  // byte has been sent, and of every connection closed without an answer.
  ExchangeObserver observer;
  // Called once when a signal begins that orderly stop.
  std::function<void()> onStopping;

  // Set: serve() keeps it told of the open connections, the workers' load and the
  // turning of every event loop.
  std::shared_ptr<ServerMonitor> monitor;
};

// Binds and serves until serving fails; returns that failure (e.g. the port is taken),
// or an empty message after an orderly stop. `root` serves every request when
// options.route is unset; with a route it is never called.
base::Error serve(const ServerOptions& options, Handler root = {});

// Raises the soft limit on open descriptors to the hard one; returns the new soft limit.
std::size_t raiseDescriptorLimit();

}  // namespace zarvo::http
