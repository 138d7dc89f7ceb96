#pragma once
// The HTTP/1.1 server: keep-alive, a 1 MiB limit on request headers, no time limits.
// Each connection is served on its own thread, so handlers run concurrently and may
// block.
#include <cstddef>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "http/response.hpp"

namespace zarvo::http {

struct ServerOptions {
  std::string listen = ":9900";  // "host:port"; an empty host means every interface
  std::size_t headerLimit = 1 << 20;
  // Called once the socket listens, with the port it is bound to (the one the system
  // chose when the address asked for port 0).
  std::function<void(unsigned short port)> onListening;
};

// Binds and serves until serving fails; returns that failure (e.g. the port is taken).
base::Error serve(const ServerOptions& options, Handler root);

}  // namespace zarvo::http
