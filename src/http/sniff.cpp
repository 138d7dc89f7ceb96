// Content sniffing: the MIME sniffing rules of the WHATWG standard that a browser applies.
#include "http/sniff.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "base/text.hpp"

namespace zarvo::http {

namespace {

constexpr std::size_t kSniffLength = 512;

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

bool isTagTerminator(unsigned char c) { return c == ' ' || c == '>'; }

// An HTML signature: skip leading whitespace, match the text case-insensitively,
// then a tag-terminating byte.
bool matchesHtml(std::string_view data, std::string_view sig) {
  std::size_t i = 0;
  while (i < data.size() && isWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  // One byte more than the signature is needed, so data that ends right after "<HTML" does not
  // match.
  if (data.size() < sig.size() + 1) return false;
  if (!base::startsWithIgnoreCase(data, sig)) return false;
  // The terminator keeps a short signature from matching a longer tag: "<BODY>" fails "<B" because
  // 'O' follows, and matches "<BODY" because '>' follows.
  return isTagTerminator(static_cast<unsigned char>(data[sig.size()]));
}

// A byte pattern with a mask; with skipWhitespace, leading whitespace is ignored first.
bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask,
                   bool skipWhitespace = false) {
  if (skipWhitespace) {
    std::size_t i = 0;
    while (i < data.size() && isWhitespace(static_cast<unsigned char>(data[i]))) ++i;
    data.remove_prefix(i);
  }
  if (data.size() < pattern.size()) return false;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    auto m = static_cast<unsigned char>(mask[k]);
    // A mask byte of 0xff asks for the exact byte. A mask byte of 0x00 turns whatever is there
    // into 0, so the pattern must hold 0 at that place. The mask must be at least as long as the
    // pattern.
    if ((static_cast<unsigned char>(data[k]) & m) != static_cast<unsigned char>(pattern[k])) return false;
  }
  return true;
}

// The caller makes sure that four bytes exist at `at`. Going through unsigned char matters where
// char is signed: a byte of 0x80 or more would otherwise spread its sign over the higher bytes.
std::uint32_t bigEndian32(std::string_view d, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(d[at])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(d[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(d[at + 2])) << 8) |
         std::uint32_t(static_cast<unsigned char>(d[at + 3]));
}

// An ISO base media file whose brands include "mp4".
bool isMp4(std::string_view d) {
  if (d.size() < 12) return false;
  std::uint32_t boxSize = bigEndian32(d, 0);
  // The whole box must lie within the bytes at hand, which also keeps the brand loop below in
  // range.
  if (boxSize < 12 || d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;              // major brand
  // Bytes 12 to 15 hold the minor version, so the list starts at 16. With a box size of 24 the
  // loop looks at 16 and 20, then stops.
  for (std::size_t at = 16; at + 3 <= boxSize; at += 4)  // compatible brands
    if (d.substr(at, 3) == "mp4") return true;
  return false;
}

// An EBML document whose DocType element says "webm".
bool isWebm(std::string_view d) {
  if (!d.starts_with("\x1a\x45\xdf\xa3")) return false;
  // Looks for the two-byte element id 0x42 0x82 near the start only. The first one found decides
  // the answer, whatever follows it.
  for (std::size_t i = 4; i + 1 < d.size() && i < 38; ++i) {
    if (static_cast<unsigned char>(d[i]) != 0x42 || static_cast<unsigned char>(d[i + 1]) != 0x82) continue;
    std::size_t at = i + 2;
    if (at >= d.size()) return false;
    // The element size is a variable-length integer: its first byte tells its length.
    auto first = static_cast<unsigned char>(d[at]);
    std::size_t length = 1;
    // The position of the highest set bit gives the length: 0x84 has the top bit set, so 1 byte;
    // 0x10 is reached after three shifts, so 4 bytes. A first byte of 0 stops at 8.
    for (unsigned char mask = 0x80; length < 8 && !(first & mask); mask >>= 1) ++length;
    at += length;
    return at + 4 <= d.size() && d.substr(at, 4) == "webm";
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1b) are left out as they occur in text.
// Bytes from 0x80 up are not binary either, so UTF-8 text passes.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

// Tests run from specific signatures down to the scan for binary bytes, and the first match wins.
// An empty body matches nothing and ends as plain text.
std::string sniffContentType(std::string_view firstBytes) {
  std::string_view d = firstBytes.substr(0, kSniffLength);

  static constexpr std::array<std::string_view, 17> kHtml = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view sig : kHtml)
    if (matchesHtml(d, sig)) return "text/html; charset=utf-8";

  using namespace std::string_view_literals;
  if (matchesMasked(d, "<?xml"sv, "\xff\xff\xff\xff\xff"sv, true)) return "text/xml; charset=utf-8";
  if (d.starts_with("%PDF-")) return "application/pdf";
  if (d.starts_with("%!PS-Adobe-")) return "application/postscript";

  // Byte order marks.
  if (d.starts_with("\xfe\xff")) return "text/plain; charset=utf-16be";
  // The byte order marks must be tested before the binary scan at the end: in UTF-16 the letter
  // "A" is 0x41 and 0x00, and that zero byte would make the text an octet stream.
  if (d.starts_with("\xff\xfe")) return "text/plain; charset=utf-16le";
  if (d.starts_with("\xef\xbb\xbf")) return "text/plain; charset=utf-8";

  // Images.
  if (d.starts_with("\x00\x00\x01\x00"sv) || d.starts_with("\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (d.starts_with("BM")) return "image/bmp";
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return "image/gif";
  // Bytes 4 to 7 are the RIFF size, which differs from file to file and is masked out. WebP, AVI
  // and WAVE share the first four bytes and are told apart from offset 8 on.
  if (matchesMasked(d, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff"sv))
    return "image/webp";
  if (d.starts_with("\x89PNG\x0d\x0a\x1a\x0a")) return "image/png";
  if (d.starts_with("\xff\xd8\xff")) return "image/jpeg";

  // Audio and video.
  if (matchesMasked(d,
                    "FORM\x00\x00\x00\x00"
                    "AIFF"sv,
                    "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv))
    return "audio/aiff";
  if (d.starts_with("ID3")) return "audio/mpeg";
  if (d.starts_with("OggS\x00"sv)) return "application/ogg";
  if (d.starts_with("MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (matchesMasked(d,
                    "RIFF\x00\x00\x00\x00"
                    "AVI "sv,
                    "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv))
    return "video/avi";
  if (matchesMasked(d, "RIFF\x00\x00\x00\x00WAVE"sv, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv))
    return "audio/wave";
  if (isMp4(d)) return "video/mp4";
  if (isWebm(d)) return "video/webm";

  // Fonts.
  // Embedded OpenType: "LP" at offset 34 after a binary header of sizes and flags
  // (the binary bytes keep a text that happens to hold "LP" there from matching).
  if (d.size() >= 36 && d.substr(34, 2) == "LP" &&
      std::any_of(d.begin(), d.begin() + 34, [](char c) { return isBinaryByte(static_cast<unsigned char>(c)); }))
    return "application/vnd.ms-fontobject";
  // The sv suffix keeps the zero bytes. As a plain C string this literal would end at its first
  // byte, and an empty prefix matches any data.
  if (d.starts_with("\x00\x01\x00\x00"sv)) return "font/ttf";
  if (d.starts_with("OTTO")) return "font/otf";
  if (d.starts_with("ttcf")) return "font/collection";
  if (d.starts_with("wOFF")) return "font/woff";
  if (d.starts_with("wOF2")) return "font/woff2";

  // Archives.
  if (d.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  if (d.starts_with("PK\x03\x04")) return "application/zip";
  if (d.starts_with("Rar!\x1a\x07\x00"sv) || d.starts_with("Rar!\x1a\x07\x01\x00"sv))
    return "application/x-rar-compressed";
  // The literal is split because a hex escape takes every hex digit that follows: "\x00asm" in one
  // piece would begin with the single byte 0x0a.
  if (d.starts_with("\x00"
                    "asm"sv))
    return "application/wasm";

  // One binary byte is enough, but just the first kSniffLength bytes count; a zero byte at offset
  // 600 goes unseen.
  for (char c : d)
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace zarvo::http
