/*
 * Reads cookies from a request and builds Set-Cookie lines for a response. On the way in,
 * cookieValue walks the Cookie fields and returns the first acceptable match. On the way out,
 * formatSetCookie passes each text attribute through its own sanitizer, so a semicolon or control
 * byte in a value, path or domain cannot start another attribute or line. The functions share no
 * state and can be called in any order.
 */
#include "http/cookies.hpp"

#include <fmt/format.h>

#include <array>

#include "base/text.hpp"
#include "http/token.hpp"

namespace zarvo::http {

namespace {

bool hasControl(std::string_view s) {
  // Reading bytes as unsigned keeps those from 0x80 up out of the control range where char is
  // signed.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Bytes a cookie value may hold unquoted; blank and comma only inside quotes.
bool isCookieOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) || (c >= 0x3c && c <= 0x5b) ||
         (c >= 0x5d && c <= 0x7e);
}

// Bytes that are neither cookie octets, blanks nor commas are dropped: a b;c becomes "a bc",
// quoted because of the blank. Quotes in the input are dropped too, so the pair added here is the
// only one.
std::string sanitizeValue(std::string_view v) {
  std::string out;
  bool quote = false;
  for (unsigned char c : v) {
    if (isCookieOctet(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' || c == ',') {
      out += static_cast<char>(c);
      quote = true;
    }
  }
  if (quote) out = '"' + out + '"';
  return out;
}

std::string sanitizePath(std::string_view v) {
  std::string out;
  for (unsigned char c : v)
    if (c >= 0x20 && c < 0x7f && c != ';') out += static_cast<char>(c);
  return out;
}

// A host name or address usable as a Domain attribute; empty when it is not one.
std::string sanitizeDomain(std::string_view d) {
  // One leading dot is accepted and removed, so .example.com gives example.com; a second one makes
  // the name unusable.
  if (!d.empty() && d.front() == '.') d.remove_prefix(1);
  if (d.empty() || d.size() > 253) return {};
  for (unsigned char c : d) {
    bool ok = base::isAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == ':';
    if (!ok) return {};
  }
  if (d.front() == '.' || d.back() == '.' || d.find("..") != std::string_view::npos) return {};
  return std::string(d);
}

}  // namespace

std::optional<std::string> cookieValue(const Request& r, std::string_view name) {
  for (std::string_view header : r.headers.all("Cookie")) {
    while (!header.empty()) {
      std::size_t semi = header.find(';');
      std::string_view item = trimSpace(header.substr(0, semi));
      // The rest is cut off before the item is checked, so each continue below moves on to the
      // next item.
      header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
      std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view n = trimSpace(item.substr(0, eq));
      if (n != name || !isToken(n)) continue;
      std::string_view v = trimSpace(item.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // A match holding a control byte is passed over, and a later cookie of the same name can
      // still be returned.
      if (hasControl(v)) continue;
      return std::string(v);
    }
  }
  return std::nullopt;
}

// An invalid name gives an empty string, not a partial line. An unusable domain only leaves out
// its attribute, which makes browsers return the cookie to the setting host alone.
std::string formatSetCookie(const SetCookie& c) {
  if (!isToken(c.name)) return {};
  std::string out = c.name;
  out += '=';
  out += sanitizeValue(c.value);
  if (!c.path.empty()) {
    out += "; Path=";
    out += sanitizePath(c.path);
  }
  if (std::string domain = sanitizeDomain(c.domain); !domain.empty()) {
    out += "; Domain=";
    out += domain;
  }
  // Dates before 1601 are not understood by browsers.
  if (c.expiresUnix && *c.expiresUnix >= -11644473600LL) {
    out += "; Expires=";
    out += httpDate(*c.expiresUnix);
  }
  if (c.maxAge > 0) {
    out += fmt::format("; Max-Age={}", c.maxAge);
  } else if (c.maxAge < 0) {
    out += "; Max-Age=0";
  }
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.sameSite) {
    case SameSite::Lax: out += "; SameSite=Lax"; break;
    case SameSite::Strict: out += "; SameSite=Strict"; break;
    case SameSite::None: out += "; SameSite=None"; break;
    case SameSite::Unset: break;
  }
  if (c.partitioned) out += "; Partitioned";
  return out;
}

}  // namespace zarvo::http
