/*
 * Reads the first JSON value of a text or a request body and fills the promotion request records
 * from it. Bytes go through a stream parser until one value is complete; what follows that value
 * is not examined. The decoders then describe their fields as a table of key, setter and optional
 * clearing function, and decodeJsonObject walks the object and calls them. Failures come back as
 * error results whose text names the cause.
 */
#include "content/json_body.hpp"

#include <boost/json/stream_parser.hpp>

#include <array>

#include "base/text.hpp"

namespace zarvo::content {

namespace json = boost::json;

namespace {

// On success the returned value is an empty placeholder; the parsed data stays inside the parser
// until finishValue releases it.
base::Result<json::value> parseStep(json::stream_parser& parser, const char* data, std::size_t size,
                                    std::size_t& consumed) {
  json::error_code ec;
  consumed = parser.write_some(data, size, ec);
  if (ec) return base::fail("invalid JSON: " + ec.message());
  return json::value{};
}

base::Result<json::value> finishValue(json::stream_parser& parser, bool atEnd) {
  json::error_code ec;
  // A bare number such as 12 could still gain digits, so the parser completes it only when told
  // that the input has ended. Cut-off or empty input fails here.
  if (atEnd && !parser.done()) {
    parser.finish(ec);
    if (ec) return base::fail(parser.done() ? "invalid JSON: " + ec.message() : "unexpected end of JSON input");
  }
  if (!parser.done()) return base::fail("unexpected end of JSON input");
  try {
    return parser.release();
  } catch (const std::exception& e) {
    return base::fail(std::string("invalid JSON: ") + e.what());
  }
}

json::parse_options parseOptions() {
  json::parse_options opt;
  opt.allow_invalid_utf8 = true;  // strings are compared, never trusted as UTF-8
  return opt;
}

}  // namespace

base::Result<json::value> firstJsonValue(std::string_view text) {
  try {
    json::stream_parser parser({}, parseOptions());
    std::size_t consumed = 0;
    if (auto ok = parseStep(parser, text.data(), text.size(), consumed); !ok) return ok;
    return finishValue(parser, !parser.done());
  } catch (const std::exception& e) {
    return base::fail(std::string("invalid JSON: ") + e.what());
  }
}

base::Result<json::value> firstJsonValue(http::BodyReader& body, std::size_t limit) {
  try {
    json::stream_parser parser({}, parseOptions());
    std::array<char, 16 * 1024> buffer;
    std::size_t total = 0;
    for (;;) {
      auto got = body.read(buffer);
      if (!got) return base::fail("reading body: " + got.error().message);
      if (*got == 0) return finishValue(parser, true);
      total += *got;
      std::size_t consumed = 0;
      if (auto ok = parseStep(parser, buffer.data(), *got, consumed); !ok) return ok;
      // Tested before the limit, so a value completed by the chunk that crosses the limit is still
      // accepted. With a limit of 20000 and full 16384-byte reads, a value still open after the
      // second read (32768) is refused.
      if (parser.done()) return finishValue(parser, false);
      if (total > limit) return base::fail("request body too large");
    }
  } catch (const std::exception& e) {
    return base::fail(std::string("invalid JSON: ") + e.what());
  }
}

// Folds a key for comparison regardless of case. The two non-ASCII characters handled are those
// whose Unicode case folding is an ASCII letter, so "idſ" matches "ids"; other bytes pass
// unchanged.
std::string foldJsonKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out += base::asciiLower(c);
    } else if (key.substr(i, 2) == "\xc5\xbf") {  // U+017F LATIN SMALL LETTER LONG S
      out += 's';
      i += 1;
    } else if (key.substr(i, 3) == "\xe2\x84\xaa") {  // U+212A KELVIN SIGN
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<std::int64_t> jsonInt64(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64: return v.get_int64();
    // The parser uses uint64 only for integers above 9223372036854775807. A number with a fraction
    // or exponent arrives as a double, so even 1.0 is refused below.
    case json::kind::uint64: return base::fail("number out of the range of a 64-bit integer");
    case json::kind::double_: return base::fail("number is not an integer");
    default: return base::fail("value is not a number");
  }
}

base::Result<void> decodeJsonObject(const json::value& v, std::span<const JsonField> fields) {
  // A null body counts as an object without keys: it succeeds and no setter runs.
  if (v.is_null()) return {};
  if (!v.is_object()) return base::fail("request body is not a JSON object");
  for (const auto& [key, value] : v.get_object()) {
    const JsonField* match = nullptr;
    for (const auto& f : fields)
      if (f.key == std::string_view(key)) {
        match = &f;
        break;
      }
    // An exact key wins over a folded one. Keys differing only in case reach the same setter in
    // object order, so {"id":1,"ID":2} ends with 2.
    if (match == nullptr) {
      std::string folded = foldJsonKey(key);
      for (const auto& f : fields)
        if (foldJsonKey(f.key) == folded) {
          match = &f;
          break;
        }
    }
    if (match == nullptr) continue;
    // Null never reaches a setter: a field without a clearing function keeps what it has.
    if (value.is_null()) {
      if (match->clear) match->clear();
      continue;
    }
    // The first failure stops the walk with earlier fields already set; the decoders below then
    // return the error and drop their half-filled record.
    if (auto ok = match->set(value); !ok)
      return base::fail("field \"" + std::string(match->key) + "\": " + ok.error().message);
  }
  return {};
}

base::Result<PromotionStatusRequest> decodeStatusRequest(const json::value& v) {
  PromotionStatusRequest req;
  // The setters hold req by reference, so the table must not outlive this call. An absent key is
  // no error and leaves its member untouched.
  const JsonField fields[] = {
      {"id",
       [&](const json::value& x) -> base::Result<void> {
         auto id = jsonInt64(x);
         if (!id) return std::unexpected(id.error());
         req.ID = *id;
         return {};
       },
       {}},
      {"status",
       [&](const json::value& x) -> base::Result<void> {
         if (!x.is_string()) return base::fail("value is not a string");
         req.Status = std::string(x.get_string());
         return {};
       },
       {}},
  };
  if (auto ok = decodeJsonObject(v, fields); !ok) return std::unexpected(ok.error());
  return req;
}

base::Result<PromotionDeleteRequest> decodeDeleteRequest(const json::value& v) {
  PromotionDeleteRequest req;
  const JsonField fields[] = {
      {"ids",
       [&](const json::value& x) -> base::Result<void> {
         if (!x.is_array()) return base::fail("value is not a list");
         // Collected apart and moved in at the end, so a bad element leaves req.IDs as it was, and
         // a second matching key replaces the list instead of extending it.
         std::vector<std::int64_t> ids;
         ids.reserve(x.get_array().size());
         for (const auto& item : x.get_array()) {
           if (item.is_null()) {  // a null element stays 0
             ids.push_back(0);
             continue;
           }
           auto id = jsonInt64(item);
           if (!id) return std::unexpected(id.error());
           ids.push_back(*id);
         }
         req.IDs = std::move(ids);
         return {};
       },
       [&] { req.IDs.clear(); }},
      {"id",
       [&](const json::value& x) -> base::Result<void> {
         auto id = jsonInt64(x);
         if (!id) return std::unexpected(id.error());
         req.ID = *id;
         return {};
       },
       {}},
  };
  if (auto ok = decodeJsonObject(v, fields); !ok) return std::unexpected(ok.error());
  return req;
}

}  // namespace zarvo::content
