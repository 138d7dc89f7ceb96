#include "http/same_origin.hpp"

#include <boost/url/parse.hpp>

#include <optional>
#include <string>

#include "base/text.hpp"

namespace zarvo::http {

namespace {

struct Origin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 address in brackets
  std::string port;    // decimal, never empty
};

std::string defaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// What a header holds: an Origin is scheme, host and port alone; a Referer is a whole
// URL, with a path and possibly a query.
enum class Claim { origin, url };

// The origin of an absolute http(s) URL, or nullopt. The text is parsed as a URL as a
// whole, so that nothing after the host can pass for part of it ("http://shop:80.evil"
// has no port 80), and nothing a browser never sends (user names, or a path in an
// Origin) is taken.
std::optional<Origin> originOf(std::string_view text, Claim claim = Claim::origin) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return std::nullopt;
  // After the authority a path begins with "/": the parser would take ".evil" after
  // "http://shop:80" for a path, and the port for 80.
  std::string_view path = url->encoded_path();
  if (url->has_userinfo() || (!path.empty() && path.front() != '/')) return std::nullopt;
  if (claim == Claim::origin && (!path.empty() || url->has_query() || url->has_fragment())) return std::nullopt;
  Origin o;
  o.scheme = base::asciiLower(url->scheme());
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  if (!url->has_authority() || url->encoded_host().empty()) return std::nullopt;
  o.host = base::asciiLower(url->encoded_host());
  o.port = url->has_port() && !url->port().empty() ? std::string(url->port()) : defaultPort(o.scheme);
  auto digits = base::parseDecimal<unsigned>(o.port);
  if (!digits || *digits > 65535) return std::nullopt;
  o.port = std::to_string(*digits);
  return o;
}

// Host and port of a Host header ("shop.example:8080", "[::1]:9900"); the port empty when
// absent. False when the value is not of that form.
bool splitHost(std::string_view host, std::string& name, std::string& port) {
  host = trimSpace(host);
  if (host.empty()) return false;
  std::size_t colon = std::string_view::npos;
  if (host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else {
    colon = host.find(':');
  }
  name = base::asciiLower(host.substr(0, colon));
  port.clear();
  if (colon != std::string_view::npos) {
    auto digits = base::parseDecimal<unsigned>(host.substr(colon + 1));
    if (!digits || *digits > 65535) return false;
    port = std::to_string(*digits);
  }
  return !name.empty();
}

}  // namespace

RequestSource requestSource(const Request& r, std::string_view siteOrigin) {
  std::string_view claimed;
  Claim claim = Claim::origin;
  if (r.headers.has("Origin")) {
    claimed = trimSpace(r.headers.get("Origin"));
  } else if (r.headers.has("Referer")) {
    claimed = trimSpace(r.headers.get("Referer"));
    claim = Claim::url;
  } else {
    return RequestSource::unknown;
  }
  auto from = originOf(claimed, claim);
  if (!from) return RequestSource::otherOrigin;

  if (!siteOrigin.empty()) {
    auto site = originOf(siteOrigin);
    bool same = site && site->scheme == from->scheme && site->host == from->host && site->port == from->port;
    return same ? RequestSource::sameOrigin : RequestSource::otherOrigin;
  }
  std::string name, port;
  if (!splitHost(r.headers.get("Host"), name, port)) return RequestSource::otherOrigin;
  if (port.empty()) port = defaultPort(from->scheme);
  return name == from->host && port == from->port ? RequestSource::sameOrigin : RequestSource::otherOrigin;
}

}  // namespace zarvo::http
