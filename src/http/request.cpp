// Building a request's URL parts from the request target, and query lookups.
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include <string>
#include <string_view>

#include "http/request.hpp"

namespace zarvo::http {

namespace {

bool isPathChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                       // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':  // sub-delims
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

// Percent-decodes text whose escapes must be well formed; other bytes pass as they are
// (browsers send "|", "^", "[" and the like unescaped).
base::Result<std::string> decodePercent(std::string_view text, bool plusAsSpace) {
  auto view = boost::urls::make_pct_string_view(text);
  if (!view) return base::fail("invalid percent-encoding");
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plusAsSpace;
  return view->decode(opts);
}

base::Result<void> setPath(Request& r, std::string_view sentPath) {
  auto decoded = decodePercent(sentPath, false);
  if (!decoded) return base::fail("malformed request target: " + decoded.error().message);
  // A NUL byte has no meaning in a path and would cut it short in file system calls.
  if (decoded->find('\0') != std::string::npos) return base::fail("malformed request target: NUL in path");
  r.path = std::move(*decoded);
  r.rawPath.clear();
  if (escapePath(r.path) != sentPath) r.rawPath = std::string(sentPath);
  return {};
}

bool equalsNoCase(std::string_view a, std::string_view b) { return equalsIgnoreCase(a, b); }

}  // namespace

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (isPathChar(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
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
      !(equalsNoCase(url->scheme(), "http") || equalsNoCase(url->scheme(), "https")))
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
    auto key = decodePercent(rawKey, true);
    if (!key || *key != name) continue;
    auto value = decodePercent(rawValue, true);
    if (!value) continue;
    return std::move(*value);
  }
  return std::nullopt;
}

}  // namespace zarvo::http
