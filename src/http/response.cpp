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
#include "http/server_status.hpp"

namespace zarvo::http {

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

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

void notFound(ResponseWriter& w) { errorReply(w, 404, "404 page not found"); }

namespace {

// True when the location starts with a URI scheme ("https:", "mailto:").
bool hasScheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return true;
    bool ok = base::isAsciiAlnum(c) || c == '+' ||
              c == '-' || c == '.';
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
