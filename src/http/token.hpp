#pragma once
// HTTP tokens (RFC 9110 section 5.6.2): header names, media types, cookie names, and
// header fields whose value is a comma-separated list of tokens.
#include <boost/beast/http/rfc7230.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace zarvo::http {

inline bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}': return false;
    default: return true;
  }
}

inline bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// The tokens of comma-separated field values ("keep-alive, close"), in order, over every
// field given; empty elements ("a, , b") are passed over. Nothing when a value is not
// such a list: a field that two readers could split differently is refused whole.
inline std::optional<std::vector<std::string_view>> tokenList(const std::vector<std::string_view>& values) {
  std::vector<std::string_view> tokens;
  for (std::string_view v : values) {
    boost::beast::http::opt_token_list list(v);
    if (!boost::beast::http::validate_list(list)) return std::nullopt;
    tokens.insert(tokens.end(), list.begin(), list.end());
  }
  return tokens;
}

// True when one of the fields' tokens is `token`, in any letter case. A value that is
// not a token list counts up to where it stops being one.
inline bool hasToken(const std::vector<std::string_view>& values, std::string_view token) {
  for (std::string_view v : values)
    if (boost::beast::http::token_list(v).exists(token)) return true;
  return false;
}

}  // namespace zarvo::http
