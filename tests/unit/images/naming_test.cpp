// Names, widths and the info file of the sized picture copies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "images/images.hpp"

namespace zarvo::images {
namespace {

// The steps below the original's width are kept and the list ends with that width itself, capped
// at 2400. For 800 this gives 320, 640, 800; for 640 the last step and the original coincide and
// appear once; 2401 ends at 2400. Zero or less gives an empty list.
TEST(CopyWidths, NeverWiderThanTheOriginal) {
  struct Case {
    int original;
    std::vector<int> widths;
  } cases[] = {
      {4000, {320, 640, 1200, 2400}},
      {2401, {320, 640, 1200, 2400}},
      {2400, {320, 640, 1200, 2400}},
      {2399, {320, 640, 1200, 2399}},
      {1201, {320, 640, 1200, 1201}},
      {1200, {320, 640, 1200}},
      {1199, {320, 640, 1199}},
      {800, {320, 640, 800}},
      {640, {320, 640}},
      {500, {320, 500}},
      {320, {320}},
      {100, {100}},
      {1, {1}},
      {0, {}},
      {-5, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(copyWidths(c.original), c.widths) << c.original;
}

// The path is read from the right: format, then width, and what is left between "sized/" and them
// is the stored name. Dots, spaces and non-ASCII letters in the name therefore do no harm.
TEST(ParseSizedPath, TakesFolderNameWidthAndFormat) {
  auto a = parseSizedPath("promotions/sized/1734000000000000000_0_photo.jpg.640.webp");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->folder, "promotions");
  EXPECT_EQ(a->storedName, "1734000000000000000_0_photo.jpg");
  EXPECT_EQ(a->width, 640);
  EXPECT_EQ(a->format, "webp");

  auto b = parseSizedPath("news/sized/news_1_0_ภาพ ข่าว.png.1200.jpg");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->storedName, "news_1_0_ภาพ ข่าว.png");
  EXPECT_EQ(b->width, 1200);
  EXPECT_EQ(b->format, "jpg");

  // A name that itself looks like a copy's name still parses from the right.
  auto c = parseSizedPath("news/sized/x.320.webp.640.jpg");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->storedName, "x.320.webp");
  EXPECT_EQ(c->width, 640);
}

// Each row breaks the pattern in its own way. Taken together they require one plain folder, then
// "sized", then one plain name with a width and a known format. A width has one spelling: with
// 0640 accepted, the same copy would have two paths.
TEST(ParseSizedPath, RefusesEverythingElse) {
  for (const char* p : {
           "promotions/1_0_a.jpg",               // an original
           "promotions/sized/",                  // the folder
           "promotions/sized/a.jpg",             // no width
           "promotions/sized/a.640.png",         // a format the copies do not have
           "promotions/sized/a.0640.webp",       // a width with a leading zero
           "promotions/sized/a.-1.webp",         // not a width
           "promotions/sized/a.x.webp",          // not a width
           "promotions/sized/a.999999.webp",     // beyond any picture
           "promotions/sized/.640.webp",         // no name
           "promotions/sized/.hidden.640.webp",  // a temporary file
           "promotions/sized/../x.640.webp",     // leaves the folder
           "promotions/sized/sub/a.640.webp",    // a deeper path
           "promotions/sized/sized.640.webp",    // the copies' folder is no picture
           "../sized/a.640.webp",                // leaves images/
           "./sized/a.640.webp",                 //
           ".hidden/sized/a.640.webp",           //
           "sized/a.640.webp",                   // no folder
           "promotions/other/a.640.webp",        // not the copies' folder
           "promotions\\x/sized/a.640.webp",     // a backslash in the folder
           "promotions/sized/a\\b.640.webp",     // a backslash in the name
       }) {
    EXPECT_FALSE(parseSizedPath(p)) << p;
  }
  // The length is given because a C string would end at the zero byte; the path would then be
  // refused for its missing width and the zero would go untested.
  EXPECT_FALSE(parseSizedPath(std::string_view("promotions/sized/a\0b.640.webp", 29)));
}

TEST(Paths, CopiesAndInfoBesideTheOriginal) {
  EXPECT_EQ(originalPath("news", "news_1_0_a.jpg"), "images/news/news_1_0_a.jpg");
  EXPECT_EQ(copyPath("news", "news_1_0_a.jpg", 320, "webp"), "images/news/sized/news_1_0_a.jpg.320.webp");
  EXPECT_EQ(infoPath("news", "news_1_0_a.jpg"), "images/news/sized/news_1_0_a.jpg.info");
  // Every path parses back to what made it.
  auto back = parseSizedPath(copyPath("news", "news_1_0_a.jpg", 320, "webp").substr(7));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->storedName, "news_1_0_a.jpg");
}

