#pragma once
// The streaming response of a handler: headers may change until the first body byte,
// the status is 200 unless one was written, a missing Content-Type is sniffed from the
// first bytes. The server sends Content-Length when the handler returns with the whole
// body still buffered, and chunked encoding once the body outgrows the buffer.
#include <functional>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "http/request.hpp"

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
  virtual bool headerWritten() const = 0;
  virtual int status() const = 0;  // 0 until a status is written
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Status, Content-Type "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// and the message followed by a line feed.
void errorReply(ResponseWriter& w, int status, std::string_view message);

// 404 "404 page not found".
void notFound(ResponseWriter& w);

// Location as given (relative locations resolved against the request path), the
// status, and for GET/HEAD a short HTML note as browsers expect.
void redirect(const Request& r, ResponseWriter& w, std::string_view location, int status);

// Text made safe to stand in HTML text or a quoted attribute value.
std::string htmlEscape(std::string_view s);

// The Content-Type a browser would sniff from the first (up to 512) bytes of a body.
std::string sniffContentType(std::string_view firstBytes);

}  // namespace zarvo::http
