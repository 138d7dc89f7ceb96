// Building a request's URL parts from the request target, and query lookups.
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <string>
#include <string_view>

#include "base/percent.hpp"
#include "http/request.hpp"

namespace zarvo::http {

namespace {

base::Result<void> setPath(Request& r, std::string_view sentPath) {
  // A path with a bad escape is a bad request.
  auto decoded = base::decodePercent(sentPath, base::Plus::asPlus);
  if (!decoded) return base::fail("malformed request target: invalid percent-encoding");
  // A NUL byte has no meaning in a path and would cut it short in file system calls.
  if (decoded->find('\0') != std::string::npos) return base::fail("malformed request target: NUL in path");
  r.path = std::move(*decoded);
  r.rawPath.clear();
  if (escapePath(r.path) != sentPath) r.rawPath = std::string(sentPath);
  return {};
}

}  // namespace

std::string escapePath(std::string_view path) {
  // The characters a path segment may hold as they are, and the "/" between segments.
  return base::encodePercent(path, boost::urls::pchars + '/');
}

base::Result<void> setTarget(Request& r, std::string_view target) {
  r.target = std::string(target);
  r.path.clear();
  r.rawPath.clear();
  r.rawQuery.clear();
  if (target.empty()) return base::fail("malformed request target: empty");
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return base::fail("malformed request target: control character");

  if (target.front() == '/') {
    // Origin form: the usual "/path?query".
    std::size_t q = target.find('?');
    std::string_view sentPath = target.substr(0, q);
    if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
    return setPath(r, sentPath);
  }

  if (r.method == "CONNECT") {
    // Authority form: "host:port", no path.
    auto authority = boost::urls::parse_authority(target);
    if (!authority || !authority->has_port()) return base::fail("malformed request target: bad authority");
    return {};
  }

  // Absolute form, as sent to proxies; servers accept it too.
  auto url = boost::urls::parse_absolute_uri(target);
  if (!url || !url->has_authority() ||
      !(equalsIgnoreCase(url->scheme(), "http") || equalsIgnoreCase(url->scheme(), "https")))
    return base::fail("malformed request target");
  if (url->has_query()) r.rawQuery = std::string(url->encoded_query());
  std::string_view sentPath = url->encoded_path();
  if (sentPath.empty()) sentPath = "/";
  return setPath(r, sentPath);
}

std::optional<std::string> Request::queryValue(std::string_view name) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // A pair that does not decode is skipped, as if it were not there.
    auto key = base::decodePercent(rawKey, base::Plus::asSpace);
    if (!key || *key != name) continue;
    auto value = base::decodePercent(rawValue, base::Plus::asSpace);
    if (!value) continue;
    return std::move(*value);
  }
  return std::nullopt;
}

}  // namespace zarvo::http
