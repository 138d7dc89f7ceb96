/*
 * Turns HTML character references into the characters they stand for. decodeRefs copies plain text
 * and hands each '&' to decodeRef, which appends the result and returns where to go on, at least
 * one byte further, so the loop ends. endsInPartialRef works on text that has not been decoded
 * yet.
 */
#include "tmpl/char_refs.hpp"

#include <cstdint>
#include <utility>

#include "base/text.hpp"
#include "tmpl/text.hpp"

namespace zarvo::tmpl {

namespace {

using base::isAsciiAlnum;

// The decoded value of the character reference at s[i] ('&'), appended to out;
// returns the index after it, or i + 1 (and appends '&') when there is none.
std::size_t decodeRef(std::string_view s, std::size_t i, std::string& out) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    std::uint32_t v = 0;
    std::size_t start = j;
    while (j < s.size()) {
      char c = s[j];
      int d = hex ? base::hexDigitValue(c) : base::isAsciiDigit(c) ? c - '0' : -1;
      if (d < 0) break;
      // Adding stops once the value has passed the last code point, so a long row of digits cannot
      // overflow v. The digits are still consumed as part of the reference.
      if (v < 0x110000) v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      ++j;
    }
    // No digits, as in "&#;": only the '&' is written, and the caller copies the rest as ordinary
    // text.
    if (j == start) {
      out += '&';
      return i + 1;
    }
    // The semicolon is optional: "&#65 B" gives "A B".
    if (j < s.size() && s[j] == ';') ++j;
    appendUtf8(out, v == 0 ? 0xFFFD : v);
    return j;
  }
  static constexpr std::pair<std::string_view, char> named[] = {
      {"quot", '"'},
      {"QUOT", '"'},
      {"amp", '&'},
      {"AMP", '&'},
      {"lt", '<'},
      {"LT", '<'},
      {"gt", '>'},
      {"GT", '>'},
      {"apos", '\''},
      {"sol", '/'},
      {"lpar", '('},
      {"rpar", ')'},
      {"lsqb", '['},
      {"lbrack", '['},
      {"rsqb", ']'},
      {"rbrack", ']'},
      {"lcub", '{'},
      {"lbrace", '{'},
      {"rcub", '}'},
      {"rbrace", '}'},
      {"bsol", '\\'},
      {"grave", '`'},
      {"DiacriticalGrave", '`'},
      {"num", '#'},
      {"excl", '!'},
      {"dollar", '$'},
      {"percnt", '%'},
      {"ast", '*'},
      {"midast", '*'},
      {"plus", '+'},
      {"comma", ','},
      {"period", '.'},
      {"colon", ':'},
      {"semi", ';'},
      {"equals", '='},
      {"quest", '?'},
      {"commat", '@'},
      {"Hat", '^'},
      {"lowbar", '_'},
      {"UnderBar", '_'},
      {"verbar", '|'},
      {"vert", '|'},
      {"VerticalLine", '|'},
      {"Tab", '\t'},
      {"NewLine", '\n'},
  };
  std::size_t e = j;
  while (e < s.size() && isAsciiAlnum(s[e])) ++e;
  std::string_view name = s.substr(j, e - j);
  if (e < s.size() && s[e] == ';') {
    // Names must match in case as well: "&LT;" is known, "&Lt;" is not.
    for (auto& [n, ch] : named)
      if (n == name) {
        out += ch;
        return e + 1;
      }
  }
  // Legacy references that work without the semicolon, unless followed by an
  // alphanumeric or '='.
  for (std::string_view legacy : {"quot", "QUOT", "amp", "AMP", "lt", "LT", "gt", "GT"}) {
    if (name.starts_with(legacy)) {
      std::size_t after = j + legacy.size();
      // "&lt b" becomes "< b", while "&amp=1" and "&ampx" stay as written. This keeps query
      // strings with parameters named like a reference intact.
      if (after < s.size() && (isAsciiAlnum(s[after]) || s[after] == '=')) break;
      for (auto& [n, ch] : named)
        if (n == legacy) out += ch;
      return after;
    }
  }
  out += '&';
  return i + 1;
}

}  // namespace

std::string decodeRefs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      i = decodeRef(s, i, out);
    } else {
      out += s[i++];
    }
  }
  return out;
}

bool endsInPartialRef(std::string_view s) {
  std::size_t amp = s.rfind('&');
  if (amp == std::string_view::npos) return false;
  // "a=1&am" and a lone '&' at the end give true; in "a&b=c" the '=' rules a reference out.
  for (std::size_t i = amp + 1; i < s.size(); ++i)
    if (!isAsciiAlnum(s[i]) && s[i] != '#') return false;
  return true;
}

}  // namespace zarvo::tmpl
