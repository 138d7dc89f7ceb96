/*
 * Escapes template output for the place it stands in: HTML text and attributes, JavaScript, URLs,
 * srcset lists and CSS. The HTML and JavaScript functions share walk(), which copies runs of plain
 * bytes in one piece and hands the other code points to a handler from the caller; AsciiSet tables
 * decide which ASCII bytes need it. The CSS functions have loops of their own, and filterSrcset()
 * checks each URL's scheme before it normalises the URL. Nothing is kept between calls: results
 * are appended to the caller's string.
 */
#include "tmpl/text.hpp"

#include "base/percent.hpp"
#include "base/text.hpp"

#include <fmt/format.h>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <array>
#include <cmath>

namespace zarvo::tmpl {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

using base::isAsciiAlnum;
bool isHex(char c) { return base::hexDigitValue(c) >= 0; }

// A control character that has no business in output: C0 (but tab, LF, FF, CR), DEL
// and C1.
bool isBadControl(std::int32_t cp) {
  // The -1 that decodeUtf8() gives for invalid input is below 0x20 too, so it counts as bad here.
  if (cp < 0x20) return cp != '\t' && cp != '\n' && cp != '\f' && cp != '\r';
  return cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
}

// Walks s by code points; `special` decides for ASCII bytes whether they need the
// handler; runs of plain bytes are copied as they are. Non-ASCII code points go to
// the handler only when invalid or C1 controls.
template <class Special, class Handle>
void walk(std::string& out, std::string_view s, Special special, Handle handle) {
  // `plain` marks the start of the run not copied yet. For "a<b" with '<' special, "a" is copied
  // at i = 1, the handler writes '<', `plain` becomes 2, and the append after the loop adds "b".
  std::size_t i = 0, plain = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (special(c)) {
        out.append(s.data() + plain, i - plain);
        handle(static_cast<std::int32_t>(c));
        plain = ++i;
      } else {
        ++i;
      }
      continue;
    }
    std::size_t start = i;
    std::int32_t cp = decodeUtf8(s, i);
    if (cp < 0 || isBadControl(cp)) {
      out.append(s.data() + plain, start - plain);
      handle(cp);
      plain = i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // U+2028 and U+2029 end a line in JavaScript, so handlers must see them; the HTML handler
      // writes them back unchanged.
      out.append(s.data() + plain, start - plain);
      handle(cp);
      plain = i;
    }
  }
  out.append(s.data() + plain, s.size() - plain);
}

// A lookup table for ASCII only: index it with bytes below 0x80, as walk() and escapeCss() do
// after testing the byte.
struct AsciiSet {
  std::array<bool, 128> bits{};
  constexpr AsciiSet(std::string_view chars, bool controls) {
    for (char c : chars) bits[static_cast<unsigned char>(c)] = true;
    if (controls) {
      for (int c = 0; c < 0x20; ++c) bits[c] = true;
      bits[0x7F] = true;
    }
  }
  constexpr bool operator()(unsigned char c) const { return bits[c]; }
};

// The controls are included so that the handler can replace the bad ones. Tab, line feed, form
// feed and carriage return take the same way, and htmlEscapeCodePoint() writes them back as they
// are in the quoted form.
constexpr AsciiSet kHtmlSpecial("&<>\"'", true);
constexpr AsciiSet kHtmlUnquotedSpecial("&<>\"'=` ", true);

void htmlEscapeCodePoint(std::string& out, std::int32_t cp, bool unquoted) {
  if (cp >= 0 && cp < 0x80) {
    if (std::string_view ref = base::htmlReference(static_cast<char>(cp)); !ref.empty()) {
      out += ref;
      return;
    }
  }
  if (cp < 0 || isBadControl(cp)) {
    out += kReplacement;
    return;
  }
  if (unquoted || cp > 0x7F) {
    // Unquoted: white space, '=' and '`' as numeric references. Line separators pass.
    if (cp > 0x7F) {
      // Only U+2028 and U+2029 get this far from walk(), because the test above has already
      // replaced invalid input and C1 controls.
      appendUtf8(out, static_cast<std::uint32_t>(cp));
      return;
    }
    fmt::format_to(std::back_inserter(out), "&#{};", cp);
    return;
  }
  out += static_cast<char>(cp);
}

}  // namespace

