#pragma once
// The HTTP/1.1 server: keep-alive, pipelining, a 1 MiB limit on request headers, and
// time limits on every wait. A few event loops (one per core) own every connection;
// handlers that may block run on worker threads, handlers marked as never blocking
// (static files) run on the loop itself.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "http/client_address.hpp"
#include "http/response.hpp"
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

  // Requests for which this says true, and which carry no body, are served on the
  // event loop: their handlers must never wait (no database, no body to read).
  std::function<bool(const Request&)> runsInline;

  // Time limits: a whole request header; an idle keep-alive connection; a request body
  // or a response without progress.
  std::chrono::milliseconds headerTimeout{60'000};
  std::chrono::milliseconds keepAliveTimeout{75'000};
  std::chrono::milliseconds bodyTimeout{60'000};
  std::chrono::milliseconds sendTimeout{60'000};

  std::size_t loops = 0;             // event loops; 0: one per core
  std::size_t workerThreads = 256;   // handlers running at once at most
  std::size_t maxConnections = 0;    // 0: what the descriptor limit allows

  // SIGTERM and SIGINT stop the server in order: no new connections, idle ones closed,
  // requests in flight given up to stopGrace to finish. serve() then returns an error
  // with an empty message.
  bool stopOnSignals = false;
  std::chrono::milliseconds stopGrace{30'000};
  // Called once when a signal begins that orderly stop.
  std::function<void()> onStopping;

  // Set: serve() keeps it told of the open connections, the workers' load and the
  // turning of every event loop.
  std::shared_ptr<ServerMonitor> monitor;
};

// Binds and serves until serving fails; returns that failure (e.g. the port is taken),
// or an empty message after an orderly stop.
base::Error serve(const ServerOptions& options, Handler root);

// Raises the soft limit on open descriptors to the hard one; returns the new soft limit.
std::size_t raiseDescriptorLimit();

}  // namespace zarvo::http
