/*
 * Checks which address a request is attributed to when proxies may stand between client and
 * server. A proxy list is parsed from text and asked whether it contains an address, and that
 * answer decides whether a peer's forwarding headers are read or ignored. A peer outside the list
 * keeps its own address, which is the peer text without its port. The same holds when the headers
 * give nothing readable.
 */
#include "http/client_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarvo::http {
namespace {

TEST(TrustedProxies, ParsesAddressesAndNetworks) {
  auto list = TrustedProxies::parse("127.0.0.1, 10.0.0.0/8 fd00::/8\t::1");
  ASSERT_TRUE(list);
  auto ip = [](const char* a) { return boost::asio::ip::make_address(a); };
  EXPECT_TRUE(list->contains(ip("127.0.0.1")));
  EXPECT_FALSE(list->contains(ip("127.0.0.2")));
  EXPECT_TRUE(list->contains(ip("10.255.1.2")));
  EXPECT_FALSE(list->contains(ip("11.0.0.1")));
  EXPECT_TRUE(list->contains(ip("fd12::5")));
  EXPECT_TRUE(list->contains(ip("::1")));
  EXPECT_TRUE(list->contains(ip("::ffff:10.1.2.3")));  // an IPv4 peer on a dual-stack socket
  EXPECT_FALSE(list->contains(ip("fe80::1")));

  auto odd = TrustedProxies::parse("192.168.1.7/20");  // host bits set: the network is meant
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->contains(ip("192.168.0.1")));
  EXPECT_FALSE(odd->contains(ip("192.168.16.1")));

  // Text holding only separators is a valid, empty list, while a single unreadable entry fails the
  // whole parse.
  EXPECT_TRUE(TrustedProxies::parse("")->empty());
  EXPECT_TRUE(TrustedProxies::parse(" , ")->empty());
  for (const char* bad : {"nginx", "10.0.0.0/33", "::1/129", "10.0.0.0/", "10.0.0.0/x", "1.2.3"})
    EXPECT_FALSE(TrustedProxies::parse(bad)) << bad;
}

TEST(ClientAddress, ForwardedAddressOnlyFromATrustedPeer) {
  auto trusted = *TrustedProxies::parse("127.0.0.1, 10.0.0.0/8");
  struct Case {
    const char* peer;
    // Order matters: repeated fields read as one list, whose rightmost entry is the nearest hop.
    std::vector<std::pair<std::string, std::string>> headers;
    const char* client;
  };
  const Case cases[] = {
      {"203.0.113.5:4000", {}, "203.0.113.5"},
      // An untrusted peer's own claims are ignored.
      {"203.0.113.5:4000", {{"X-Forwarded-For", "1.1.1.1"}, {"X-Real-IP", "2.2.2.2"}}, "203.0.113.5"},
      {"127.0.0.1:4000", {{"X-Forwarded-For", "198.51.100.9"}}, "198.51.100.9"},
      // The client may send its own X-Forwarded-For; nginx appends the real peer to it.
      {"127.0.0.1:4000", {{"X-Forwarded-For", "6.6.6.6, 198.51.100.9"}}, "198.51.100.9"},
      // Chained proxies: trusted hops on the right are skipped.
      {"127.0.0.1:4000", {{"X-Forwarded-For", "198.51.100.9, 10.1.1.1"}}, "198.51.100.9"},
      {"127.0.0.1:4000", {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "198.51.100.9"}}, "198.51.100.9"},
      {"127.0.0.1:4000", {{"X-Real-IP", "198.51.100.9"}}, "198.51.100.9"},
      {"127.0.0.1:4000", {{"X-Forwarded-For", "garbage"}, {"X-Real-IP", "198.51.100.9"}}, "198.51.100.9"},
      {"127.0.0.1:4000", {{"X-Forwarded-For", "garbage"}}, "127.0.0.1"},
      {"127.0.0.1:4000", {}, "127.0.0.1"},
      {"127.0.0.1:4000", {{"X-Forwarded-For", " 2001:db8::7 "}}, "2001:db8::7"},
      {"[::ffff:127.0.0.1]:4000", {{"X-Forwarded-For", "198.51.100.9"}}, "198.51.100.9"},
      {"[2001:db8::1]:80", {}, "2001:db8::1"},
      {"unknown", {{"X-Forwarded-For", "1.1.1.1"}}, "unknown"},
  };
  for (const Case& c : cases) {
    Headers h;
    for (const auto& [n, v] : c.headers) h.add(n, v);
    EXPECT_EQ(clientAddress(c.peer, h, trusted), c.client) << c.peer;
  }
  Headers forwarded;
  forwarded.add("X-Forwarded-For", "198.51.100.9");
  // With an empty list no peer matches, not even loopback, so the header is ignored.
  EXPECT_EQ(clientAddress("127.0.0.1:4000", forwarded, TrustedProxies{}), "127.0.0.1");
}

TEST(ClientAddress, PeerAddressDropsThePort) {
  EXPECT_EQ(peerAddress("1.2.3.4:80"), "1.2.3.4");
  EXPECT_EQ(peerAddress("[::1]:80"), "::1");
  // A bare IPv6 address has colons but no port and must come back whole, not cut at its last
  // colon.
  EXPECT_EQ(peerAddress("::1"), "::1");
  EXPECT_EQ(peerAddress("unknown"), "unknown");
}

}  // namespace
}  // namespace zarvo::http
