#pragma once
// The streaming response of a handler: headers may change until the first body byte,
// the status is 200 unless one was written, a missing Content-Type is sniffed from the
// first bytes. The server sends Content-Length when the handler returns with the whole
// body still buffered, and chunked encoding once the body outgrows the buffer.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/sniff.hpp"

namespace zarvo::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& headers() = 0;
  // Fixes the status and the headers; later calls have no effect.
  virtual void writeHeader(int status) = 0;
  // Body bytes. Calls writeHeader(200) first when no status was written. False once
  // the client is gone; the handler may stop early then.
  virtual bool write(std::string_view bytes) = 0;
  // Body bytes [offset, offset+length) of an open file, as if read and passed to
  // write(). A writer may send them without copying them through the process. False
  // once the client is gone or when the file ends before `length` bytes.
  virtual bool sendFile(int fd, std::uint64_t offset, std::uint64_t length);
  virtual bool headerWritten() const = 0;
  virtual int status() const = 0;  // 0 until a status is written
};

// Copies [offset, offset+length) of the file to the response by reading it into
// `buffer` (at most buffer.size() bytes at a time; the caller sizes it). False when the
// client went away or the file could not be read to the end.
inline bool copyFileRange(int fd, std::uint64_t offset, std::uint64_t length, ResponseWriter& w, std::string& buffer) {
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // a read error, or the file shrank
    if (!w.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

inline bool ResponseWriter::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  constexpr std::size_t kChunk = 256 * 1024;
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk)), '\0');
  return copyFileRange(fd, offset, length, *this, buffer);
}

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Runs around every request the routes serve: it calls `serve` once with the request
// and a writer (its own, passing everything on, or the one it was given) and may look
// at both before and after, for logs and numbers.
using AroundHandler =
    std::function<void(Request&, ResponseWriter&, const std::function<void(Request&, ResponseWriter&)>& serve)>;

// Status, Content-Type "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// and the message followed by a line feed.
void errorReply(ResponseWriter& w, int status, std::string_view message);

// 404 "404 page not found".
void notFound(ResponseWriter& w);

// Location as given (relative locations resolved against the request path), the
// status, and for GET/HEAD a short HTML note as browsers expect.
void redirect(const Request& r, ResponseWriter& w, std::string_view location, int status);

// Text made safe to stand in HTML text or a quoted attribute value.
using base::htmlEscape;

}  // namespace zarvo::http
