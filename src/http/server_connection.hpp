#pragma once
// One client connection: reads requests one after another, hands each to the handler
// with a streaming body and a buffering response writer, and keeps the connection
// usable for the next request (or closes it when it cannot be).
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace zarvo::http {

// Body bytes the server buffers before it sends the headers: a response that ends
// within it gets a Content-Length, a longer one is streamed.
inline constexpr std::size_t kResponseBufferSize = 64 * 1024;

// Room the connection reads into at a time: request headers, chunked bodies, and what
// follows a header in the same read. Bodies of a known length go past it, straight
// into the handler's buffer.
inline constexpr std::size_t kReadBufferSize = 64 * 1024;

// Unread request body the server reads and discards after a handler so that the
// connection can serve the next request; beyond it the connection is closed instead.
inline constexpr std::uint64_t kMaxDrainBytes = 256 * 1024;

// IMF-fixdate of the current time, for the Date header.
std::string currentHttpDate();

// Serves the connection until it ends; never throws. `context` owns the socket's
// executor and is kept alive for as long as the connection runs.
void serveConnection(std::shared_ptr<boost::asio::io_context> context, boost::asio::ip::tcp::socket socket,
                     std::shared_ptr<const Handler> handler, std::size_t headerLimit);

// "192.0.2.1:5000" or "[2001:db8::1]:5000"; IPv4 clients of a dual-stack socket as IPv4.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace zarvo::http
