/*
 * Turns percent-encoded URL text into bytes and back. Decoding is all or nothing: one malformed
 * escape gives an error and no partial result. Encoding has no error result; it depends on the
 * caller's set of kept bytes, and the form that respects existing escapes is built on the plain
 * appending one.
 */
#include "base/percent.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/text.hpp"

namespace zarvo::base {

namespace {

// Whether the "%" at text[i] and the two bytes after it are an escape.
bool isEscapeAt(std::string_view text, std::size_t i) {
  // A "%" too near the end is no escape: in "50%4" i is 2, and i + 2 equals the size, 4.
  return i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 && hexDigitValue(text[i + 2]) >= 0;
}

// The first escape of the text that is not "%" and two hexadecimal digits, as sent.
std::string_view firstBadEscape(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1))
    if (!isEscapeAt(text, i)) return text.substr(i, 3);
  return {};
}

}  // namespace

Result<std::string> decodePercent(std::string_view text, Plus plus) {
  auto view = boost::urls::make_pct_string_view(text);
  if (!view) return fail("invalid URL escape \"" + std::string(firstBadEscape(text)) + "\"");
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plus == Plus::asSpace;
  return view->decode(opts);
}

std::string encodePercent(std::string_view text, const boost::urls::grammar::lut_chars& keep) {
  return boost::urls::encode(text, keep);
}

void appendPercentEncoded(std::string& out, std::string_view text, const boost::urls::grammar::lut_chars& keep,
                          Plus plus) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plus == Plus::asSpace;
  boost::urls::encode(text, keep, opts, boost::urls::string_token::append_to(out));
}

void appendPercentEncodedKeepingEscapes(std::string& out, std::string_view text,
                                        const boost::urls::grammar::lut_chars& keep) {
  // With letters kept, "a b%20%zz" gives "a%20b%20%25zz": the stretch before the escape is
  // encoded, "%20" is copied, and the tail turns its stray "%" into "%25".
  std::size_t from = 0;
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    if (!isEscapeAt(text, i)) continue;
    appendPercentEncoded(out, text.substr(from, i - from), keep);
    out.append(text.substr(i, 3));
    from = i + 3;
    i += 2;
  }
  appendPercentEncoded(out, text.substr(from), keep);
}

}  // namespace zarvo::base
