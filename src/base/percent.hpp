#pragma once
// Percent-coding of URL parts, on Boost.URL: one decoder and one encoder for every
// module that reads or writes URLs (requests and forms, links in pages and listings, the
// embedded database's file URIs).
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

namespace zarvo::base {

enum class Plus { asPlus, asSpace };

// The bytes the text stands for; `plus` says whether "+" stands for a blank, as in
// query strings and URL-encoded forms. Fails with "invalid URL escape \"%zz\"".
Result<std::string> decodePercent(std::string_view text, Plus plus);

// The text with every byte outside `keep` written as "%XX" (upper-case digits); with
// Plus::asSpace a blank outside `keep` is written as "+".
std::string encodePercent(std::string_view text, const boost::urls::grammar::lut_chars& keep);
void appendPercentEncoded(std::string& out, std::string_view text, const boost::urls::grammar::lut_chars& keep,
                          Plus plus = Plus::asPlus);

// As appendPercentEncoded, but a "%" followed by two hexadecimal digits is an escape
// already written and is kept as it is; any other "%" is encoded.
void appendPercentEncodedKeepingEscapes(std::string& out, std::string_view text,
                                        const boost::urls::grammar::lut_chars& keep);

}  // namespace zarvo::base
