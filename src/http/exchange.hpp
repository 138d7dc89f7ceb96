#pragma once
// What the server tells its owner of every request once the answer has gone out
// (handled, or refused by the server itself before any handler ran), and of every
// connection it closed without answering anything: the facts an access log and the
// process's numbers are made of.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "http/request.hpp"

namespace zarvo::http {

// One answered request. The views live as long as the call.
struct Exchange {
  // The request as the handler saw it; null when the server refused the request before
  // it had one (a malformed or oversized header, a header that never ended).
  const Request* request = nullptr;
  std::string_view method;  // empty when the request line never came whole
  std::string_view target;
  unsigned version = 11;
  std::string_view client;  // the client's address, without port
  std::string_view route;   // pattern of the route that served it; empty: none did
  int status = 0;
  std::uint64_t bodyBytes = 0;                    // body bytes on the wire (compressed when it was); 0 for HEAD
  std::chrono::system_clock::time_point arrived;  // the request's first byte
  std::chrono::nanoseconds duration{0};           // from the first byte to the last byte sent
  // Why the server refused it itself ("header_too_large", "before_body", ...); empty for
  // an answer of the request's handler.
  std::string_view refusal;
};

// Why a connection ended without any answer.
enum class Drop : std::size_t {
  clientLimit,       // the client address already had its most connections open
  tlsHandshake,      // the TLS handshake failed or did not finish in time
  headerIncomplete,  // the client closed in the middle of a request header
  idle,              // no request came within the keep-alive time on a fresh connection
  serverFull,        // closed while waiting, to make room at the connection limit
  stopping,          // closed while waiting, at the orderly stop
  count
};
std::string_view dropName(Drop d);

struct ExchangeObserver {
  // Called on the connection's event loop; must not wait.
  std::function<void(const Exchange&)> answered;
  std::function<void(Drop)> dropped;
};

}  // namespace zarvo::http
