#pragma once
// Percent-coding of URL parts, on Boost.URL: one decoder and one encoder for the whole
// HTTP platform.
//
// The rule for a bad escape: a "%" that is not followed by two hexadecimal digits makes
// the whole text unreadable, and decoding fails naming that escape. What an unreadable
// text means is the caller's choice, stated where it decodes: a URL-encoded form that
// holds one cannot be read, a request path that holds one is a bad request, and a single
// value looked up in the query passes over the pair. Every other byte passes as it is
// (browsers send "|", "^", "[" and the like unescaped).
#include <boost/url/grammar/lut_chars.hpp>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zarvo::http {

enum class Plus { asPlus, asSpace };

// The bytes the text stands for; `plus` says whether "+" stands for a blank, as in
// query strings and URL-encoded forms. Fails with "invalid URL escape \"%zz\"".
base::Result<std::string> decodePercent(std::string_view text, Plus plus);

// The text with every byte outside `keep` written as "%XX" (upper-case digits).
std::string encodePercent(std::string_view text, const boost::urls::grammar::lut_chars& keep);

}  // namespace zarvo::http
