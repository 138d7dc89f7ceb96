// Plain-text error replies and redirects.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http/status.hpp"

namespace zarvo::http {

void errorReply(ResponseWriter& w, int status, std::string_view message) {
  Headers& h = w.headers();
  // A length or encoding meant for the reply that failed would not fit this one.
  h.remove("Content-Length");
  h.remove("Content-Encoding");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body += '\n';
  w.write(body);
}

void notFound(ResponseWriter& w) { errorReply(w, status::notFound, "404 page not found"); }

namespace {

// True when the location starts with a URI scheme ("https:", "mailto:").
bool hasScheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return true;
    bool ok = base::isAsciiAlnum(c) || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return false;
}

}  // namespace

void redirect(const Request& r, ResponseWriter& w, std::string_view location, int status) {
  std::string url(location);
  if (!hasScheme(url) && !url.starts_with("//")) {
    // A path relative to the request: join it to the request's directory and clean it.
    std::size_t cut = url.find_first_of("?#");
    std::string pathPart = url.substr(0, cut);
    std::string rest = cut == std::string::npos ? std::string() : url.substr(cut);
    if (!pathPart.starts_with('/')) {
      std::string dir = escapePath(r.path.empty() ? std::string_view("/") : std::string_view(r.path));
      dir.erase(dir.rfind('/') + 1);
      pathPart = dir + pathPart;
    }
    bool trailing = pathPart.ends_with('/');
    // Cleaning works on the escaped text: "%2F" stays one element, as it should.
    std::string cleaned = cleanPath(pathPart);
    if (trailing && !cleaned.ends_with('/')) cleaned += '/';
    url = cleaned + rest;
  }

  Headers& h = w.headers();
  bool hadType = h.has("Content-Type");
  h.set("Location", url);
  bool note = !hadType && (r.method == "GET" || r.method == "HEAD");
  if (note) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (note) {
    std::string body = "<a href=\"" + htmlEscape(url) + "\">" + std::string(statusText(status)) + "</a>.\n";
    w.write(body);
  }
}

}  // namespace zarvo::http