// A slash in the name becomes %2F, so it cannot start a new path segment, and "?" and "#" cannot
// end the path early. The folder, width and format are joined on as they are.
TEST(SizedUrl, EncodesTheNameAsOneSegment) {
  EXPECT_EQ(sizedUrl("promotions", "1_0_a b#c?.jpg", 640, "webp"),
            "/images/promotions/sized/1_0_a%20b%23c%3F.jpg.640.webp");
  EXPECT_EQ(sizedUrl("news", "news_1_0_x/y.jpg", 320, "jpg"), "/images/news/sized/news_1_0_x%2Fy.jpg.320.jpg");
}

TEST(Info, RoundTripsAndRefusesDamage) {
  // Width, height, then the copies' widths in rising order.
  Picture p{3000, 4000, {320, 640, 1200}};
  std::string text = infoText(p);
  EXPECT_EQ(text, "size 3000 4000\nwidths 320 640 1200\n");
  auto back = parseInfo(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 3000);
  EXPECT_EQ(back->height, 4000);
  EXPECT_EQ(back->widths, p.widths);
  // Both lines must be complete under their right labels, with a size above zero and at least one
  // width. Widths must rise and stay within the original: in "size 300 400" with "widths 320" the
  // copy would be wider than its source.
  for (const char* bad : {"", "size 3000\nwidths 320\n", "size 3000 4000\n", "size 3000 4000\nwidths\n",
                          "size 3000 4000\nwidths 640 320\n", "size 300 400\nwidths 320\n", "size 0 4000\nwidths 320\n",
                          "size 3000 4000\nwidths 320 x\n", "width 3000 4000\nwidths 320\n",
                          "size 3000 4000\nwidths 320 6", "size 3000 4000\nwidth 320\n"}) {
    // "widths 320 6" is cut mid-write: 6 after 320 is out of order.
    EXPECT_FALSE(parseInfo(bad)) << bad;
  }
}

TEST(Describe, ReadsTheInfoFileOnly) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("zarvo-images-" + std::to_string(::getpid()));
  fs::create_directories(dir / "images" / "promotions" / "sized");
  auto previous = fs::current_path();
  // The image paths are relative, so the test moves the whole process into its directory and has
  // to go back before deleting it.
  fs::current_path(dir);
  EXPECT_FALSE(describe("promotions", "1_0_a.jpg"));
  // No picture is ever written here, only the info file, so a result proves that the picture
  // itself is not opened. The temporary stream closes at the semicolon, before the file is read.
  std::ofstream(infoPath("promotions", "1_0_a.jpg")) << "size 800 600\nwidths 320 640 800\n";
  auto p = describe("promotions", "1_0_a.jpg");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 800);
  EXPECT_EQ(p->height, 600);
  EXPECT_EQ(p->widths, (std::vector<int>{320, 640, 800}));
  // An info file cut short counts as none at all; no half-read size comes back.
  std::ofstream(infoPath("promotions", "1_0_b.jpg")) << "size 800 600\nwid";  // damaged
  EXPECT_FALSE(describe("promotions", "1_0_b.jpg"));
  // The info file written above does exist, but a name or folder that climbs out of its place is
  // refused.
  EXPECT_FALSE(describe("promotions", "../sized/1_0_a.jpg"));
  EXPECT_FALSE(describe("..", "1_0_a.jpg"));
  fs::current_path(previous);
  fs::remove_all(dir);
}

