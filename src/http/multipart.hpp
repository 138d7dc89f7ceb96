#pragma once
// Header values with parameters (Content-Type, Content-Disposition) and a streaming
// reader of multipart bodies. The reader pulls the body from a BodyReader into a
// fixed window and hands out each part's headers and bytes as they arrive; nothing is
// buffered beyond the window (256 KiB, more only for a header line longer than that).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"

namespace zarvo::http {

// A header value such as `multipart/form-data; boundary=xyz` or
// `form-data; name="a"; filename*=UTF-8''%E0%B8%81.jpg`.
struct HeaderValue {
  std::string value;                                        // lower case: "multipart/form-data", "form-data"
  std::vector<std::pair<std::string, std::string>> params;  // names lower case, values decoded

  const std::string* param(std::string_view name) const;
};

// A media type "type/subtype" with parameters. Quoted values are unquoted (a backslash
// escapes a following special character), RFC 2231 extended values (`name*=UTF-8''...`)
// are decoded and take the place of the plain form; a repeated parameter is an error.
base::Result<HeaderValue> parseMediaType(std::string_view text);

// A Content-Disposition value: a disposition type token and the same parameters.
base::Result<HeaderValue> parseContentDisposition(std::string_view text);

struct MultipartLimits {
  std::size_t maxHeaderBytes = 16 << 10;  // one part's header block
  std::size_t maxHeaderFields = 100;      // fields in one part's header block
};

class MultipartReader {
 public:
  MultipartReader(BodyReader& body, std::string_view boundary, MultipartLimits limits = {});

  // Moves to the next part and returns its headers, skipping what is left of the
  // current one; nullopt after the closing delimiter. A body that ends early or breaks
  // the format is an error, and every later call returns it again.
  base::Result<std::optional<Headers>> nextPart();

  // Bytes of the current part; 0 at its end.
  base::Result<std::size_t> read(std::span<char> out);

  // As read(), without the copy: up to `max` bytes of the current part as they lie in
  // the reader's window, empty at its end. The view stays valid until the next call
  // on the reader.
  base::Result<std::string_view> readSome(std::size_t max = std::numeric_limits<std::size_t>::max());

  // Bytes of the body consumed so far: read from the BodyReader and handed on or skipped.
  std::uint64_t bodyOffset() const;

  // Where the current part's bytes lie in the file the body is kept in (see
  // BodyReader::file): the reader passes over them as nextPart() would, and reports the
  // file's descriptor, the file offset of the part's first byte and the part's length.
  // Nothing, and nothing consumed, when the body is not in a file or the part has been
  // read from already; then read() and readSome() hand the bytes out as usual.
  struct Extent {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  base::Result<std::optional<Extent>> locatePart();

 private:
  enum class State { Preamble, Headers, Body, AfterDelimiter, Done, Failed };

  static constexpr std::size_t npos = std::string_view::npos;

  // Reads more of the body into the window; false once the body has ended.
  base::Result<bool> fill();
  // Position of `needle` in the window at or after `from`, or npos.
  std::size_t find(std::string_view needle, std::size_t from) const;
  std::unexpected<base::Error> fail(std::string message);
  base::Result<bool> skipPreamble();         // true: a first part follows
  base::Result<bool> readBoundaryLineEnd();  // true: a part follows
  base::Result<Headers> readHeaders();
  // Finds how many bytes from pos_ on are part content, or moves past the delimiter
  // that ends the part.
  base::Result<void> scanContent();
  // The next line of the buffer without its line feed (and carriage return), or
  // nullopt at the end of the body.
  base::Result<std::optional<std::string>> readLine(std::size_t maxLength, bool& tooLong);

  BodyReader& body_;
  std::optional<BodyReader::File> bodyFile_;  // the body's file, at the reader's start
  MultipartLimits limits_;
  std::string dashBoundary_;     // "--" + boundary
  std::string delimiter_;        // line break + dashBoundary_
  std::unique_ptr<char[]> win_;  // bytes [pos_, end_) are read and not yet consumed
  std::size_t cap_ = 0;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t bodyRead_ = 0;  // bytes read from body_ in all
  bool eof_ = false;
  bool atPartStart_ = false;
  std::size_t content_ = 0;  // bytes from pos_ on known to be part content
  State state_ = State::Preamble;
  std::string error_;
};

}  // namespace zarvo::http
