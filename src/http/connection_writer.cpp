// The response writer of a connection: buffers the start of a body so that the
// framing can be chosen at the end (Content-Length, chunks, or closing), sends files
// with the kernel's copy, and never lets a handler's header add a line of its own.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "http/compression.hpp"
#include "http/connection.hpp"
#include "http/status.hpp"
#include "http/token.hpp"

namespace zarvo::http {

namespace {

// Header lines as sent: fields with an invalid name are dropped, and line breaks or
// NUL in a value become blanks so that no value can add a line of its own.
void appendFields(std::string& out, const Headers& headers) {
  for (const auto& [name, value] : headers.fields()) {
    if (!isToken(name)) {
      base::logf("http: dropped response header with invalid name \"{}\"", name);
      continue;
    }
    out += name;
    out += ": ";
    for (char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    out += "\r\n";
  }
}

std::string statusLine(unsigned version, int status) {
  return fmt::format("HTTP/1.{} {} {}\r\n", version >= 11 ? 1 : 0, status, statusText(status));
}

// True when the Cache-Control fields hold the directive. Directives may carry a value
// ("max-age=0"), so the fields are split at commas rather than read as a token list.
bool hasDirective(const std::vector<std::string_view>& values, std::string_view token) {
  for (std::string_view v : values) {
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      if (equalsIgnoreCase(trimSpace(v.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

// ---- ConnectionWriter ----

bool ConnectionWriter::compresses(const Headers& h, std::optional<std::uint64_t> size) const {
  if (coding_ == ContentCoding::identity || status_ == status::partialContent || h.has("Content-Range") ||
      h.has("Content-Encoding"))
    return false;
  if (size && *size < kMinCompressSize) return false;
  if (hasDirective(h.all("Cache-Control"), "no-transform")) return false;
  return isCompressibleType(h.get("Content-Type"));
}

void ConnectionWriter::writeHeader(int status) {
  if (status_ != 0) return;
  if (!isValidStatus(status)) {
    base::logf("http: invalid status code {} written by a handler; answering 500", status);
    status = status::internalServerError;
  }
  if (isInformational(status) && status != status::switchingProtocols) {
    // Informational: sent at once to HTTP/1.1 clients, the final status is still to come.
    if (version_ >= 11 && !failed_ && !c_.broken()) {
      std::string out = statusLine(version_, status);
      appendFields(out, headers_);
      out += "\r\n";
      if (!c_.send({out})) failed_ = true;
      if (status == status::continue_) c_.markContinueSent();
    }
    return;
  }
  status_ = status;
  fixed_ = headers_;
  if (status == status::switchingProtocols) close_ = true;  // no protocol switch here: the connection ends with it
}

bool ConnectionWriter::write(std::string_view bytes) {
  if (failed_) return false;
  if (status_ == 0) writeHeader(status::ok);
  if (!bodyAllowedForStatus(status_)) return false;
  if (bytes.empty()) return !failed_;
  if (!headSent_) {
    if (buf_.size() + bytes.size() <= kResponseBufferSize) {
      buf_.append(bytes);
      return true;
    }
    commit(false, bytes);
    return !failed_;
  }
  if (head_ || framing_ == Framing::none) return true;
  if (framing_ == Framing::length) return sendLimited(bytes);
  std::string packed;
  if (compressor_) {
    compressor_->write(bytes, packed);
    bytes = packed;
  }
  if (buf_.size() + bytes.size() <= kResponseBufferSize) {
    buf_.append(bytes);
    return true;
  }
  bool ok = sendPiece(buf_, bytes);
  buf_.clear();
  return ok;
}

// A file body under an announced Content-Length goes from the file to the socket in
// the kernel; any other framing takes the copying path of write().
bool ConnectionWriter::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (failed_) return false;
  if (status_ == 0) writeHeader(status::ok);
  if (!bodyAllowedForStatus(status_)) return false;
  if (length == 0) return !failed_;
  if (!headSent_) {
    // The header can only go out first when its length and type are settled and no
    // body bytes wait in the buffer ahead of the file's.
    // A body that fits the buffer is cheaper sent with its header in one write.
    // A body to be compressed goes through write() as well.
    if (!buf_.empty() || length <= kResponseBufferSize || !fixed_.has("Content-Length") ||
        !fixed_.has("Content-Type") || compresses(fixed_, length))
      return bufferFile(fd, offset, length);
    if (head_) return true;  // the header goes out when the handler returns
    commit(false, {}, true);
    if (failed_) return false;
  }
  if (head_ || framing_ == Framing::none) return true;
  if (framing_ != Framing::length) return ResponseWriter::sendFile(fd, offset, length);

  std::uint64_t room = declared_ - sent_;
  bool overrun = length > room;
  std::uint64_t sent = 0;
  auto outcome = c_.sendFileRange(fd, offset, std::min(length, room), sent);
  sent_ += sent;
  bodyBytes_ += sent;
  if (outcome == Connection::FileSend::broken) {
    failed_ = true;
    return false;
  }
  if (outcome == Connection::FileSend::unsupported)
    return ResponseWriter::sendFile(fd, offset + sent, length - sent);  // copied, within the declared length
  if (outcome == Connection::FileSend::fileEnded) return false;         // finish() closes: the body is short
  if (overrun && !overrunLogged_) {
    overrunLogged_ = true;
    base::logf("http: handler wrote more than the declared Content-Length {}; the rest is dropped", declared_);
  }
  return !overrun;
}

// File bytes read into the reply buffer as far as it has room, the rest through write().
// A small file then goes out with the header in one send, read once and copied nowhere.
bool ConnectionWriter::bufferFile(int fd, std::uint64_t offset, std::uint64_t length) {
  while (length > 0 && buf_.size() < kResponseBufferSize) {
    std::size_t start = buf_.size();
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kResponseBufferSize - start));
    buf_.resize(start + want);
    ssize_t n;
    do {
      n = ::pread(fd, buf_.data() + start, want, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    buf_.resize(start + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) return false;  // a read error, or the file shrank
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return length == 0 || ResponseWriter::sendFile(fd, offset, length);
}

// Body bytes in the current framing: one chunk, or raw bytes before a close.
bool ConnectionWriter::sendPiece(std::string_view a, std::string_view b) {
  std::size_t n = a.size() + b.size();
  if (n == 0) return !failed_;
  bool ok;
  if (framing_ == Framing::chunked) {
    std::string size = fmt::format("{:x}\r\n", n);
    ok = c_.send({size, a, b, "\r\n"});
  } else {
    ok = c_.send({a, b});
  }
  if (!ok) failed_ = true;
  if (ok) bodyBytes_ += n;
  return ok;
}

// Body bytes under an announced Content-Length: what goes beyond it is never sent.
bool ConnectionWriter::sendLimited(std::string_view bytes) {
  std::uint64_t room = declared_ - sent_;
  bool overrun = bytes.size() > room;
  if (overrun) bytes = bytes.substr(0, room);
  if (!bytes.empty()) {
    if (!c_.send({bytes})) {
      failed_ = true;
      return false;
    }
    sent_ += bytes.size();
    bodyBytes_ += bytes.size();
  }
  if (overrun && !overrunLogged_) {
    overrunLogged_ = true;
    base::logf("http: handler wrote more than the declared Content-Length {}; the rest is dropped", declared_);
  }
  return !overrun;
}

// The header fields as they go out: a sniffed Content-Type, the server's Date, the
// Vary of a body that could come compressed.
Headers ConnectionWriter::outgoingFields(bool bodyAllowed, std::string_view extra) {
  // The fields are read for the last time here: the header goes out once.
  Headers h = std::move(fixed_);
  if (bodyAllowed && buf_.size() + extra.size() > 0 && !h.has("Content-Type")) {
    std::string sample = buf_.substr(0, 512);
    if (sample.size() < 512) sample.append(extra.substr(0, 512 - sample.size()));
    h.set("Content-Type", sniffContentType(sample));
  }
  h.remove("Transfer-Encoding");  // the framing is the server's to choose
  if (!h.has("Date")) h.set("Date", currentHttpDate());
  // Every reply whose body could come compressed says that it depends on Accept-Encoding.
  if (bodyAllowed && status_ != status::partialContent && !h.has("Content-Range") &&
      isCompressibleType(h.get("Content-Type")))
    addVaryAcceptEncoding(h);
  return h;
}

// Compresses the body when it should be, once the type is known and before the framing
// is chosen: a final body whole into `packed`, a longer one through a compressor from
// now on. `extra` and `total` then describe the compressed bytes.
void ConnectionWriter::compressBody(Headers& h, bool final, std::string_view& extra, std::string& packed,
                                    std::size_t& total) {
  std::optional<std::uint64_t> size;
  if (final && (total > 0 || !head_)) {
    size = total;
  } else if (auto values = h.all("Content-Length"); values.size() == 1) {
    size = parseContentLength(values.front());
  }
  if (!compresses(h, size)) return;
  h.set("Content-Encoding", std::string(codingName(coding_)));
  h.remove("Content-Length");  // it counted the bytes before compression
  // A strong tag names these exact bytes; the compressed ones are only equivalent.
  if (std::string_view tag = h.get("ETag"); !tag.empty() && !tag.starts_with("W/"))
    h.set("ETag", "W/" + std::string(tag));
  if (final) {
    if (total > 0) {  // a HEAD reply whose handler wrote no body keeps none
      std::string whole = std::move(buf_);
      whole.append(extra);
      packed = compress(coding_, whole);
    }
  } else if (!head_) {
    compressor_.emplace(coding_);
    compressor_->write(buf_, packed);
    compressor_->write(extra, packed);
  }
  buf_.clear();
  extra = packed;
  total = packed.size();
}

// Chooses the framing (length, chunks, close or none) and sets the fields that say it.
void ConnectionWriter::chooseFraming(Headers& h, bool bodyAllowed, bool final, std::size_t total) {
  bool hasDeclared = false;
  std::uint64_t declared = 0;
  if (h.has("Content-Length")) {
    auto values = h.all("Content-Length");
    auto parsed = parseContentLength(values.front());
    if (parsed && values.size() == 1) {
      hasDeclared = true;
      declared = *parsed;
    } else {
      base::logf("http: handler set an invalid Content-Length \"{}\"; ignored", values.front());
      h.remove("Content-Length");
    }
  }

  if (!bodyAllowed) {
    if (status_ != status::notModified) h.remove("Content-Length");
    framing_ = Framing::none;
  } else if (hasDeclared) {
    framing_ = Framing::length;
    declared_ = declared;
    // A body that ends short of its announced length leaves the client waiting for the
    // rest: only closing the connection tells it that nothing more comes.
    if (final && !head_ && total < declared_) close_ = true;
  } else if (final) {
    if (!head_ || total > 0) h.set("Content-Length", std::to_string(total));
    framing_ = Framing::length;
    declared_ = total;
  } else if (head_) {
    framing_ = Framing::none;
  } else if (version_ >= 11) {
    h.set("Transfer-Encoding", "chunked");
    framing_ = Framing::chunked;
  } else {
    framing_ = Framing::close;
    close_ = true;
  }

  if (hasToken(h.all("Connection"), "close")) close_ = true;
  if (close_) {
    h.set("Connection", "close");
  } else if (version_ < 11) {
    h.set("Connection", "keep-alive");
  }
}

// Sends the header with the buffered body and `extra`, in the chosen framing.
bool ConnectionWriter::sendHead(const std::string& head, std::string_view extra, std::size_t total, bool fileFollows) {
  if (head_ || framing_ == Framing::none) return c_.send({head});
  if (fileFollows) return c_.send({head}, true);
  if (framing_ == Framing::length) {
    std::string_view a = buf_;
    std::string_view b = extra;
    std::uint64_t room = declared_;
    if (a.size() > room) a = a.substr(0, room);
    room -= a.size();
    if (b.size() > room) b = b.substr(0, room);
    bool ok = c_.send({head, a, b});
    if (ok) sent_ = bodyBytes_ = a.size() + b.size();
    if (total > declared_ && !overrunLogged_) {
      overrunLogged_ = true;
      base::logf("http: handler wrote more than the declared Content-Length {}; the rest is dropped", declared_);
    }
    return ok;
  }
  if (framing_ == Framing::chunked) {
    if (total == 0) return c_.send({head});
    std::string size = fmt::format("{:x}\r\n", total);
    bodyBytes_ = total;
    return c_.send({head, size, buf_, extra, "\r\n"});
  }
  bodyBytes_ = buf_.size() + extra.size();
  return c_.send({head, buf_, extra});
}

void ConnectionWriter::commit(bool final, std::string_view extra, bool fileFollows) {
  bool bodyAllowed = bodyAllowedForStatus(status_);
  std::size_t total = buf_.size() + extra.size();
  Headers h = outgoingFields(bodyAllowed, extra);
  std::string packed;
  if (bodyAllowed) compressBody(h, final, extra, packed, total);
  chooseFraming(h, bodyAllowed, final, total);

  std::string head = statusLine(version_, status_);
  appendFields(head, h);
  head += "\r\n";
  headSent_ = true;
  bool ok = sendHead(head, extra, total, fileFollows);
  buf_.clear();
  if (!ok) failed_ = true;
}

bool ConnectionWriter::finish() {
  if (!failed_) {
    if (!headSent_) {
      if (status_ == 0) writeHeader(status::ok);
      commit(true, {});
    } else {
      if (compressor_) compressor_->finish(buf_);
      switch (framing_) {
        case Framing::chunked:
          if (!buf_.empty()) sendPiece(buf_, {});
          if (!failed_ && !c_.send({"0\r\n\r\n"})) failed_ = true;
          break;
        case Framing::close: sendPiece(buf_, {}); break;
        case Framing::length:
          if (!head_ && sent_ < declared_) close_ = true;
          break;
        case Framing::none: break;
      }
      buf_.clear();
    }
  }
  return !failed_ && !close_;
}

}  // namespace zarvo::http
