// Location metadata taken out of picture files in place: built by hand, the smallest
// files that show each structure (EXIF in a JPEG APP1 segment, a PNG eXIf chunk, a WebP
// EXIF chunk, XMP packets), read back byte by byte.
#include <gtest/gtest.h>

#include <boost/crc.hpp>

#include <cstdint>
#include <string>

#include "images/location.hpp"

namespace zarvo::images {
namespace {

// Appends numbers in the byte order chosen by `little`, so one description of a TIFF block serves
// for both orders.
struct Writer {
  bool little;
  std::string out;
  void u16(std::uint32_t v) {
    if (little)
      out += {char(v & 0xff), char(v >> 8 & 0xff)};
    else
      out += {char(v >> 8 & 0xff), char(v & 0xff)};
  }
  void u32(std::uint32_t v) {
    if (little)
      out += {char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24 & 0xff)};
    else
      out += {char(v >> 24 & 0xff), char(v >> 16 & 0xff), char(v >> 8 & 0xff), char(v & 0xff)};
  }
  // One directory entry takes 2 + 2 + 4 + 4 = 12 bytes; the offsets worked out below rest on this.
  void entry(std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint32_t value) {
    u16(tag);
    u16(type);
    u32(count);
    u32(value);
  }
};

// A TIFF block: IFD0 with Orientation 6, the GPS pointer and Make (out of line); the GPS
// directory with latitude (out of line, 24 bytes) and its reference letter.
std::string tiff(bool little) {
  Writer w{little, {}};
  w.out += little ? "II" : "MM";
  w.u16(42);
  w.u32(8);
  // IFD0 at 8: 3 entries -> 2 + 36 + 4 = 42 bytes, ends at 50.
  w.u16(3);
  // A value shorter than four bytes sits at the start of its field. Big-endian, 6 << 16 gives 00
  // 06 00 00; a plain 6 would give 00 00 00 06 and read as 0.
  w.entry(0x0112, 3, 1, little ? 6 : 6u << 16);
  // This value is the offset of the GPS directory, counted from the start of the TIFF block like
  // every offset here.
  w.entry(0x8825, 4, 1, 50);
  // Twelve bytes do not fit into the four of the field, so it holds the offset of the text
  // instead.
  w.entry(0x010f, 2, 12, 100);
  w.u32(0);
  // GPS IFD at 50: 2 entries -> 2 + 24 + 4 = 30 bytes, ends at 80.
  w.u16(2);
  // The letter and its closing zero fit into the field. Both branches write 4e 00 00 00.
  w.entry(0x0001, 2, 2, little ? 'N' : 'N' << 24);
  // Three fractions of 8 bytes each make the 24 bytes at 120.
  w.entry(0x0002, 5, 3, 120);
  w.u32(0);
  w.out.resize(100, '\0');
  w.out += std::string("PhoneMaker\0\0", 12);  // Make at 100
  w.out.resize(120, '\0');
  // Numerator and denominator in turn: 16/1, 26/1 and 3084/100, that is 16 degrees, 26 minutes and
  // 30.84 seconds. The block ends at 144.
  for (std::uint32_t v : {16u, 1u, 26u, 1u, 3084u, 100u}) w.u32(v);  // latitude at 120
  return w.out;
}

std::string jpegWith(const std::string& app1Payload) {
  std::string out = "\xff\xd8";
  // The length of a segment counts its own two bytes but not the marker. It is written high byte
  // first and has 16 bits, so a payload may have at most 65533 bytes.
  std::size_t length = app1Payload.size() + 2;
  out += {'\xff', '\xe1', char(length >> 8), char(length & 0xff)};
  out += app1Payload;
  out += "\xff\xda\x00\x02pixels\xff\xd9";
  return out;
}

std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16 & 0xff), char(v >> 8 & 0xff), char(v & 0xff)}; }

// The checksum covers the type and the data but not the length, so a change to the data alone
// already makes it wrong.
std::string pngChunk(const std::string& type, const std::string& data) {
  boost::crc_32_type crc;
  crc.process_bytes(type.data(), type.size());
  crc.process_bytes(data.data(), data.size());
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc.checksum());
}

// The extra chunk goes between the header and the pixels; an empty string gives a picture without
// one.
std::string pngWith(const std::string& chunk) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", std::string(13, '\1')) + chunk +
         pngChunk("IDAT", "pixels") + pngChunk("IEND", "");
}

std::string webpWith(const std::string& exif) {
  auto le32 = [](std::uint32_t v) {
    return std::string{char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24)};
  };
  std::string body = "WEBP";
  // The 0x08 in the first flag byte announces the EXIF chunk that follows.
  body += "VP8X" + le32(10) + std::string("\x08\0\0\0\0\0\0\0\0\0", 10);
  body += "VP8 " + le32(6) + "pixels";
  body += "EXIF" + le32(static_cast<std::uint32_t>(exif.size())) + exif;
  // Chunks start at even offsets. The padding byte is not in the chunk's own size, but the RIFF
  // size below does count it.
  if (exif.size() & 1) body += '\0';
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

const std::string kExif("Exif\0\0", 6);

// The TIFF block once cleaned: IFD0 with Orientation and Make only, the GPS bytes zeroed.
void expectCleanTiff(const std::string& t, bool little) {
  // Make moves up into the place of the GPS pointer and the count drops from 3 to 2. The directory
  // now takes 2 + 24 + 4 = 30 bytes, 8 to 38, leaving 38 to 50 as the freed entry. Make still
  // points to 100, since nothing outside the directory moves.
  Writer w{little, {}};
  w.u16(2);
  w.entry(0x0112, 3, 1, little ? 6 : 6u << 16);
  w.entry(0x010f, 2, 12, 100);
  w.u32(0);
  EXPECT_EQ(t.substr(8, w.out.size()), w.out);
  EXPECT_EQ(t.substr(8 + w.out.size(), 12), std::string(12, '\0'));  // the freed entry
  EXPECT_EQ(t.substr(50, 30), std::string(30, '\0'));                // the GPS directory
  EXPECT_EQ(t.substr(120, 24), std::string(24, '\0'));               // the latitude
  EXPECT_EQ(t.substr(100, 10), "PhoneMaker");                        // the rest stays
}