TEST(LooksLikePicture, ByTheFirstBytes) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes of the sizes. For files with "ftyp" the brand decides: avif
  // and heic are pictures, mp42 in the next list is a video.
  for (std::string_view yes : {"\xff\xd8\xff\xe0"sv, "\x89PNG\r\n\x1a\n"sv, "GIF89a"sv, "RIFF\x10\0\0\0WEBPVP8 "sv,
                               "\0\0\0\x1c"
                               "ftypavif"sv,
                               "\0\0\0\x18"
                               "ftypheic"sv})
    EXPECT_TRUE(looksLikePicture(yes)) << yes;
  // Too short is also no: "\x89PNG" alone lacks the rest of its signature, and RIFF needs WEBP
  // after the size, not WAVE.
  for (std::string_view no :
       {""sv, "x"sv, "\xff\xd8"sv, "%PDF-1.7"sv, "<svg xmlns"sv, "<html>"sv, "RIFF\x10\0\0\0WAVE"sv, "\x89PNG"sv,
        "\0\0\0\x18"
        "ftypmp42"sv,
        "PK\x03\x04"sv})
    EXPECT_FALSE(looksLikePicture(no)) << no;
}

// The header of a BMP file: file header (size, pixel offset) and an info header of
// `infoSize` bytes with the given dimensions, planes, bit depth and compression.
std::string bmpHeader(std::uint32_t fileSize, std::uint32_t offset, std::uint32_t infoSize, std::int32_t width,
                      std::int32_t height, std::uint16_t planes, std::uint16_t bits, std::uint32_t compression = 0) {
  // Only headers are built. `fileSize` is what the header claims, and no pixels or palette follow,
  // so the check has to work from the first bytes of a file.
  std::string b = "BM";
  auto put16 = [&](std::uint32_t v) { b += static_cast<char>(v & 0xFF), b += static_cast<char>((v >> 8) & 0xFF); };
  // The low half goes first, which together with put16 gives little-endian order.
  auto put32 = [&](std::uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
  put32(fileSize);
  put32(0);
  put32(offset);
  put32(infoSize);
  // The 12-byte header stores its dimensions in 16 bits and has no compression field; the larger
  // ones use 32 bits.
  if (infoSize == 12) {
    put16(static_cast<std::uint32_t>(width)), put16(static_cast<std::uint32_t>(height)), put16(planes), put16(bits);
  } else {
    // A negative height keeps its bit pattern through the cast: -2 is stored as fe ff ff ff.
    put32(static_cast<std::uint32_t>(width)), put32(static_cast<std::uint32_t>(height)), put16(planes), put16(bits);
    put32(compression);
    // The file header has 14 bytes. With a 40-byte info header the fields written so far end at 34
    // and zeros fill up to 54.
    b.resize(14 + infoSize, '\0');
  }
  return b;
}

TEST(LooksLikePicture, ABmpByItsWholeHeader) {
  // Pixels may start at 14 plus the info size at the earliest, which is 54 for 40 bytes and 26 for
  // 12. A palette of 256 colours adds 1024 bytes, giving 138 + 1024, and three bit masks add 12,
  // giving 66. The refused rows mostly take the first valid header and spoil a single field, so
  // each pins one check.
  struct Case {
    const char* what;
    std::string bytes;
    bool picture;
  } cases[] = {
      {"24-bit, 40-byte info", bmpHeader(54 + 12, 54, 40, 2, 2, 1, 24), true},
      {"bottom-up height negative", bmpHeader(54 + 16, 54, 40, 2, -2, 1, 32), true},
      {"8-bit with palette, 124-byte info", bmpHeader(138 + 1024 + 4, 138 + 1024, 124, 2, 2, 1, 8), true},
      {"core header", bmpHeader(26 + 12, 26, 12, 2, 2, 1, 24), true},
      {"bit fields", bmpHeader(66 + 8, 66, 40, 2, 1, 1, 32, 3), true},
      {"text beginning with BM", "BMW brochure <html><body>สวัสดี</body></html>", false},
      {"BM and little else", "BM6\0", false},
      {"unknown info size", bmpHeader(54 + 12, 54, 41, 2, 2, 1, 24), false},
      {"pixels before the headers end", bmpHeader(54 + 12, 20, 40, 2, 2, 1, 24), false},
      {"file no larger than its headers", bmpHeader(54, 54, 40, 2, 2, 1, 24), false},
      {"no width", bmpHeader(54 + 12, 54, 40, 0, 2, 1, 24), false},
      {"no height", bmpHeader(54 + 12, 54, 40, 2, 0, 1, 24), false},
      {"two planes", bmpHeader(54 + 12, 54, 40, 2, 2, 2, 24), false},
      {"7 bits a pixel", bmpHeader(54 + 12, 54, 40, 2, 2, 1, 7), false},
      {"JPEG inside", bmpHeader(54 + 12, 54, 40, 2, 2, 1, 0, 4), false},
  };
  for (const Case& c : cases) EXPECT_EQ(looksLikePicture(c.bytes), c.picture) << c.what;
}

}  // namespace
}  // namespace zarvo::images