// Needs i < s.size() on entry. It advances i by at least one byte whatever the input, which is
// what lets the loops over it end.
std::int32_t decodeUtf8(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int n;
  std::int32_t cp, min;
  // n is the number of continuation bytes and min the smallest code point that needs this length.
  // C0, C1 and F5 to FF cannot start a valid sequence and fall to the last branch.
  if (c >= 0xC2 && c <= 0xDF)
    n = 1, cp = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 2, cp = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 3, cp = c & 0x07, min = 0x10000;
  else {
    ++i;
    return -1;
  }
  // i + n is the index of the sequence's last byte, so it must lie inside s before the loop below
  // reads it.
  if (i + static_cast<std::size_t>(n) >= s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k <= n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is looked at afresh. In
      // C3 3C the 3C is a '<', and skipping both would hide it from the escaping.
      ++i;
      return -1;
    }
    // Each continuation byte adds six bits: C3 A9 starts with cp = 3 and gives (3 << 6) | 0x29 =
    // 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, such as E0 80 80, which decodes to 0 where min is 0x800, as well as
  // surrogates and values beyond Unicode.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += n + 1;
  return cp;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC, for example, is written as E2 82 AC: the top four bits, then six and six.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void escapeHtml(std::string& out, std::string_view s) {
  walk(out, s, kHtmlSpecial, [&](std::int32_t cp) { htmlEscapeCodePoint(out, cp, false); });
}

void escapeHtmlUnquoted(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += kFiltered;
    return;
  }
  walk(out, s, kHtmlUnquotedSpecial, [&](std::int32_t cp) {
    if (cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r') {
      fmt::format_to(std::back_inserter(out), "&#{};", cp);
      return;
    }
    htmlEscapeCodePoint(out, cp, true);
  });
}

// After a template's "&", the value "lt;" would complete the reference "&lt;". Writing its first
// character as "&#108;" leaves "&&#108;t;", in which the value stays text.
void escapeHtmlAfterRef(std::string& out, std::string_view s, bool unquoted) {
  if (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (isAsciiAlnum(c) || c == '#' || c == ';') {
      fmt::format_to(std::back_inserter(out), "&#{};", static_cast<int>(c));
      s.remove_prefix(1);
      // A value used up by its first character must stop here, since escapeHtmlUnquoted() would
      // take the empty rest for an empty value and add the placeholder.
      if (s.empty()) return;
    }
  }
  if (unquoted)
    escapeHtmlUnquoted(out, s);
  else
    escapeHtml(out, s);
}

namespace {

void jsEscapeCodePoint(std::string& out, std::int32_t cp) {
  switch (cp) {
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '/': out += "\\/"; return;
    default: break;
  }
  if (cp < 0) {
    out += "\\ufffd";
    return;
  }
  // Four digits suffice: walk() passes on only ASCII, C1 controls, U+2028 and U+2029 besides
  // invalid input, which is dealt with above.
  fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
}

constexpr AsciiSet kJsString("\\'\"<>&/+`", true);
constexpr AsciiSet kJsRegexp("\\'\"<>&/+`.*?^$[](){}|", true);
constexpr AsciiSet kJsTemplate("\\'\"<>&/+`${}", true);

}  // namespace

