#pragma once
// HTTPS on the listening port: the certificate and key (PEM files) loaded into an
// OpenSSL context, read again on request (SIGHUP) for the connections that follow, and
// the non-blocking reads, writes and handshake of one connection's TLS session.
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace zarvo::http {

struct SslFree {
  void operator()(ssl_st* ssl) const;
};
using SslPtr = std::unique_ptr<ssl_st, SslFree>;

class TlsContext {
 public:
  // Loads the certificate (with any chain after it) and the key; fails with a message
  // naming the file and what is wrong with it, never with the key's contents.
  static base::Result<std::shared_ptr<TlsContext>> load(std::string certFile, std::string keyFile);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Reads both files again; on success new connections get the new certificate, those
  // already open keep theirs. On failure the current certificate stays.
  base::Result<void> reload();
  // A session for a new connection on the socket, from the current certificate; null
  // when OpenSSL cannot make one.
  SslPtr accept(int fd);

  const std::string& certFile() const { return certFile_; }
  // When the current certificate stops being valid, in seconds since 1970.
  std::optional<std::int64_t> expiresAt();
  // Logs a warning when the current certificate has expired or expires within 30 days.
  void warnIfExpiring();

 private:
  TlsContext(std::string certFile, std::string keyFile)
      : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}

  std::string certFile_;
  std::string keyFile_;
  std::mutex mu_;
  ssl_ctx_st* ctx_ = nullptr;
};

// What a TLS session waits for after an operation could not go on: 0 (nothing),
// POLLIN or POLLOUT.
using TlsWant = short;

// Non-blocking operations on a session. They return what recv/sendmsg would: bytes, 0
// for the end of the stream, or -1 with errno EAGAIN (and `want` set) when the socket
// must first become ready, or another errno (ECONNRESET for a TLS failure).
ssize_t tlsRead(ssl_st* ssl, void* out, std::size_t size, TlsWant& want);
ssize_t tlsWrite(ssl_st* ssl, std::span<const iovec> pieces, TlsWant& want);
// The file's bytes from *pos, read and encrypted; moves *pos past what was sent. A
// failure to read the file is EIO.
ssize_t tlsWriteFile(ssl_st* ssl, int file, off_t* pos, std::size_t size, TlsWant& want);

enum class TlsHandshake { done, wait, failed, plainHttp };
// One step of the server's handshake; `plainHttp`: the client spoke HTTP without TLS.
TlsHandshake tlsHandshake(ssl_st* ssl, TlsWant& want);
// Sends the close notice, without waiting for the socket.
void tlsClose(ssl_st* ssl);

}  // namespace zarvo::http
