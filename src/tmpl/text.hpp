#pragma once
// Text helpers of the engine: the print form of values, UTF-8 decoding and the
// escaping functions that the escaper attaches to actions. Each escaping function
// appends to `out`; none of them passes invalid UTF-8 or a stray control character
// through.
#include <cstdint>
#include <string>
#include <string_view>

#include "tmpl/value.hpp"

namespace zarvo::tmpl {

// The print form of a value: texts as they are, numbers in decimal (doubles in their
// shortest form), null as "<nil>", lists as [a b], maps as map[k:v], records as {a b}.
void appendText(std::string& out, const Value& v);
void appendDouble(std::string& out, double d);

// HTML's white space: space, tab, line feed, form feed, carriage return.
inline constexpr std::string_view kHtmlSpace = " \t\n\f\r";
constexpr bool isHtmlSpace(char c) { return kHtmlSpace.find(c) != std::string_view::npos; }

// Decodes the UTF-8 sequence at s[i] and advances i past it. An invalid or truncated
// sequence yields -1 and advances by one byte.
std::int32_t decodeUtf8(std::string_view s, std::size_t& i);
void appendUtf8(std::string& out, std::uint32_t cp);

// The placeholder written for a value that failed a filter.
inline constexpr std::string_view kFiltered = "ZgotmplZ";

// HTML text and quoted attribute values: & < > " ' escaped, NUL, other control
// characters and invalid UTF-8 replaced by U+FFFD.
void escapeHtml(std::string& out, std::string_view s);
// Unquoted attribute values: as escapeHtml plus white space, = and `; an empty value
// becomes "ZgotmplZ" so that it cannot swallow the next attribute.
void escapeHtmlUnquoted(std::string& out, std::string_view s);
// The same two, after a '&' of the template's own text: a leading character that could
// continue a character reference is written as a numeric reference.
void escapeHtmlAfterRef(std::string& out, std::string_view s, bool unquoted);

// JavaScript string contents (for '...', "..." and the bodies of regexps and template
// literals): quotes, backslash, <, >, &, /, +, `, line terminators and controls become
// escapes; in a regexp also its special characters; in a template literal also $ { }.
enum class JsQuote { String, Regexp, Template };
void escapeJs(std::string& out, std::string_view s, JsQuote q);
// A value as a JavaScript expression (null, numbers, booleans, strings, arrays and
// objects), padded with a blank on each side.
void appendJsValue(std::string& out, const Value& v);

// True when the URL's scheme is http, https, mailto or tel, or it has none.
bool urlSchemeAllowed(std::string_view url);
// Percent-encodes what may not stand in a URL (keeps reserved characters and valid
// %XX escapes). With `commas` also encodes ','.
void normalizeUrl(std::string& out, std::string_view s, bool commas = false);
// Percent-encodes everything but A-Z a-z 0-9 - . _ ~ (space as "+" with `plusForSpace`).
void escapeUrl(std::string& out, std::string_view s, bool plusForSpace = false);
// A srcset list with each URL checked and normalised and each descriptor checked.
void filterSrcset(std::string& out, std::string_view s);

// CSS string contents: everything that could end the string or the rule escaped as \HEX.
void escapeCss(std::string& out, std::string_view s);
// A CSS value: kept when it consists of harmless characters only, else "ZgotmplZ".
void filterCssValue(std::string& out, std::string_view s);

}  // namespace zarvo::tmpl
