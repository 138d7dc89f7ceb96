// Listening and accepting: each accepted connection is served on its own thread.
#include "http/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "http/server_connection.hpp"

namespace zarvo::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The system's text for the code, in lower case as error texts are written inside a
// sentence ("bind: address already in use").
std::string errorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

base::Error listenError(std::string_view address, std::string_view op, const boost::system::error_code& ec) {
  return base::Error{fmt::format("listen tcp {}: {}: {}", address, op, errorText(ec))};
}

struct HostPort {
  std::string host;
  std::string port;
};

base::Result<HostPort> splitHostPort(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::fail(fmt::format("listen tcp {}: missing port in address", address));
  HostPort hp{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
  if (hp.host.starts_with('[')) {
    if (!hp.host.ends_with(']')) return base::fail(fmt::format("listen tcp {}: missing ']' in address", address));
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  } else if (hp.host.find(':') != std::string::npos) {
    return base::fail(fmt::format("listen tcp {}: too many colons in address", address));
  }
  if (hp.port.empty()) hp.port = "0";
  return hp;
}

// Opens, binds and listens on the endpoint; on failure returns the step and its code.
std::optional<std::pair<const char*, boost::system::error_code>> openAcceptor(tcp::acceptor& acceptor,
                                                                             const tcp::endpoint& endpoint,
                                                                             bool dualStack) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return std::pair{"socket", ec};
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::pair{"bind", ec};
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::pair{"listen", ec};
  }
  return std::nullopt;
}

base::Result<void> listenOn(tcp::acceptor& acceptor, asio::io_context& context, const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp) return std::unexpected(hp.error());

  tcp::resolver resolver(context);
  boost::system::error_code ec;
  // An empty host resolves to the wildcard addresses; only the port matters then.
  auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    if (!ec) ec = asio::error::host_not_found;
    return base::fail(fmt::format("listen tcp {}: lookup: {}", address, errorText(ec)));
  }

  if (hp->host.empty()) {
    // Every interface: one IPv6 socket that also takes IPv4, else plain IPv4.
    unsigned short port = results.begin()->endpoint().port();
    auto failed = openAcceptor(acceptor, tcp::endpoint(tcp::v6(), port), true);
    if (!failed) return {};
    if (failed->first != std::string_view("socket")) return std::unexpected(listenError(address, failed->first, failed->second));
    failed = openAcceptor(acceptor, tcp::endpoint(tcp::v4(), port), false);
    if (!failed) return {};
    return std::unexpected(listenError(address, failed->first, failed->second));
  }

  std::optional<std::pair<const char*, boost::system::error_code>> failed;
  for (const auto& entry : results) {
    failed = openAcceptor(acceptor, entry.endpoint(), false);
    if (!failed) return {};
  }
  return std::unexpected(listenError(address, failed->first, failed->second));
}

// Accept failures that pass: the process or the system is short of descriptors or
// memory for a moment, or the client gave up before it was accepted.
bool isTemporary(const boost::system::error_code& ec) {
  namespace e = asio::error;
  return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory || ec == e::connection_aborted ||
         ec == e::interrupted || ec == e::try_again || ec == e::would_block ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == boost::system::errc::protocol_error ||
         ec == e::connection_reset || ec == e::network_down || ec == e::network_unreachable ||
         ec == e::host_unreachable || ec == boost::system::errc::operation_not_permitted;
}

}  // namespace

base::Error serve(const ServerOptions& options, Handler root) {
  auto context = std::make_shared<asio::io_context>();
  tcp::acceptor acceptor(*context);
  if (auto ok = listenOn(acceptor, *context, options.listen); !ok) return ok.error();

  boost::system::error_code ec;
  auto local = acceptor.local_endpoint(ec);
  if (options.onListening) options.onListening(ec ? 0 : local.port());

  auto handler = std::make_shared<const Handler>(std::move(root));
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket socket(*context);
    acceptor.accept(socket, ec);
    if (ec) {
      if (!isTemporary(ec)) return base::Error{fmt::format("accept tcp {}: {}", options.listen, errorText(ec))};
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      base::logf("http: accept error: {}; retrying in {}ms", errorText(ec), backoff.count());
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    try {
      std::thread(serveConnection, context, std::move(socket), handler, options.headerLimit).detach();
    } catch (const std::system_error& e) {
      // No thread for it: the socket was moved into the failed call's arguments and is
      // closed with them; wait a little before taking more connections.
      base::logf("http: cannot start a thread for a connection: {}", e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace zarvo::http