TEST(RemoveLocation, TakesTheGpsDirectoryOutOfJpegExifInEitherByteOrder) {
  for (bool little : {true, false}) {
    std::string file = jpegWith(kExif + tiff(little));
    std::size_t length = file.size();
    auto done = removeLocation(file);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(*done, LocationChange::removed);
    EXPECT_EQ(file.size(), length);
    // Skips the start marker (2), the segment marker and length (4) and the Exif header (6), so
    // the offsets count from the TIFF block again.
    expectCleanTiff(file.substr(4 + 2 + kExif.size()), little);
    EXPECT_TRUE(file.ends_with("\xff\xda\x00\x02pixels\xff\xd9"));
    // Once clean, nothing more to do.
    std::string again = file;
    // A cleaned file must be reported as unchanged, or each further pass would count as a removal.
    EXPECT_EQ(*removeLocation(again), LocationChange::none);
    EXPECT_EQ(again, file);
  }
}

TEST(RemoveLocation, PngExifChunkIsCleanedWithItsChecksum) {
  std::string file = pngWith(pngChunk("eXIf", tiff(false)));
  auto done = removeLocation(file);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, LocationChange::removed);
  std::size_t at = file.find("eXIf");
  ASSERT_NE(at, std::string::npos);
  std::string data = file.substr(at + 4, tiff(false).size());
  expectCleanTiff(data, false);
  // The length field starts 4 bytes before the type. Building the chunk anew from the cleaned data
  // gives the checksum it must carry; the old one would make decoders reject the chunk.
  EXPECT_EQ(file.substr(at - 4, 8 + data.size() + 4), pngChunk("eXIf", data));  // the CRC matches
}

TEST(RemoveLocation, WebpExifChunkIsCleaned) {
  std::string file = webpWith(kExif + tiff(true));
  std::size_t length = file.size();
  ASSERT_EQ(*removeLocation(file), LocationChange::removed);
  EXPECT_EQ(file.size(), length);
  // The tag and the size take 8 bytes, then comes the same Exif header as in a JPEG.
  expectCleanTiff(file.substr(file.find("EXIF") + 8 + kExif.size()), true);
}

TEST(RemoveLocation, XmpNamingAPositionIsEmptiedAndOtherXmpStays) {
  // The 29 bytes include the closing zero, which is part of the header that marks the segment as
  // XMP.
  const std::string header("http://ns.adobe.com/xap/1.0/\0", 29);
  std::string withGps =
      header + "<x:xmpmeta><rdf:Description exif:GPSLatitude=\"16,26.51N\"/></x:xmpmeta>" + std::string(80, ' ');
  std::string file = jpegWith(withGps);
  ASSERT_EQ(*removeLocation(file), LocationChange::removed);
  EXPECT_EQ(file.find("GPSLatitude"), std::string::npos);
  // The packet is replaced by an empty one with its end marker, filling exactly the old length so
  // that nothing behind it moves.
  EXPECT_NE(file.find("<?xpacket end=\"w\"?>"), std::string::npos);
  EXPECT_EQ(file.size(), jpegWith(withGps).size());

  std::string plain = jpegWith(header + "<x:xmpmeta><rdf:Description xmp:Rating=\"5\"/></x:xmpmeta>");
  std::string copy = plain;
  EXPECT_EQ(*removeLocation(copy), LocationChange::none);
  EXPECT_EQ(copy, plain);
}

TEST(RemoveLocation, AnUnreadableExifBlockIsBlankedWhole) {
  std::string broken = kExif + "II*\0" + std::string("\xff\xff\xff\x7f", 4) + "GPS 16.44N 102.83E";
  std::string file = jpegWith(broken);
  ASSERT_EQ(*removeLocation(file), LocationChange::removed);
  // When the structure cannot be followed there is no telling where a position lies, so the whole
  // payload from offset 6, Exif header included, turns to zeros.
  EXPECT_EQ(file.substr(6, broken.size()), std::string(broken.size(), '\0'));
}

TEST(RemoveLocation, FilesWithoutLocationStayAsTheyAre) {
  // Unknown formats and foreign segments are a success with nothing removed. The last file
  // declares a segment of 0xffff bytes that runs past its end, which is no error either.
  for (std::string file : {jpegWith(std::string("Other\0", 6)), std::string("GIF89a-pixels"), std::string("BM-pixels"),
                           pngWith(""), std::string("\xff\xd8\xff\xe0\xff\xff", 6)}) {
    std::string copy = file;
    auto done = removeLocation(copy);
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, LocationChange::none);
    EXPECT_EQ(copy, file);
  }
}

TEST(RemoveLocation, HeifIsLeftAsItIsAndReported) {
  std::string heic(
      "\0\0\0\x18"
      "ftypheic\0\0\0\0mif1heic",
      24);
  EXPECT_TRUE(isHeifFamily(heic));
  EXPECT_FALSE(isHeifFamily(jpegWith("")));
  std::string copy = heic;
  // An error, not `none`: the caller learns that a position may still be in the file. The bytes
  // stay untouched.
  EXPECT_FALSE(removeLocation(copy));
  EXPECT_EQ(copy, heic);
}

}  // namespace
}  // namespace zarvo::images
