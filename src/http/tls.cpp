#include "http/tls.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/file_descriptor.hpp"
#include "base/log.hpp"

namespace zarvo::http {

namespace {

// The reasons OpenSSL queued for the last failure, in its own words; clears the queue.
std::string openSslReasons() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    std::string piece = reason ? reason : fmt::format("error {:#x}", e);
    if (text.find(piece) != std::string::npos) continue;
    if (!text.empty()) text += "; ";
    text += piece;
  }
  return text.empty() ? std::string("unknown error") : text;
}

bool lastErrorIs(int library, int reason) {
  unsigned long e = ERR_peek_last_error();
  return e != 0 && ERR_GET_LIB(e) == library && ERR_GET_REASON(e) == reason;
}

base::Result<void> checkReadable(std::string_view what, const std::string& path) {
  base::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(fmt::format("{} {}: cannot read it: {}", what, path, std::strerror(errno)));
  char c;
  ssize_t n = ::read(fd.get(), &c, 1);
  if (n < 0) return base::fail(fmt::format("{} {}: cannot read it: {}", what, path, std::strerror(errno)));
  if (n == 0) return base::fail(fmt::format("{} {}: the file is empty", what, path));
  return {};
}

// A key protected by a passphrase is refused rather than asked for on the terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

// HTTP/1.1 is the one protocol spoken; a client offering only others gets no answer to
// its offer.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
                   unsigned int offeredLength, void*) {
  static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLength, kHttp11, sizeof kHttp11, offered, offeredLength) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// The TLS 1.2 suites, strongest first: ECDHE and DHE key exchange, AES-GCM and
// ChaCha20-Poly1305.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

base::Result<SSL_CTX*> makeContext(const std::string& certFile, const std::string& keyFile) {
  if (auto ok = checkReadable("certificate file", certFile); !ok) return std::unexpected(ok.error());
  if (auto ok = checkReadable("key file", keyFile); !ok) return std::unexpected(ok.error());
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return base::fail("cannot set up TLS: " + openSslReasons());
  struct Guard {
    SSL_CTX*& ctx;
    ~Guard() {
      if (ctx) SSL_CTX_free(ctx);
    }
  } guard{ctx};

  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A client that closes without the TLS close notice ends the stream as a plain close
  // does (requests and responses carry their own length); renegotiation is refused. The
  // server's order of suites decides, not the client's.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // TLS 1.2 offers only forward-secret AEAD suites (no CBC, no static RSA key exchange);
  // TLS 1.3 suites are all AEAD and keep the library's defaults.
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) return base::fail("cannot set up TLS: " + openSslReasons());
  SSL_CTX_set_dh_auto(ctx, 1);
  // Writes report each record sent; a write retried after the socket was full may pass
  // the same bytes from another buffer; idle sessions give their buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // The chain sent is the one in the certificate file. Without this, every handshake of
  // a certificate file without intermediates searches the context's store (empty: no
  // trust paths are loaded) for a chain to add, and finds nothing to add.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  // A read from the socket takes whatever has arrived, not only the five bytes of the
  // next record's header and then its body: one read() per record or fewer. Bytes read
  // ahead stay with the session, and the loop waits on the socket only after a read
  // that found nothing, so none of them waits unseen.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
  SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, nullptr);

  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
    return base::fail(
        fmt::format("certificate file {}: no usable PEM certificate in it ({})", certFile, openSslReasons()));
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (lastErrorIs(ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH)) {
      ERR_clear_error();
      return base::fail(fmt::format("key file {} does not match the certificate {}", keyFile, certFile));
    }
    return base::fail(fmt::format(
        "key file {}: no usable PEM private key in it ({}); a key protected by a passphrase is not supported", keyFile,
        openSslReasons()));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return base::fail(fmt::format("key file {} does not match the certificate {}", keyFile, certFile));
  }
  return std::exchange(ctx, nullptr);
}

ssize_t failed(SSL* ssl, int result, TlsWant& want) {
  int error = SSL_get_error(ssl, result);
  switch (error) {
    case SSL_ERROR_WANT_READ:
      want = POLLIN;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_WANT_WRITE:
      want = POLLOUT;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN: return 0;
    case SSL_ERROR_SYSCALL:
      if (errno == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) errno = ECONNRESET;
      break;
    default: errno = ECONNRESET; break;
  }
  ERR_clear_error();
  return -1;
}

// SSL_get_error reads the thread's error queue, so it must hold nothing from before a
// call. Every failure here empties it (failed()), so on the path of each read and write
// there is nothing to clear; anything else on the thread that left an error behind is
// cleared here.
void clearLeftErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// Room for gathering small pieces into one record, and for file bytes on their way.
std::span<char> recordBuffer() {
  thread_local std::array<char, 16 * 1024> buffer;
  return buffer;
}

}  // namespace

void SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

