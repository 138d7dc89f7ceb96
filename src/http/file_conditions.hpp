#pragma once
// Inside the file server: conditional requests (entity tags, If-Match, If-None-Match,
// If-Modified-Since, If-Unmodified-Since, If-Range) and byte ranges, for a file or a
// directory listing about to be answered.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace zarvo::http {

// GET and HEAD: the methods conditional answers and ranges are made for.
bool isGetOrHead(const Request& r);

// 304 with the headers already set, less those that would describe a body.
void writeNotModified(ResponseWriter& w);

enum class Precondition { Proceed, NotModified, Failed };

// The preconditions of RFC 9110 section 13.2.2, in their order.
Precondition evaluatePreconditions(const Request& r, std::string_view etag, std::int64_t modified);

// Whether an If-Range condition (if any) lets the Range header apply.
bool ifRangeAllows(const Request& r, std::string_view etag, std::int64_t modified);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

enum class RangeOutcome { Ignore, Satisfiable, Unsatisfiable };

// A Range header against a representation of `size` bytes. Syntax this parser does not
// understand (another unit, a malformed range) makes the header ignored.
RangeOutcome parseRange(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out);

// The Content-Range value of one range of a representation of `size` bytes.
std::string contentRange(const ByteRange& r, std::uint64_t size);

}  // namespace zarvo::http
