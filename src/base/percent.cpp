#include "http/percent.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/text.hpp"

namespace zarvo::http {

namespace {

// The first escape of the text that is not "%" and two hexadecimal digits, as sent.
std::string_view firstBadEscape(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    bool good = i + 2 < text.size() && base::hexDigitValue(text[i + 1]) >= 0 && base::hexDigitValue(text[i + 2]) >= 0;
    if (!good) return text.substr(i, 3);
  }
  return {};
}

}  // namespace

base::Result<std::string> decodePercent(std::string_view text, Plus plus) {
  auto view = boost::urls::make_pct_string_view(text);
  if (!view) return base::fail("invalid URL escape \"" + std::string(firstBadEscape(text)) + "\"");
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plus == Plus::asSpace;
  return view->decode(opts);
}

std::string encodePercent(std::string_view text, const boost::urls::grammar::lut_chars& keep) {
  return boost::urls::encode(text, keep);
}

}  // namespace zarvo::http
