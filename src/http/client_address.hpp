#pragma once
// Who a request comes from. Normally the connection's peer; behind a reverse proxy
// (nginx in front of the instances) every peer is the proxy, so the client is the
// address the proxy passes in X-Forwarded-For or X-Real-IP. Those headers are believed
// only from a peer listed as a trusted proxy: from anyone else they are the client's
// own words and are ignored.
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.hpp"
#include "http/headers.hpp"

namespace zarvo::http {

class TrustedProxies {
 public:
  // A list of addresses and networks, separated by commas or blanks:
  // "127.0.0.1, 10.0.0.0/8 ::1 fd00::/8". Empty text trusts no one. Fails on an entry
  // that is not an address or a network with a valid prefix length.
  static base::Result<TrustedProxies> parse(std::string_view list);

  bool empty() const { return networks_.empty(); }
  bool contains(const boost::asio::ip::address& address) const;

 private:
  struct Network {
    boost::asio::ip::address address;  // IPv4 addresses are kept as IPv4, never mapped
    unsigned prefix = 0;
  };
  std::vector<Network> networks_;
};

// The address (without port) of the client behind a request whose connection peer is
// `peer` ("1.2.3.4:5678", "[::1]:5678" or a bare address). When the peer is a trusted
// proxy, X-Forwarded-For is read from its right end, skipping addresses that are
// trusted proxies themselves, and the first other address is the client; without a
// usable X-Forwarded-For, X-Real-IP is taken. Anything unparsable falls back to the
// peer. IPv4-mapped IPv6 addresses are written as IPv4.
std::string clientAddress(std::string_view peer, const Headers& headers, const TrustedProxies& trusted);

// The address part of a peer text, as clientAddress writes it; the text itself when it
// does not parse.
std::string peerAddress(std::string_view peer);

}  // namespace zarvo::http