void escapeJs(std::string& out, std::string_view s, JsQuote q) {
  auto handle = [&](std::int32_t cp) {
    // Regexp operators get a plain backslash, so '.' becomes "\." and matches itself. Characters
    // outside this list, '+' among them, go on to the common escapes.
    if (q == JsQuote::Regexp && cp < 0x80 && cp >= 0 &&
        std::string_view(".*?^$[](){}|").find(static_cast<char>(cp)) != std::string_view::npos) {
      out += '\\';
      out += static_cast<char>(cp);
      return;
    }
    jsEscapeCodePoint(out, cp);
  };
  switch (q) {
    case JsQuote::String: walk(out, s, kJsString, handle); break;
    case JsQuote::Regexp:
      // An empty regexp body would turn /.../ into a line comment.
      if (s.empty()) {
        out += "(?:)";
        return;
      }
      walk(out, s, kJsRegexp, handle);
      break;
    case JsQuote::Template: walk(out, s, kJsTemplate, handle); break;
  }
}

namespace {

void appendJsLiteral(std::string& out, const Value& v, int depth) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += v.asBool() ? "true" : "false"; return;
    case Kind::Int: fmt::format_to(std::back_inserter(out), "{}", v.asInt()); return;
    case Kind::Double: {
      double d = v.asDouble();
      // JavaScript has no literal spelled "inf" or "nan", so these become null, as in JSON.
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      fmt::format_to(std::back_inserter(out), "{}", d);
      return;
    }
    case Kind::String:
    case Kind::Html:
      out += '"';
      escapeJs(out, v.asString(), JsQuote::String);
      out += '"';
      return;
    default: break;
  }
  // Bounds the recursion. Scalars have returned above, so only lists, maps and records nested more
  // than 64 levels below the outermost value turn into null.
  if (depth > 64) {
    out += "null";
    return;
  }
  if (v.kind() == Kind::List) {
    out += '[';
    bool first = true;
    for (const auto& e : v.asList()) {
      if (!first) out += ',';
      first = false;
      appendJsLiteral(out, e, depth + 1);
    }
    out += ']';
    return;
  }
  out += '{';
  bool first = true;
  auto member = [&](std::string_view k, const Value& e) {
    if (!first) out += ',';
    first = false;
    out += '"';
    escapeJs(out, k, JsQuote::String);
    out += "\":";
    appendJsLiteral(out, e, depth + 1);
  };
  if (v.kind() == Kind::Map) {
    for (const auto& [k, e] : v.asMap()) member(k, e);
  } else {
    const Record& r = v.asRecord();
    for (std::size_t i = 0; i < r.size(); ++i) member(r.name(i), r.value(i));
  }
  out += '}';
}

}  // namespace

void appendJsValue(std::string& out, const Value& v) {
  // The blanks keep the value from merging with its neighbours: "x-" followed by -1 gives "x- -1
  // ", not the decrement "x--1".
  out += ' ';
  appendJsLiteral(out, v, 0);
  out += ' ';
}

// The first of '/', '?', '#' and ':' decides. In "a/b:c" the slash comes first, so there is no
// scheme; "JavaScript:x" is lowercased and refused, and so is " http:x", whose blank counts as
// part of the scheme.
bool urlSchemeAllowed(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (c == '/' || c == '?' || c == '#') return true;
    if (c != ':') continue;
    std::string scheme = base::asciiLower(url.substr(0, i));
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
  }
  return true;
}

namespace {

// What a URL may hold as it stands: the unreserved characters and the delimiters that
// give it its structure. Quotes, parentheses, blanks and everything else get escaped.
constexpr boost::urls::grammar::lut_chars kUrlKept =
    boost::urls::unreserved_chars + boost::urls::grammar::lut_chars(":/?#[]@!$&*+;=");

}  // namespace

void normalizeUrl(std::string& out, std::string_view s, bool commas) {
  // kUrlKept leaves the comma out, and it is added back unless the caller asks for commas to be
  // encoded, as filterSrcset() does because a comma separates candidates there.
  base::appendPercentEncodedKeepingEscapes(out, s, commas ? kUrlKept : kUrlKept + ',');
}

void escapeUrl(std::string& out, std::string_view s, bool plusForSpace) {
  base::appendPercentEncoded(out, s, boost::urls::unreserved_chars,
                             plusForSpace ? base::Plus::asSpace : base::Plus::asPlus);
}

