// Content-Type sniffing from the first bytes of a body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/response.hpp"

namespace zarvo::http {
namespace {

using namespace std::string_literals;

// The data is a std::string because many signatures hold zero bytes; the name is printed when a
// row fails.
struct SniffCase {
  std::string name;
  std::string data;
  std::string want;
};

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kBinary = "application/octet-stream";

TEST(Sniff, Table) {
  // The box length 0x18 is 24: length, "ftyp", major brand, version and two further brands of four
  // bytes each. Only the last brand, at offset 20, is an mp4 one. The literal is split because "f"
  // is a hex digit and would be read as part of the escape before it.
  std::string mp4 =
      "\x00\x00\x00\x18"
      "ftypisom\x00\x00\x02\x00isommp42"s;
  // Here mp42 stands at offset 8 as the major brand and again in the list of brands, in a box of
  // 0x14 = 20 bytes.
  std::string mp4Major =
      "\x00\x00\x00\x14"
      "ftypmp42\x00\x00\x00\x00mp42"s;
  // The same layout as the first box with avc1 in place of mp42, so the outcome turns on the brand
  // alone.
  std::string notMp4 =
      "\x00\x00\x00\x18"
      "ftypisom\x00\x00\x02\x00isomavc1"s;
  // This and the next string open with the same four bytes. The type name after 42 82 tells them
  // apart, so matching the opening bytes alone would call both webm.
  std::string webm = "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\xf7\x81\x01\x42\x82\x84webm\x42\x87"s;
  std::string matroska = "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x88matroska"s;
  // Eight bytes and 26 fillers put "LP" at offset 34. The explicit length 8 keeps the zero bytes,
  // at which a C string would end.
  std::string eot = std::string("\x8c\x1a\x00\x00\x00\x00\x02\x00", 8) + std::string(26, '\x01') + "LP" + "xx";
  // Again "LP" at offset 34, but after ordinary letters: those two letters must not be enough to
  // make a font of a text.
  std::string textWithLP = std::string(34, 'a') + "LP and more text";

  // Rows with the s suffix keep their zero bytes. A literal is broken in two where the next letter
  // is a hex digit, as in "\x00" followed by "asm", which would otherwise become one escape.
  // Several rows come in pairs that mark a boundary: "<html>" is HTML but "<html" with nothing
  // after it is text; form feed and escape count as text, vertical tab as binary.
  const std::vector<SniffCase> cases = {
      // HTML, after leading whitespace, any case, ended by a blank or ">"
      {"doctype", "<!DOCTYPE HTML><html>", kHtml},
      {"doctype lower", "<!doctype html>\n<html lang=\"th\">", kHtml},
      {"html after whitespace", " \t\r\n\x0c<html>", kHtml},
      {"script", "<script src=x></script>", kHtml},
      {"iframe", "<IFRAME src=x>", kHtml},
      {"comment", "<!-- x -->", kHtml},
      {"b tag", "<b>bold</b>", kHtml},
      {"p with blank", "<p class=x>", kHtml},
      {"br", "<br>", kHtml},
      {"h1", "<h1>หัวข้อ</h1>", kHtml},
      {"tag needs terminator", "<htmlx>", kText},
      {"unknown tag", "<span>x</span>", kText},
      {"bare tag at end", "<html", kText},
      // XML, PDF, PostScript
      {"xml", "  <?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      // byte order marks
      {"utf-16be bom", "\xfe\xff\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xff\xfeh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xef\xbb\xbfhello", kText},
      // images
      {"gif87", "GIF87a\x01\x00", "image/gif"},
      {"gif89", "GIF89a\x01\x00", "image/gif"},
      {"png", "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"s, "image/png"},
      {"jpeg", "\xff\xd8\xff\xe0\x00\x10JFIF"s, "image/jpeg"},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x3e\x00\x00\x00"s, "image/bmp"},
      // audio and video
      {"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"avi",
       "RIFF\x24\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"aiff",
       "FORM\x00\x00\x00\x00"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"mp3 with id3", "ID3\x03\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"mp4 compatible brand", mp4, "video/mp4"},
      {"mp4 major brand", mp4Major, "video/mp4"},
      {"ftyp without mp4 brand", notMp4, kBinary},
      {"webm", webm, "video/webm"},
      {"matroska is not webm", matroska, kBinary},
      // fonts
      {"ttf", "\x00\x01\x00\x00\x00\x0e"s, "font/ttf"},
      {"otf", "OTTO\x00\x0a"s, "font/otf"},
      {"collection", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
      {"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
      {"eot", eot, "application/vnd.ms-fontobject"},
      {"text with LP at 34 stays text", textWithLP, kText},
      // archives
      {"gzip", "\x1f\x8b\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar", "Rar!\x1a\x07\x00"s, "application/x-rar-compressed"},
      {"rar5", "Rar!\x1a\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      // text or binary
      {"empty", "", kText},
      {"plain ascii", "hello, world\n", kText},
      {"thai utf-8", "สวัสดีครับ ราคา 45,900 บาท", kText},
      {"json", "{\"success\":true}", kText},
      {"escape and form feed are text", "a\x1b[0m\x0c", kText},
      {"nul is binary",
       "abc\x00"
       "def"s,
       kBinary},
      {"control byte is binary", "abc\x01", kBinary},
      {"vertical tab is binary", "abc\x0b", kBinary},
  };
  for (const SniffCase& c : cases) EXPECT_EQ(sniffContentType(c.data), c.want) << c.name;
}

TEST(Sniff, OnlyTheFirst512BytesCount) {
  // The zero byte has index 512, just past the window, so only letters are seen.
  std::string late = std::string(512, 'a') + '\x00';
  EXPECT_EQ(sniffContentType(late), kText);
  // One letter fewer moves the zero to index 511, the last byte that counts.
  std::string early = std::string(511, 'a') + '\x00';
  EXPECT_EQ(sniffContentType(early), kBinary);
  // Skipping leading blanks does not extend the window: the tag starts at 600, so only spaces are
  // seen and the answer is text.
  std::string spacedHtml = std::string(600, ' ') + "<html>";
  EXPECT_EQ(sniffContentType(spacedHtml), kText);
}

}  // namespace
}  // namespace zarvo::http