base::Result<std::shared_ptr<TlsContext>> TlsContext::load(std::string certFile, std::string keyFile) {
  auto ctx = makeContext(certFile, keyFile);
  if (!ctx) return std::unexpected(ctx.error());
  std::shared_ptr<TlsContext> tls(new TlsContext(std::move(certFile), std::move(keyFile)));
  tls->ctx_ = *ctx;
  return tls;
}

TlsContext::~TlsContext() {
  if (ctx_) SSL_CTX_free(ctx_);
}

base::Result<void> TlsContext::reload() {
  auto ctx = makeContext(certFile_, keyFile_);
  if (!ctx) return std::unexpected(ctx.error());
  SSL_CTX* old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(ctx_, *ctx);
  }
  SSL_CTX_free(old);  // sessions made from it hold their own reference
  return {};
}

std::optional<std::int64_t> TlsContext::expiresAt() {
  std::lock_guard lock(mu_);
  X509* cert = ctx_ ? SSL_CTX_get0_certificate(ctx_) : nullptr;
  const ASN1_TIME* notAfter = cert ? X509_get0_notAfter(cert) : nullptr;
  std::tm tm{};
  if (!notAfter || ASN1_TIME_to_tm(notAfter, &tm) != 1) return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&tm));
}

void TlsContext::warnIfExpiring() {
  auto expires = expiresAt();
  if (!expires) return;
  std::int64_t now = ::time(nullptr);
  std::int64_t days = (*expires - now) / 86400;
  if (*expires <= now)
    base::logf("Warning: the TLS certificate {} has expired ({} days ago): browsers refuse it; renew it and reload",
               certFile_, (now - *expires) / 86400);
  else if (days < 30)
    base::logf("Warning: the TLS certificate {} expires in {} days; renew it and reload", certFile_, days);
}

SslPtr TlsContext::accept(int fd) {
  ERR_clear_error();
  SslPtr ssl;
  {
    std::lock_guard lock(mu_);
    ssl.reset(SSL_new(ctx_));
  }
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  SSL_set_accept_state(ssl.get());
  return ssl;
}

ssize_t tlsRead(ssl_st* ssl, void* out, std::size_t size, TlsWant& want) {
  clearLeftErrors();
  std::size_t n = 0;
  int r = SSL_read_ex(ssl, out, size, &n);
  if (r == 1) return static_cast<ssize_t>(n);
  return failed(ssl, r, want);
}

ssize_t tlsWrite(ssl_st* ssl, std::span<const iovec> pieces, TlsWant& want) {
  if (pieces.empty()) return 0;
  // Small pieces go out together in one record. A write that must be retried is retried
  // with at least the bytes of the first try, which is what OpenSSL asks.
  const void* data = pieces.front().iov_base;
  std::size_t size = pieces.front().iov_len;
  std::span<char> buffer = recordBuffer();
  if (pieces.size() > 1 && size < buffer.size()) {
    size = 0;
    for (const iovec& piece : pieces) {
      std::size_t n = std::min(piece.iov_len, buffer.size() - size);
      std::memcpy(buffer.data() + size, piece.iov_base, n);
      size += n;
      if (size == buffer.size()) break;
    }
    data = buffer.data();
  }
  clearLeftErrors();
  std::size_t n = 0;
  int r = SSL_write_ex(ssl, data, size, &n);
  if (r == 1) return static_cast<ssize_t>(n);
  ssize_t result = failed(ssl, r, want);
  if (result == 0) {  // the peer closed its side: nothing more can be sent
    errno = EPIPE;
    return -1;
  }
  return result;
}

ssize_t tlsWriteFile(ssl_st* ssl, int file, off_t* pos, std::size_t size, TlsWant& want) {
  std::span<char> buffer = recordBuffer();
  ssize_t got;
  do {
    got = ::pread(file, buffer.data(), std::min(size, buffer.size()), *pos);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    errno = EIO;
    return -1;
  }
  if (got == 0) return 0;
  iovec piece{buffer.data(), static_cast<std::size_t>(got)};
  ssize_t n = tlsWrite(ssl, std::span<const iovec>(&piece, 1), want);
  if (n > 0) *pos += n;
  return n;
}

TlsHandshake tlsHandshake(ssl_st* ssl, TlsWant& want) {
  ERR_clear_error();
  int r = SSL_do_handshake(ssl);
  if (r == 1) return TlsHandshake::done;
  int error = SSL_get_error(ssl, r);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    want = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    return TlsHandshake::wait;
  }
  bool plain = error == SSL_ERROR_SSL && lastErrorIs(ERR_LIB_SSL, SSL_R_HTTP_REQUEST);
  ERR_clear_error();
  return plain ? TlsHandshake::plainHttp : TlsHandshake::failed;
}

void tlsClose(ssl_st* ssl) {
  if (SSL_is_init_finished(ssl) != 1) return;
  ERR_clear_error();
  SSL_shutdown(ssl);
  ERR_clear_error();
}

}  // namespace zarvo::http
