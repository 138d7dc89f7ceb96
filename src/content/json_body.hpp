#pragma once
// Reading the JSON bodies of the toggle and delete endpoints. Only the first JSON value
// of a body counts; whatever follows it is never read. Keys match the record's keys
// without regard to letter case (an exact match preferred), unknown keys are ignored,
// an absent or null key leaves its field empty. A body is unreadable when it is empty,
// not JSON, its first value is neither an object nor null, or a known key holds a value
// of another type (an id as text, a fraction, a number beyond 64 bits, a list for a
// number or the reverse).
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/request.hpp"

namespace zarvo::content {

struct PromotionStatusRequest {
  std::int64_t ID = 0;  // "id"
  std::string Status;   // "status"
};

struct PromotionDeleteRequest {
  std::vector<std::int64_t> IDs;  // "ids"
  std::int64_t ID = 0;            // "id"
};

// Bodies longer than this before their first value ends are refused.
inline constexpr std::size_t kJsonBodyLimit = 1u << 20;

// The first JSON value of the text or of the request body.
base::Result<boost::json::value> firstJsonValue(std::string_view text);
base::Result<boost::json::value> firstJsonValue(http::BodyReader& body, std::size_t limit = kJsonBodyLimit);

// One known key of a record and how its value is stored. `set` is not called for null.
struct JsonField {
  std::string_view key;
  std::function<base::Result<void>(const boost::json::value&)> set;
  std::function<void()> clear;  // for null; may be empty (null then changes nothing)
};

// Decodes an object (or null) into the fields, in the order of the object's keys.
base::Result<void> decodeJsonObject(const boost::json::value& v, std::span<const JsonField> fields);

// The value as a signed 64-bit integer: only integer literals within the range.
base::Result<std::int64_t> jsonInt64(const boost::json::value& v);

base::Result<PromotionStatusRequest> decodeStatusRequest(const boost::json::value& v);
base::Result<PromotionDeleteRequest> decodeDeleteRequest(const boost::json::value& v);

// Key comparison: letter case ignored, including the two non-ASCII letters that fold
// to ASCII ones (U+017F long s, U+212A Kelvin sign).
std::string foldJsonKey(std::string_view key);

}  // namespace zarvo::content
