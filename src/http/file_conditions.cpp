// Conditional requests and byte ranges of the file server.
#include "http/file_conditions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "http/http_date.hpp"
#include "http/status.hpp"

namespace zarvo::http {

namespace {

struct EntityTag {
  bool weak = false;
  std::string_view opaque;  // with its quotes
};

// The members of an If-Match / If-None-Match list; "*" sets `any`. Parsing stops at
// the first malformed member.
std::vector<EntityTag> parseTagList(std::string_view list, bool& any) {
  std::vector<EntityTag> tags;
  // Reset here, so a caller can reuse one flag for several lists.
  any = false;
  for (;;) {
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t' || list.front() == ',')) list.remove_prefix(1);
    if (list.empty()) break;
    if (list.front() == '*') {
      any = true;
      list.remove_prefix(1);
      continue;
    }
    EntityTag tag;
    if (list.starts_with("W/")) {
      tag.weak = true;
      list.remove_prefix(2);
    }
    if (list.empty() || list.front() != '"') break;
    std::size_t close = list.find('"', 1);
    // An unclosed quote ends the parsing, but the tags read before it are still returned and can
    // match.
    if (close == std::string_view::npos) break;
    tag.opaque = list.substr(0, close + 1);
    tags.push_back(tag);
    list.remove_prefix(close + 1);
  }
  return tags;
}

// Decimal digits; a value too large for 64 bits saturates.
std::optional<std::uint64_t> parseDigits(std::string_view s) { return base::parseDecimalSaturating<std::uint64_t>(s); }

}  // namespace

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// The fields must go before writeHeader, because ConnectionWriter copies them there and later
// changes no longer reach the reply. It also leaves a Content-Length on a 304 in place, so it has
// to be removed here.
void writeNotModified(ResponseWriter& w) {
  Headers& h = w.headers();
  h.remove("Content-Type");
  h.remove("Content-Length");
  h.remove("Content-Encoding");
  w.writeHeader(status::notModified);
}

// The tag conditions take precedence: a date field is looked at only when its tag counterpart is
// absent, even if that tag list turns out malformed. A modified value of zero or less counts as
// unknown and switches the date checks off, as does a date that does not parse.
Precondition evaluatePreconditions(const Request& r, std::string_view etag, std::int64_t modified) {
  const Headers& h = r.headers;
  bool any = false;
  if (h.has("If-Match")) {
    auto tags = parseTagList(h.get("If-Match"), any);
    bool match = any || std::any_of(tags.begin(), tags.end(), [&](const EntityTag& t) {
                   // If-Match compares strongly: a weak tag on either side never matches, so a
                   // file with a weak etag passes only with "*".
                   return !t.weak && !etag.starts_with("W/") && t.opaque == etag;
                 });
    if (!match) return Precondition::Failed;
  } else if (h.has("If-Unmodified-Since") && modified > 0) {
    if (auto date = parseHttpDate(trimSpace(h.get("If-Unmodified-Since"))); date && modified > *date)
      return Precondition::Failed;
  }
  if (h.has("If-None-Match")) {
    auto tags = parseTagList(h.get("If-None-Match"), any);
    // If-None-Match compares weakly. The prefix is stripped here as parseTagList does for the
    // listed tags, so W/"v1" matches "v1" in either direction.
    std::string_view ours = etag.starts_with("W/") ? etag.substr(2) : etag;
    bool match = any || std::any_of(tags.begin(), tags.end(), [&](const EntityTag& t) { return t.opaque == ours; });
    // A match means the client's copy is current, which answers a read with a 304; for other
    // methods it is a failed condition.
    if (match) return isGetOrHead(r) ? Precondition::NotModified : Precondition::Failed;
  } else if (isGetOrHead(r) && h.has("If-Modified-Since") && modified > 0) {
    if (auto date = parseHttpDate(trimSpace(h.get("If-Modified-Since"))); date && modified <= *date)
      return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

// False means that the range must not be honoured, since the client's partial copy may belong to
// another version of the file.
bool ifRangeAllows(const Request& r, std::string_view etag, std::int64_t modified) {
  if (!r.headers.has("If-Range")) return true;
  std::string_view cond = trimSpace(r.headers.get("If-Range"));
  if (cond.starts_with("W/")) return false;  // weak tags never match here
  if (cond.starts_with('"')) return !etag.starts_with("W/") && cond == etag;
  auto date = parseHttpDate(cond);
  // The date must be equal, not merely later as for If-Modified-Since; an unparsable date or
  // unknown file time refuses the range.
  return date && modified > 0 && *date == modified;
}

// Ranges are appended in the order asked, neither merged nor sorted. `out` must come in empty,
// because the final result is judged by it, and must not be used after Ignore: "bytes=0-1,x" has
// already stored the first range by then.
RangeOutcome parseRange(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
  header = trimSpace(header);
  if (!base::startsWithIgnoreCase(header, "bytes=")) return RangeOutcome::Ignore;
  header.remove_prefix(6);
  bool anySpec = false;
  while (!header.empty() || !anySpec) {
    std::size_t comma = header.find(',');
    std::string_view spec = trimSpace(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    if (spec.empty()) {
      // Empty members between commas are skipped, but a list with nothing else in it is ignored.
      if (header.empty() && !anySpec) return RangeOutcome::Ignore;
      continue;
    }
    anySpec = true;
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeOutcome::Ignore;
    std::string_view first = trimSpace(spec.substr(0, dash));
    std::string_view last = trimSpace(spec.substr(dash + 1));
    if (first.empty()) {
      auto suffix = parseDigits(last);
      if (!suffix) return RangeOutcome::Ignore;
      if (*suffix == 0 || size == 0) continue;  // unsatisfiable on its own
      // With a size of 1000, "-200" gives start 800 and length 200; "-5000" is cut to the whole
      // file.
      std::uint64_t n = std::min(*suffix, size);
      out.push_back({size - n, n});
      continue;
    }
    auto from = parseDigits(first);
    if (!from) return RangeOutcome::Ignore;
    std::uint64_t to = UINT64_MAX;
    if (!last.empty()) {
      auto parsed = parseDigits(last);
      // A reversed range such as "5-2" is a syntax error and discards the entire header, unlike
      // one that merely starts past the end.
      if (!parsed || *parsed < *from) return RangeOutcome::Ignore;
      to = *parsed;
    }
    if (*from >= size) continue;
    // The check above has ruled out size 0, so size - 1 cannot wrap. For size 1000, "900-" ends at
    // 999 and has length 100.
    to = std::min(to, size - 1);
    out.push_back({*from, to - *from + 1});
  }
  return out.empty() ? RangeOutcome::Unsatisfiable : RangeOutcome::Satisfiable;
}

// The end is inclusive: start 800 and length 200 of 1000 give "bytes 800-999/1000". The length
// must be at least 1, which holds for the ranges parseRange stores.
std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

}  // namespace zarvo::http