void filterSrcset(std::string& out, std::string_view s) {
  bool first = true;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    std::string_view cand = s.substr(start, comma - start);
    start = comma + 1;
    cand = base::trim(cand, kHtmlSpace);
    // Drops the empty piece after a trailing comma, so "a.png," gives "a.png". Empty pieces
    // between commas are kept.
    if (cand.empty() && comma == s.size() && !first) break;
    if (!first) out += ", ";
    first = false;
    std::size_t sp = 0;
    while (sp < cand.size() && !isHtmlSpace(cand[sp])) ++sp;
    std::string_view url = cand.substr(0, sp);
    std::string_view desc = cand.substr(sp);
    desc = base::trim(desc, kHtmlSpace);
    bool descOk = true;
    if (!desc.empty()) {
      std::size_t k = 0;
      while (k < desc.size() && (base::isAsciiDigit(desc[k]) || desc[k] == '.')) ++k;
      // Accepts digits and dots with at most one closing 'w' or 'x': "480w", "1.5x" and "2" pass,
      // "480w 2x" does not.
      descOk = k > 0 && (k == desc.size() || (k + 1 == desc.size() && (desc[k] == 'w' || desc[k] == 'x')));
    }
    if (!descOk || !urlSchemeAllowed(url)) {
      // A refused candidate is replaced whole, descriptor included, and the others survive: "a.png
      // 2x, javascript:x" gives "a.png 2x, #ZgotmplZ".
      out += '#';
      out += kFiltered;
      continue;
    }
    normalizeUrl(out, url, true);
    if (!desc.empty()) {
      out += ' ';
      out += desc;
    }
  }
}

void escapeCss(std::string& out, std::string_view s) {
  static constexpr AsciiSet special("\"'\\<>&()/;:{}+`=@!*[]|^~$%#,", true);
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::int32_t cp;
    std::size_t start = i;
    if (c < 0x80) {
      if (!special(c)) {
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      cp = c;
      ++i;
    } else {
      cp = decodeUtf8(s, i);
      if (cp >= 0 && !isBadControl(cp) && cp != 0x2028 && cp != 0x2029) {
        out.append(s.data() + start, i - start);
        continue;
      }
      // The -1 must be replaced before formatting, which would print it as a negative number.
      if (cp < 0) cp = 0xFFFD;
    }
    if (cp == 0) cp = 0xFFFD;
    fmt::format_to(std::back_inserter(out), "\\{:x}", cp);
    // A CSS escape runs on over following hex digits and swallows one blank. "<b" therefore
    // becomes "\3c b"; without the blank, "\3cb" would name U+03CB.
    if (i < s.size() && (isHex(s[i]) || isHtmlSpace(s[i]))) out += ' ';
  }
}

// All or nothing: s is appended only after every check has passed, so a refused value leaves just
// the placeholder. "10px" passes, while "url(x)" fails at the parenthesis.
void filterCssValue(std::string& out, std::string_view s) {
  std::string lower;
  lower.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool ok = isAsciiAlnum(c) || c == ' ' || c == '-' || c == '_' || c == '#' || c == '%' || c == '.' || c == ',' ||
                c == '!' || c == '+';
      if (!ok) {
        out += kFiltered;
        return;
      }
      lower += base::asciiLower(static_cast<char>(c));
      ++i;
      continue;
    }
    std::int32_t cp = decodeUtf8(s, i);
    if (cp < 0 || isBadControl(cp) || cp == 0x2028 || cp == 0x2029) {
      out += kFiltered;
      return;
    }
    // `lower` serves only the keyword search below, where a non-ASCII character counts as one
    // blank; the output is taken from s with its case and characters intact.
    lower += ' ';
  }
  for (std::string_view bad : {"expression", "javascript", "vbscript", "behavior", "binding"})
    if (lower.find(bad) != std::string::npos) {
      out += kFiltered;
      return;
    }
  out += s;
}

}  // namespace zarvo::tmpl