namespace zarvo::images {
namespace {

// Lowest byte first: 1000 becomes e8 03 00 00.
std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// The size field holds the length without padding: "pixels!" is recorded as 7 and takes 8 bytes.
std::string chunk(std::string_view tag, std::string_view data) {
  std::string out = std::string(tag) + le32(static_cast<std::uint32_t>(data.size())) + std::string(data);
  if (data.size() % 2) out += '\0';
  return out;
}

// The RIFF size counts the "WEBP" tag and the chunks but not the first 8 bytes, hence the 4.
std::string riff(std::string_view chunks) {
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WEBP" + std::string(chunks);
}

TEST(WebpWithoutMetadata, DropsExifXmpAndIccChunksAndTheirFlags) {
  // The flag byte 0x2c is 0x20 for ICC, 0x08 for EXIF and 0x04 for XMP. Width and height are
  // stored less one, so 0x0f means 16.
  std::string vp8x(
      "\x2c\0\0\0"
      "\x0f\0\0"
      "\x0f\0\0",
      10);                                       // ICC, EXIF and XMP flags; 16x16
  std::string image = chunk("VP8 ", "pixels!");  // odd size: padded
  std::string webp = riff(chunk("VP8X", vp8x) + chunk("ICCP", "profile") + image + chunk("EXIF", "GPS 13.75N") +
                          chunk("XMP ", "<x:xmpmeta/>"));
  auto bare = webpWithoutMetadata(webp);
  ASSERT_TRUE(bare);
  std::string expectedVp8x = vp8x;
  // The flags must go together with their chunks, or the header would announce data that is no
  // longer there. The dimensions stay.
  expectedVp8x[0] = '\0';
  // Comparing with a freshly built file also checks that the RIFF size has shrunk and that the
  // padding after the odd-sized image is kept.
  EXPECT_EQ(*bare, riff(chunk("VP8X", expectedVp8x) + image));
  EXPECT_EQ(bare->find("GPS"), std::string::npos);
  // A simple file without metadata stays as it is.
  std::string simple = riff(chunk("VP8 ", "abcd"));
  EXPECT_EQ(webpWithoutMetadata(simple), simple);
}

TEST(WebpWithoutMetadata, RefusesWhatIsNotAWellFormedFile) {
  std::string good = riff(chunk("VP8 ", "abcd"));
  // In turn: nothing, a bare tag, a file one byte shorter than its RIFF size says, a wrong outer
  // tag, a wrong inner type, and a chunk that claims 1000 bytes where 2 follow.
  for (std::string bad : {std::string(), std::string("RIFF"), good.substr(0, good.size() - 1), "RIFX" + good.substr(4),
                          good.substr(0, 8) + "WAVE" + good.substr(12), riff("VP8 " + le32(1000) + "ab")}) {
    EXPECT_FALSE(webpWithoutMetadata(bad)) << bad.size();
  }
}

}  // namespace
}  // namespace zarvo::images
