#pragma once
// What a handler is given: the request line, headers, cleaned path and its body. By the
// time a handler runs the connection has received the body whole: a small one in memory,
// a larger one (an upload) in an unnamed temporary file. The handler reads either through
// the same BodyReader, and a body kept in a file also says where it lies there.
#include <any>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "http/headers.hpp"

namespace zarvo::http {

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buffer.size() bytes of the (de-chunked) body. 0 means the body has
  // ended; an error means the client went away or sent a malformed body.
  virtual base::Result<std::size_t> read(std::span<char> buffer) = 0;

  // Where the body lies in a file, for a body kept in one: the file's descriptor (open
  // while the request lasts; it may be duplicated to keep the bytes longer) and the
  // file offset of the next byte read() returns. The body's bytes follow one another
  // in the file, so a reader that knows where a piece of the body starts can copy it
  // from there without reading it again. Nothing for a body that is not in a file.
  struct File {
    int fd = -1;
    std::uint64_t position = 0;
  };
  virtual std::optional<File> file() const { return std::nullopt; }
};

struct Request {
  std::string method;
  std::string target;     // the request target as the client sent it
  std::string path;       // percent-decoded and cleaned: begins with "/", no "."/".." elements
  std::string rawPath;    // the path as sent, only when it differs from the standard encoding of `path`
  std::string rawQuery;   // what followed "?", without it
  unsigned version = 11;  // 10 or 11
  Headers headers;
  std::string remoteAddress;  // the connection's peer, "address:port"
  // The client's address without port: the peer's, or the forwarded one when the peer is
  // a trusted proxy (http/client_address.hpp).
  std::string clientAddress;
  BodyReader* body = nullptr;  // never null while a handler runs
  // The largest URL-encoded body the form parser reads into memory; the server sets it
  // from its form body limit.
  std::uint64_t formBodyLimit = 10u << 20;

  // Who the request belongs to, for the access log (a signed-in user's name); set by
  // the application, empty for a visitor.
  std::string user;

  // Values that live for this request only (its session, its parsed form).
  std::unordered_map<std::string, std::any> locals;

  // First value of the query parameter, percent-decoded; nullopt when absent.
  std::optional<std::string> queryValue(std::string_view name) const;
};

// Fills target, path, rawPath and rawQuery from a request target as the client sent it:
// a path with an optional query ("/a%20b?x=1"), an absolute URL ("http://host/a?x=1"),
// or for CONNECT an authority ("host:443", which leaves the path empty). The path is
// percent-decoded but not cleaned. Fails when the target cannot be parsed or decoded.
base::Result<void> setTarget(Request& r, std::string_view target);

// The standard encoding of a decoded path: letters, digits, "-._~!$&'()*+,;=:@" and "/"
// stay as they are, every other byte becomes "%XX" (upper-case hex).
std::string escapePath(std::string_view path);

}  // namespace zarvo::http
