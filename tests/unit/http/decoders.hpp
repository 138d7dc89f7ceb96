#pragma once
// The real decoders of the content codings, for tests that read compressed replies back.
#include <brotli/decode.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>

#include "http/compression.hpp"

namespace zarvo::http {

// Inflates a gzip stream (window bits 15 + 16 accept the gzip wrapper only). With
// `complete`, the stream must end exactly with the input; otherwise the decodable
// prefix is returned.
inline std::optional<std::string> gunzip(const std::string& data, bool complete = true) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_SYNC_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
  } while (rc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
  inflateEnd(&zs);
  bool ended = rc == Z_STREAM_END && zs.avail_in == 0;
  bool prefixOk = (rc == Z_OK || rc == Z_BUF_ERROR) && zs.avail_in == 0;
  if (complete ? !ended : !prefixOk) return std::nullopt;
  return out;
}

inline std::optional<std::string> unbrotli(const std::string& data, bool complete = true) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::size_t availIn = data.size();
  const auto* nextIn = reinterpret_cast<const std::uint8_t*>(data.data());
  std::string out;
  BrotliDecoderResult rc;
  do {
    std::uint8_t buffer[4096];
    std::uint8_t* nextOut = buffer;
    std::size_t availOut = sizeof buffer;
    rc = BrotliDecoderDecompressStream(s, &availIn, &nextIn, &availOut, &nextOut, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - availOut);
    // With its input used up the decoder may ask for more while output it has already
    // decoded waits in its window.
  } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT ||
           (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && BrotliDecoderHasMoreOutput(s)));
  BrotliDecoderDestroyInstance(s);
  bool ended = rc == BROTLI_DECODER_RESULT_SUCCESS && availIn == 0;
  bool prefixOk = rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && availIn == 0;
  if (complete ? !ended : !prefixOk) return std::nullopt;
  return out;
}

inline std::optional<std::string> decode(ContentCoding coding, const std::string& data, bool complete = true) {
  switch (coding) {
    case ContentCoding::gzip: return gunzip(data, complete);
    case ContentCoding::br: return unbrotli(data, complete);
    case ContentCoding::identity: break;
  }
  return data;
}

}  // namespace zarvo::http
