#pragma once
// Content codings of replies: choosing one from a request's Accept-Encoding, and
// compressing a body piece by piece as a handler writes it (gzip through zlib, Brotli
// through libbrotlienc).
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace zarvo::http {

enum class ContentCoding { identity, gzip, br };

// The Content-Encoding value: "gzip", "br"; "identity" (never sent as a header).
std::string_view codingName(ContentCoding coding);

// The suffix of a file's precompressed sibling: ".gz", ".br"; empty for identity.
std::string_view siblingSuffix(ContentCoding coding);

// The codings a reply can be had in besides identity.
struct CodingOffer {
  bool br = true;
  bool gzip = true;
};

// The coding to send a reply in, from the values of the request's Accept-Encoding
// fields (several fields count as one list). Codings and "*" carry a weight "q=" from 0
// to 1 (at most three decimals); weight 0 refuses. The offered coding with the highest
// weight wins, Brotli before gzip when they tie; identity wins when the client weighs it
// (by name or through "*") above every offered coding. Identity is the answer when no
// field was sent, when it is empty, when nothing offered is acceptable (even if identity
// itself was refused: a reply in identity is better than none), and for elements that
// cannot be read, which count as not sent. "x-gzip" is taken for gzip.
ContentCoding negotiateCoding(std::span<const std::string_view> acceptEncoding, CodingOffer offer = {});
ContentCoding negotiateCoding(const Headers& requestHeaders, CodingOffer offer = {});

// Whether a body of this Content-Type gains from compression: text (HTML, CSS, plain,
// CSV, ...), JavaScript, JSON, XML and SVG. Images other than SVG, fonts, archives and
// anything unknown are sent as they are.
bool isCompressibleType(std::string_view contentType);

// Bodies shorter than this are sent as they are: the coding's framing and the extra
// headers would eat most of the gain.
inline constexpr std::size_t kMinCompressSize = 1024;

// Adds "Accept-Encoding" to the Vary field of a reply, keeping what is there and not
// repeating it (nor adding it when Vary is "*").
void addVaryAcceptEncoding(Headers& replyHeaders);

// Levels for replies compressed as they are sent: a fair ratio at little CPU.
inline constexpr int kGzipLevel = 6;      // zlib 1..9
inline constexpr int kBrotliQuality = 5;  // Brotli 0..11

// A compressor of one body. write() may hold input back while the encoder fills its
// window; flush() makes everything written so far decodable; finish() ends the stream.
// Identity passes bytes through unchanged. Out of memory throws std::bad_alloc; calls
// after finish() throw std::logic_error.
class Compressor {
 public:
  // `level` is zlib's level for gzip, Brotli's quality for br; 0 means the default above.
  explicit Compressor(ContentCoding coding, int level = 0);
  ~Compressor();
  Compressor(Compressor&&) noexcept;
  Compressor& operator=(Compressor&&) noexcept;
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  ContentCoding coding() const { return coding_; }
  bool finished() const { return finished_; }

  // Appends to `out` what the encoder gives for `input` (possibly nothing yet).
  void write(std::string_view input, std::string& out);
  // Appends what the encoder holds back, so that a reader decodes all input so far.
  void flush(std::string& out);
  // Appends the rest of the stream and its trailer. Later calls do nothing.
  void finish(std::string& out);

 private:
  struct Engine;
  ContentCoding coding_;
  bool finished_ = false;
  std::unique_ptr<Engine> engine_;
};

// `body` compressed whole.
std::string compress(ContentCoding coding, std::string_view body, int level = 0);

}  // namespace zarvo::http
