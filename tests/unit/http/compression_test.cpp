// Reply compression: Accept-Encoding negotiation, the content types worth compressing,
// Vary, and the streaming compressors read back through zlib's and Brotli's decoders.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/compression.hpp"
#include "http/decoders.hpp"

namespace zarvo::http {
namespace {

// ---- bodies ---------------------------------------------------------------------------

std::string thaiPage(std::size_t bytes) {
  // The size is tested before each card is added, so the page ends somewhat longer than `bytes`,
  // by up to one card and the closing tags. The running number keeps the cards from being
  // identical.
  std::string out = "<!DOCTYPE html><html lang=\"th\"><body>";
  for (int i = 0; out.size() < bytes; ++i)
    out += "<div class=\"card\"><h3>โปรโมชั่นรถจักรยานยนต์ รุ่นที่ " + std::to_string(i) +
           "</h3><p>ราคา 45,900 บาท ผ่อนสบาย ดาวน์ต่ำ</p></div>\n";
  return out + "</body></html>";
}

// The fixed seed gives the same bytes on every run, so a failing round trip can be repeated.
std::string randomBytes(std::size_t n) {
  std::mt19937 gen(12345);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// ---- round trips ----------------------------------------------------------------------

struct Body {
  std::string name;
  std::string bytes;
};

// Built on first use, since test names are made from it while the tests are being registered. The
// parameters refer to bodies by index, so the order and number of entries must agree with the
// range given to the suite.
const std::vector<Body>& bodies() {
  static const std::vector<Body> all = {
      {"empty", ""},
      {"one_byte", "a"},
      {"thai_page_120k", thaiPage(120 * 1024)},
      {"random_300k", randomBytes(300 * 1024)},  // incompressible: the encoders store it
  };
  return all;
}

// The body is fed in pieces of `piece` bytes (0: whole), through the real decoder back.
using RoundTripParam = std::tuple<ContentCoding, std::size_t, std::size_t>;
class RoundTrip : public testing::TestWithParam<RoundTripParam> {};

// Compresses one body in the given piece size and decodes the collected output. Everything is
// appended to one string, as the coded stream is only complete once finish has added its end.
TEST_P(RoundTrip, DecodesToTheInput) {
  auto [coding, bodyIndex, piece] = GetParam();
  const std::string& body = bodies()[bodyIndex].bytes;
  Compressor c(coding);
  std::string out;
  if (piece == 0) {
    c.write(body, out);
  } else {
    // The last substr is cut at the end of the body: 307200 random bytes in pieces of 7919 make 39
    // writes, the last of 6278 bytes. An empty body gets no write here at all, so finish alone has
    // to produce a decodable stream.
    for (std::size_t at = 0; at < body.size(); at += piece) c.write(std::string_view(body).substr(at, piece), out);
  }
  c.finish(out);
  EXPECT_TRUE(c.finished());
  auto back = decode(coding, out);
  ASSERT_TRUE(back.has_value()) << "the decoder refused the stream";
  EXPECT_EQ(back->size(), body.size());
  // Compared as a bool so that a mismatch does not print hundreds of kilobytes; the size check
  // above gives the first hint.
  EXPECT_TRUE(*back == body);
  if (coding == ContentCoding::identity) {
    EXPECT_TRUE(out == body);
  }
}

// Test names must be unique and made of letters, digits and underscores, which is why the body
// names use underscores. An example is gzip_thai_page_120k_piece7919.
std::string roundTripName(const testing::TestParamInfo<RoundTripParam>& info) {
  auto [coding, bodyIndex, piece] = info.param;
  return std::string(codingName(coding)) + "_" + bodies()[bodyIndex].name + "_piece" + std::to_string(piece);
}

// Three codings, four bodies and three piece sizes make 36 tests. Range leaves out its upper end,
// so 0 to 4 yields indexes 0 to 3; a fifth body is not tested until that bound is raised.
INSTANTIATE_TEST_SUITE_P(Codings, RoundTrip,
                         testing::Combine(testing::Values(ContentCoding::identity, ContentCoding::gzip,
                                                          ContentCoding::br),
                                          testing::Range<std::size_t>(0, 4), testing::Values<std::size_t>(0, 1, 7919)),
                         roundTripName);

// A body longer than Brotli's default window (4 MiB) and than zlib's 32 KiB window, in
// pieces the size the server writes.
TEST(Compressor, LongBodyInServerSizedPieces) {
  const std::string page = thaiPage(5 * 1024 * 1024);
  for (ContentCoding coding : {ContentCoding::gzip, ContentCoding::br}) {
    SCOPED_TRACE(std::string(codingName(coding)));
    Compressor c(coding);
    std::string out;
    for (std::size_t at = 0; at < page.size(); at += 65536) {
      c.write(std::string_view(page).substr(at, 65536), out);
      // `at` moves in steps of 64 KiB, so this flushes after the first piece and then after every
      // sixteenth. The page is slightly over 5 MiB, which gives six flushes, at 0 to 5 MiB, mixed
      // in with the plain writes.
      if (at % (1024 * 1024) == 0) c.flush(out);
    }
    c.finish(out);
    auto back = decode(coding, out);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == page);
  }
}

TEST(Compressor, FlushMakesEverySoFarDecodable) {
  const std::string page = thaiPage(64 * 1024);
  for (ContentCoding coding : {ContentCoding::gzip, ContentCoding::br}) {
    SCOPED_TRACE(std::string(codingName(coding)));
    Compressor c(coding);
    std::string out;
    std::string_view first = std::string_view(page).substr(0, 40000);
    c.write(first, out);
    c.flush(out);
    // The stream has no end marker yet, so the decoder is told to accept a prefix. Without the
    // flush the encoder could still hold back part of the 40000 bytes and the prefix would come
    // out short.
    auto prefix = decode(coding, out, /*complete=*/false);
    ASSERT_TRUE(prefix.has_value());
    EXPECT_TRUE(*prefix == first) << "decoded " << prefix->size() << " of " << first.size() << " bytes";
    // A second flush with nothing new keeps the stream valid.
    c.flush(out);
    c.write(std::string_view(page).substr(40000), out);
    // The rest goes into the same stream and `out` is decoded again from its start, which fails if
    // a flush had ended the stream.
    c.finish(out);
    auto whole = decode(coding, out);
    ASSERT_TRUE(whole.has_value());
    EXPECT_TRUE(*whole == page);
  }
}

TEST(Compressor, ShrinksTextAndHonoursTheLevel) {
  const std::string page = thaiPage(200 * 1024);
  struct Case {
    ContentCoding coding;
    // The levels compared run from 1 to the top of each library's scale, 9 for zlib and 11 for
    // Brotli, so the bounds differ by coding.
    int low, high;
  };
  for (auto [coding, low, high] : {Case{ContentCoding::gzip, 1, 9}, Case{ContentCoding::br, 1, 11}}) {
    SCOPED_TRACE(std::string(codingName(coding)));
    std::string fast = compress(coding, page, low);
    std::string dense = compress(coding, page, high);
    std::string usual = compress(coding, page);
    // The call without a level uses the default. A tenth of the page is a little over 20 KiB, a
    // bound that can be met because the cards repeat almost word for word.
    EXPECT_LT(usual.size(), page.size() / 10);
    EXPECT_LT(dense.size(), fast.size());
    // decode returns an optional, and an empty one never equals a string, so a refused stream
    // fails here too.
    EXPECT_EQ(decode(coding, dense), page);
    EXPECT_EQ(decode(coding, fast), page);
  }
}

TEST(Compressor, GzipCarriesTheGzipHeader) {
  std::string out = compress(ContentCoding::gzip, "hello");
  // A gzip member has at least a 10-byte header and an 8-byte trailer, hence 18. The assertion
  // also guards the indexing below.
  ASSERT_GE(out.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x1f);
  // Plain char may be signed, and 0x8b would then compare as a negative number without the cast.
  EXPECT_EQ(static_cast<unsigned char>(out[1]), 0x8b);
  EXPECT_EQ(out[2], 8);  // deflate
}

TEST(Compressor, FinishIsFinalAndMovesKeepTheStream) {
  for (ContentCoding coding : {ContentCoding::identity, ContentCoding::gzip, ContentCoding::br}) {
    SCOPED_TRACE(std::string(codingName(coding)));
    Compressor a(coding);
    std::string out;
    a.write("first part, ", out);
    // Input the encoder of `a` has not yet written out must move along with it, or the first part
    // would be missing from the decoded text. From here on only `b` is used.
    Compressor b(std::move(a));
    b.write("second part", out);
    b.finish(out);
    std::string ended = out;
    b.finish(out);
    EXPECT_EQ(out, ended) << "a second finish adds nothing";
    // After finish, write and flush throw while another finish is a quiet no-op. This holds for
    // identity as well, although it has no stream to close.
    EXPECT_THROW(b.write("more", out), std::logic_error);
    EXPECT_THROW(b.flush(out), std::logic_error);
    // Decoded last, so that any bytes the refused calls had appended would show up as trailing
    // input and fail the comparison.
    EXPECT_EQ(decode(coding, out), "first part, second part");
  }
}

// ---- negotiation ----------------------------------------------------------------------

struct NegotiationCase {
  // One element per header field. The views point at string literals, so the table needs no
  // storage for them.
  std::vector<std::string_view> fields;
  CodingOffer offer;
  ContentCoding want;
};

TEST(NegotiateCoding, Table) {
  using enum ContentCoding;
  // The table relies on a default CodingOffer offering both br and gzip.
  const CodingOffer both{};
  const CodingOffer gzipOnly{.br = false, .gzip = true};
  const CodingOffer brOnly{.br = true, .gzip = false};
  const CodingOffer none{.br = false, .gzip = false};
  // The highest weight wins, a missing weight counts as 1, and ties go to br, then gzip, then
  // identity. Identity competes only when named or covered by the wildcard: "gzip;q=0.001" alone
  // gives gzip, but "gzip;q=0.5, identity" gives identity. The wildcard sets the weight of codings
  // not named, so in "*;q=0.5, gzip;q=0.3, br;q=0.3" identity gets 0.5 and wins. Identity is also
  // the answer when nothing else is left, even at q=0. A weight over 1 or with four decimals drops
  // its whole element.
  const std::vector<NegotiationCase> cases = {
      // no field, empty field: no coding
      {{}, both, identity},
      {{""}, both, identity},
      {{"  ,  , "}, both, identity},
      // what browsers and tools send
      {{"gzip, deflate, br"}, both, br},
      {{"gzip, deflate, br, zstd"}, both, br},
      {{"gzip"}, both, gzip},
      {{"br"}, both, br},
      {{"deflate"}, both, identity},
      {{"identity"}, both, identity},
      // names without case, the old gzip alias, blanks around parts
      {{"GZIP"}, both, gzip},
      {{"x-gzip"}, both, gzip},
      {{" BR ; Q=0.8 , gzip\t;\tq=0.9 "}, both, gzip},
      {{",,, br ,,"}, both, br},
      // weights
      {{"gzip;q=1.0, br;q=0.5"}, both, gzip},
      {{"br;q=0, gzip"}, both, gzip},
      {{"br;q=0.5, gzip;q=0.5"}, both, br},
      {{"gzip;q=0.001"}, both, gzip},
      {{"gzip;q=0, br;q=0"}, both, identity},
      {{"gzip;q=0.5, identity"}, both, identity},
      {{"gzip;q=0.5, identity;q=0.5"}, both, gzip},
      {{"identity;q=0"}, both, identity},
      {{"identity;q=0, gzip;q=0.1"}, both, gzip},
      {{"gzip;q=0, gzip"}, both, identity},  // the first mention counts
      // the wildcard
      {{"*"}, both, br},
      {{"*;q=0"}, both, identity},
      {{"*;q=0, gzip"}, both, gzip},
      {{"gzip;q=0.3, *;q=0.5"}, both, br},
      {{"*;q=0.5, gzip;q=0.3, br;q=0.3"}, both, identity},
      {{"*;q=0.5, identity;q=0"}, gzipOnly, gzip},
      // only what is offered
      {{"br, gzip;q=0.5"}, gzipOnly, gzip},
      {{"gzip"}, brOnly, identity},
      {{"br, gzip"}, none, identity},
      {{"*"}, gzipOnly, gzip},
      // unreadable elements count as not sent, the others still do
      {{"gzip;q=1.5"}, both, identity},
      {{"gzip;q=0.0001"}, both, identity},
      {{"gzip;q=2"}, both, identity},
      {{"gzip;q=-1"}, both, identity},
      {{"gzip;q=abc, br"}, both, br},
      {{"gzip;q="}, both, identity},
      {{"gzip;q"}, both, identity},
      {{"gzip;q=\"0.5\""}, both, identity},
      {{"gzip;q=0.5;q=1"}, both, identity},
      {{"br;q=0 x, gzip"}, both, gzip},
      {{"@@@, gzip"}, both, gzip},
      {{"br gzip"}, both, identity},
      {{"gzip;level=9"}, both, gzip},
      {{"\x01\xff, br"}, both, br},
      {{"gzip;q=0.5;=1"}, both, identity},
      // several fields are one list
      {{"gzip;q=0.2", "br;q=0.1"}, both, gzip},
      {{"br;q=0", "br"}, both, identity},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The brackets keep an empty field apart from no field in the failure message.
    for (auto f : c.fields) shown += "[" + std::string(f) + "]";
    EXPECT_EQ(negotiateCoding(std::span<const std::string_view>(c.fields), c.offer), c.want)
        << shown << " offer br=" << c.offer.br << " gzip=" << c.offer.gzip << " gave "
        << codingName(negotiateCoding(std::span<const std::string_view>(c.fields), c.offer));
  }
}

TEST(NegotiateCoding, ReadsEveryAcceptEncodingFieldOfTheRequest) {
  Headers h;
  h.add("Accept-Encoding", "gzip;q=0.4");
  h.add("Accept", "text/html");
  h.add("accept-encoding", "br;q=0.2");
  // Field names match without regard to case, so both lists are read and gzip at 0.4 beats br at
  // 0.2.
  EXPECT_EQ(negotiateCoding(h), ContentCoding::gzip);
  // With gzip not offered, its higher weight no longer matters and br wins at 0.2.
  EXPECT_EQ(negotiateCoding(h, {.br = true, .gzip = false}), ContentCoding::br);
  EXPECT_EQ(negotiateCoding(Headers{}), ContentCoding::identity);
}

TEST(ContentCodingNames, NamesAndSuffixes) {
  EXPECT_EQ(codingName(ContentCoding::gzip), "gzip");
  EXPECT_EQ(codingName(ContentCoding::br), "br");
  EXPECT_EQ(siblingSuffix(ContentCoding::gzip), ".gz");
  EXPECT_EQ(siblingSuffix(ContentCoding::br), ".br");
  // An empty suffix leaves a name unchanged when appended.
  EXPECT_EQ(siblingSuffix(ContentCoding::identity), "");
}

// ---- what is compressed ---------------------------------------------------------------

TEST(IsCompressibleType, Table) {
  // Case, parameters and surrounding blanks do not affect the answer, and +json or +xml endings
  // count as text. text/event-stream is the exception among the text types, and "texts/html" shows
  // that the match must include the slash.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"text/html; charset=utf-8", true},
      {"text/css; charset=utf-8", true},
      {"text/plain; charset=utf-8", true},
      {"TEXT/HTML", true},
      {"text/csv", true},
      {"text/javascript; charset=utf-8", true},
      {"application/javascript", true},
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/manifest+json", true},
      {"application/xml", true},
      {"application/atom+xml", true},
      {"image/svg+xml", true},
      {" image/svg+xml ; charset=utf-8", true},
      {"text/event-stream", false},
      {"image/png", false},
      {"image/jpeg", false},
      {"image/webp", false},
      {"font/woff2", false},
      {"font/woff", false},
      {"application/octet-stream", false},
      {"application/zip", false},
      {"application/pdf", false},
      {"video/mp4", false},
      {"", false},
      {"texts/html", false},
  };
  for (auto [type, want] : cases) EXPECT_EQ(isCompressibleType(type), want) << "[" << type << "]";
}

TEST(AddVaryAcceptEncoding, MergesWithoutRepeating) {
  struct Case {
    std::vector<std::string> before;
    std::string want;
  };
  // An entry already present keeps its spelling and is not added again, "*" covers every header by
  // itself, and empty list items disappear.
  const std::vector<Case> cases = {
      {{}, "Accept-Encoding"},
      {{"Cookie"}, "Cookie, Accept-Encoding"},
      {{"Cookie, Origin", "Accept-Language"}, "Cookie, Origin, Accept-Language, Accept-Encoding"},
      {{"accept-encoding"}, "accept-encoding"},
      {{"Cookie, Accept-Encoding"}, "Cookie, Accept-Encoding"},
      {{"*"}, "*"},
      {{" , Cookie ,"}, "Cookie, Accept-Encoding"},
  };
  for (const auto& c : cases) {
    Headers h;
    for (const auto& v : c.before) h.add("Vary", v);
    addVaryAcceptEncoding(h);
    // Joining the fields makes the check independent of whether the result is one Vary field or
    // several.
    auto all = h.all("Vary");
    std::string joined;
    for (auto v : all) joined += (joined.empty() ? "" : ", ") + std::string(v);
    EXPECT_EQ(joined, c.want);
  }
}

}  // namespace
}  // namespace zarvo::http
