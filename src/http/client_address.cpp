/*
 * Reads a list of trusted proxies into networks and works out which address a request comes from,
 * given the connection's peer and the forwarding headers. Address texts go through parseAddress,
 * which yields IPv4 for an IPv4-mapped address, so the list and the addresses tested against it
 * meet in one family. clientAddress tests the peer against the list first and turns to the headers
 * only when the peer is in it.
 */
#include "http/client_address.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "base/text.hpp"

namespace zarvo::http {

namespace asio = boost::asio;

namespace {

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<asio::ip::address> parseAddress(std::string_view text) {
  text = base::trim(text, base::kSpaceTab);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return unmapped(a);
}

// "1.2.3.4:80" -> 1.2.3.4, "[::1]:80" -> ::1, "1.2.3.4" and "::1" as they are.
std::optional<asio::ip::address> parsePeer(std::string_view peer) {
  if (peer.starts_with('[')) {
    auto close = peer.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return parseAddress(peer.substr(1, close - 1));
  }
  // The whole text is tried before a port is cut off: a bare "::1" has colons of its own and would
  // lose its end at the last one.
  if (auto a = parseAddress(peer)) return a;
  auto colon = peer.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return parseAddress(peer.substr(0, colon));
}

// The first `bits` bits of two addresses of one family agree.
bool samePrefix(const asio::ip::address& a, const asio::ip::address& b, unsigned bits) {
  auto compare = [bits](const auto& x, const auto& y) {
    // For 12 bits the first byte is compared under mask 0xFF and the second under 0xF0, then the
    // loop ends. A prefix of 0 compares nothing and so matches the whole family.
    for (std::size_t i = 0; i < x.size() && bits > i * 8; ++i) {
      unsigned take = std::min(8u, bits - static_cast<unsigned>(i * 8));
      unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
      if ((x[i] & mask) != (y[i] & mask)) return false;
    }
    return true;
  };
  if (a.is_v4() && b.is_v4()) return compare(a.to_v4().to_bytes(), b.to_v4().to_bytes());
  if (a.is_v6() && b.is_v6()) return compare(a.to_v6().to_bytes(), b.to_v6().to_bytes());
  return false;
}

}  // namespace

base::Result<TrustedProxies> TrustedProxies::parse(std::string_view list) {
  TrustedProxies out;
  std::size_t pos = 0;
  while (pos < list.size()) {
    auto end = list.find_first_of(", \t", pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(pos, end - pos);
    pos = end + 1;
    if (entry.empty()) continue;
    std::string_view addressText = entry;
    std::optional<unsigned> prefix;
    if (auto slash = entry.find('/'); slash != std::string_view::npos) {
      addressText = entry.substr(0, slash);
      auto bits = base::parseDecimal<unsigned>(entry.substr(slash + 1));
      if (!bits) return base::fail(fmt::format("\"{}\" is not an address or a network", entry));
      prefix = *bits;
    }
    auto address = parseAddress(addressText);
    if (!address) return base::fail(fmt::format("\"{}\" is not an address or a network", entry));
    // The address is already unmapped, so a mapped one is held to 32 bits. An entry without a
    // slash gets the full length and matches one host.
    unsigned full = address->is_v4() ? 32 : 128;
    if (prefix && *prefix > full)
      return base::fail(fmt::format("\"{}\": the prefix length is longer than the address", entry));
    out.networks_.push_back({*address, prefix.value_or(full)});
  }
  return out;
}

bool TrustedProxies::contains(const asio::ip::address& address) const {
  auto a = unmapped(address);
  for (const auto& n : networks_)
    if (samePrefix(a, n.address, n.prefix)) return true;
  return false;
}

std::string peerAddress(std::string_view peer) {
  auto a = parsePeer(peer);
  return a ? a->to_string() : std::string(peer);
}

std::string clientAddress(std::string_view peer, const Headers& headers, const TrustedProxies& trusted) {
  auto peerIp = parsePeer(peer);
  if (!peerIp) return std::string(peer);
  if (trusted.empty() || !trusted.contains(*peerIp)) return peerIp->to_string();

  // Every proxy appends the address it received the request from; the rightmost entry
  // that no trusted proxy wrote is the client. Several fields read as one list.
  std::vector<std::string_view> hops;
  for (std::string_view field : headers.all("X-Forwarded-For")) {
    std::size_t pos = 0;
    while (pos <= field.size()) {
      auto comma = field.find(',', pos);
      if (comma == std::string_view::npos) comma = field.size();
      hops.push_back(field.substr(pos, comma - pos));
      pos = comma + 1;
    }
  }
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    auto hop = parseAddress(*it);
    if (!hop) break;  // a hop that is not an address: nothing left of it can be believed
    if (!trusted.contains(*hop)) return hop->to_string();
  }
  if (auto real = parseAddress(headers.get("X-Real-IP"))) return real->to_string();
  return peerIp->to_string();
}

}  // namespace zarvo::http
