/*
 * Picks a reply's coding from the weights in Accept-Encoding, tells which content types to
 * compress, and encodes bodies piece by piece. A Compressor keeps its encoder in an Engine, which
 * identity does without; write, flush and finish each become one encoder operation, whose output
 * is appended to the caller's string. The Engine's loops repeat an operation until the encoder has
 * nothing left to give, so no output waits for a later call unless the encoder itself holds it
 * back. Finishing frees the Engine, which is why the other calls test finished_ first.
 */
#include "http/compression.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>

#include "http/headers.hpp"
#include "http/token.hpp"

namespace zarvo::http {

std::string_view codingName(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::gzip: return "gzip";
    case ContentCoding::br: return "br";
    case ContentCoding::identity: break;
  }
  return "identity";
}

std::string_view siblingSuffix(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::gzip: return ".gz";
    case ContentCoding::br: return ".br";
    case ContentCoding::identity: break;
  }
  return {};
}

// ---- Accept-Encoding --------------------------------------------------------------
//
// Accept-Encoding = #( codings [ weight ] ), codings = token / "identity" / "*",
// weight = OWS ";" OWS "q=" qvalue. Boost.Beast's ext_list would fit the shape, but in
// Boost 1.81 an element without parameters inherits the previous element's parameters
// ("br;q=0, gzip" reads as gzip;q=0), so the list is read here.

namespace {

// qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ), in thousandths.
std::optional<int> parseQvalue(std::string_view s) {
  // Whole thousandths keep the comparison of weights exact: "0.25" becomes 200 + 50 = 250 and "1"
  // becomes 1000.
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return std::nullopt;
  int whole = s[0] - '0';
  std::string_view rest = s.substr(1);
  int thousandths = 0;
  if (!rest.empty()) {
    // The size limit of 4 is the dot and three digits. A dot with no digits passes, so "1." is
    // 1000.
    if (rest[0] != '.' || rest.size() > 4) return std::nullopt;
    int scale = 100;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      thousandths += (c - '0') * scale;
      scale /= 10;
    }
  }
  if (whole == 1 && thousandths != 0) return std::nullopt;
  return whole * 1000 + thousandths;
}

// The coding is a view into the header field and must not outlive it. An element without q keeps
// the full weight, 1000.
struct Element {
  std::string_view coding;
  int weight = 1000;
};

// One list element: a coding and its parameters. Parameters other than q are allowed
// by the general list syntax and ignored; a malformed element is nullopt.
std::optional<Element> parseElement(std::string_view s) {
  Element e;
  std::size_t semi = s.find(';');
  e.coding = trimSpace(s.substr(0, semi));
  if (!isToken(e.coding)) return std::nullopt;
  bool sawQ = false;
  // Each round drops the text up to the last semicolon found, so for "br;q=0.5" the parameter read
  // is "q=0.5" and semi becomes npos, which ends the loop.
  while (semi != std::string_view::npos) {
    s.remove_prefix(semi + 1);
    semi = s.find(';');
    std::string_view param = trimSpace(s.substr(0, semi));
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = trimSpace(param.substr(0, eq));
    std::string_view value = trimSpace(param.substr(eq + 1));
    if (!isToken(name)) return std::nullopt;
    if (!equalsIgnoreCase(name, "q")) {
      if (!isToken(value)) return std::nullopt;
      continue;
    }
    auto q = parseQvalue(value);
    // A second q makes the whole element unreadable instead of overriding the first.
    if (!q || sawQ) return std::nullopt;
    sawQ = true;
    e.weight = *q;
  }
  return e;
}

}  // namespace

ContentCoding negotiateCoding(std::span<const std::string_view> acceptEncoding, CodingOffer offer) {
  // Weight of each name as the client gave it; the first mention of a name counts.
  std::optional<int> br, gzip, identity, star;
  for (std::string_view field : acceptEncoding) {
    std::size_t start = 0;
    while (start <= field.size()) {
      std::size_t comma = field.find(',', start);
      std::string_view item =
          trimSpace(field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      // Moving one past the end stops the loop after the last item, since the condition still
      // admits start == size.
      start = comma == std::string_view::npos ? field.size() + 1 : comma + 1;
      if (item.empty()) continue;
      auto e = parseElement(item);
      if (!e) continue;
      std::optional<int>* slot = nullptr;
      if (equalsIgnoreCase(e->coding, "br"))
        slot = &br;
      else if (equalsIgnoreCase(e->coding, "gzip") || equalsIgnoreCase(e->coding, "x-gzip"))
        slot = &gzip;
      else if (equalsIgnoreCase(e->coding, "identity"))
        slot = &identity;
      else if (e->coding == "*")
        slot = &star;
      // For "gzip;q=0, x-gzip" the refusal stands, because both names share one slot and it is
      // already filled.
      if (slot && !*slot) *slot = e->weight;
    }
  }
  // A name's own weight beats the star's: "br;q=0, *" gives br 0 and gzip 1000. With neither
  // present the weight is 0, which counts as refused.
  auto weightOf = [&](const std::optional<int>& named) { return named ? *named : star.value_or(0); };

  ContentCoding best = ContentCoding::identity;
  // Starting at 0 with strict comparisons keeps a refused coding from winning and lets br, tested
  // first, win a tie. With "br;q=0.5, gzip;q=0.8" br leads at 500 until gzip's 800 replaces it.
  int bestWeight = 0;
  if (offer.br && weightOf(br) > bestWeight) best = ContentCoding::br, bestWeight = weightOf(br);
  if (offer.gzip && weightOf(gzip) > bestWeight) best = ContentCoding::gzip, bestWeight = weightOf(gzip);
  // Identity unnamed (and not covered by "*") is acceptable at the lowest preference.
  if (best != ContentCoding::identity && (identity || star) && weightOf(identity) > bestWeight)
    return ContentCoding::identity;
  // A tie with identity also ends here: a lone "*" weighs everything 1000, and identity's 1000 is
  // not above that of br.
  return best;
}

ContentCoding negotiateCoding(const Headers& requestHeaders, CodingOffer offer) {
  // The named vector keeps the views' storage alive while the span refers to it.
  auto values = requestHeaders.all("Accept-Encoding");
  return negotiateCoding(std::span<const std::string_view>(values), offer);
}

// ---- what to compress ---------------------------------------------------------------

bool isCompressibleType(std::string_view contentType) {
  std::string type = base::asciiLower(trimSpace(contentType.substr(0, contentType.find(';'))));
  // An event stream is left out because an encoder may hold small events back, while their reader
  // expects them as they happen.
  if (type.starts_with("text/")) return type != "text/event-stream";
  static constexpr std::string_view kTypes[] = {
      "application/javascript", "application/x-javascript", "application/ecmascript",
      "application/json",       "application/xml",          "image/svg+xml",
  };
  if (std::ranges::find(kTypes, type) != std::end(kTypes)) return true;
  // The suffix rule admits types such as "application/problem+json". It covers application/ only,
  // so SVG has to stand in the table above.
  return type.starts_with("application/") && (type.ends_with("+json") || type.ends_with("+xml"));
}

void addVaryAcceptEncoding(Headers& replyHeaders) {
  // The names are copied here, so set() does not read from the field values it is about to change.
  // Until then the headers are untouched, which lets the loop return early.
  std::string merged;
  for (std::string_view value : replyHeaders.all("Vary")) {
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t comma = value.find(',', start);
      std::string_view name =
          trimSpace(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      start = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
      if (name == "*" || equalsIgnoreCase(name, "Accept-Encoding")) return;
      if (name.empty()) continue;
      if (!merged.empty()) merged += ", ";
      merged += name;
    }
  }
  if (!merged.empty()) merged += ", ";
  merged += "Accept-Encoding";
  replyHeaders.set("Vary", std::move(merged));
}

// ---- compressors --------------------------------------------------------------------

struct Compressor::Engine {
  // Zeroed members make zlib use its default allocator. zlib's state also points back to this
  // struct, so it must stay at one address; moving a Compressor moves only the pointer to the
  // Engine.
  z_stream zs{};
  // Set only once deflateInit2 has succeeded, so the destructor never ends a stream that was not
  // opened.
  bool zsOpen = false;
  BrotliEncoderState* brotli = nullptr;

  ~Engine() {
    if (zsOpen) deflateEnd(&zs);
    if (brotli) BrotliEncoderDestroyInstance(brotli);
  }

  // Runs deflate over `input` with `flush` until zlib wants no more room.
  void deflateAll(std::string_view input, int flush, std::string& out) {
    char buffer[16 * 1024];
    // The body runs at least once, so that flush and finish, which pass empty input, still reach
    // deflate.
    do {
      // zlib counts input in an unsigned int, so a longer input goes in slices of at most UINT_MAX
      // bytes.
      std::size_t take = std::min<std::size_t>(input.size(), UINT_MAX);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
      zs.avail_in = static_cast<uInt>(take);
      int done;
      do {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        // The last slice carries the flush; earlier slices of a huge input do not.
        done = deflate(&zs, take == input.size() ? flush : Z_NO_FLUSH);
        // Z_BUF_ERROR is let through: it only says that no progress was possible, as when the
        // round before filled the buffer exactly.
        if (done == Z_STREAM_ERROR) throw std::logic_error("deflate: inconsistent stream state");
        out.append(buffer, sizeof buffer - zs.avail_out);
      } while (zs.avail_out == 0 || (flush == Z_FINISH && take == input.size() && done != Z_STREAM_END));
      input.remove_prefix(take - zs.avail_in);
    } while (!input.empty());
  }

  // Runs the Brotli encoder over `input` with `op` until it holds nothing more to give.
  void brotliAll(std::string_view input, BrotliEncoderOperation op, std::string& out) {
    std::size_t availIn = input.size();
    const auto* nextIn = reinterpret_cast<const std::uint8_t*>(input.data());
    for (;;) {
      // With no output space given, the encoder keeps its output inside and hands it out through
      // BrotliEncoderTakeOutput. Those bytes are valid only until the next encoder call, so they
      // are appended at once.
      std::size_t availOut = 0;
      if (!BrotliEncoderCompressStream(brotli, op, &availIn, &nextIn, &availOut, nullptr, nullptr))
        throw std::bad_alloc();  // the encoder's only run-time failure is memory
      bool drained = false;
      while (BrotliEncoderHasMoreOutput(brotli)) {
        std::size_t size = 0;
        const std::uint8_t* bytes = BrotliEncoderTakeOutput(brotli, &size);
        out.append(reinterpret_cast<const char*>(bytes), size);
        drained = true;
      }
      // A flush or finish is complete only after a call that leaves nothing to take.
      if (availIn > 0 || drained) continue;
      if (op == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(brotli)) continue;
      return;
    }
  }
};

Compressor::Compressor(ContentCoding coding, int level) : coding_(coding) {
  if (coding == ContentCoding::identity) return;
  engine_ = std::make_unique<Engine>();
  // A level of 0 or below selects the default and one above the coding's maximum is cut to it: 12
  // becomes 9 for gzip and 11 for br.
  if (coding == ContentCoding::gzip) {
    // Window bits 15 + 16: the deflate stream inside the gzip header and trailer.
    int rc = deflateInit2(&engine_->zs, level > 0 ? std::min(level, 9) : kGzipLevel, Z_DEFLATED, 15 + 16, 8,
                          Z_DEFAULT_STRATEGY);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) throw std::logic_error("deflateInit2 refused its parameters");
    engine_->zsOpen = true;
    return;
  }
  engine_->brotli = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (!engine_->brotli) throw std::bad_alloc();
  BrotliEncoderSetParameter(engine_->brotli, BROTLI_PARAM_QUALITY,
                            static_cast<std::uint32_t>(level > 0 ? std::min(level, 11) : kBrotliQuality));
}

// These are defaulted here because unique_ptr needs the complete Engine to delete it, and the
// header only declares that type.
Compressor::~Compressor() = default;
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor& Compressor::operator=(Compressor&&) noexcept = default;

void Compressor::write(std::string_view input, std::string& out) {
  if (finished_) throw std::logic_error("Compressor::write after finish");
  if (input.empty()) return;
  switch (coding_) {
    case ContentCoding::identity: out.append(input); break;
    case ContentCoding::gzip: engine_->deflateAll(input, Z_NO_FLUSH, out); break;
    case ContentCoding::br: engine_->brotliAll(input, BROTLI_OPERATION_PROCESS, out); break;
  }
}

// Frequent flushes cost compression, since each one closes the current block early and may add
// bytes of its own.
void Compressor::flush(std::string& out) {
  if (finished_) throw std::logic_error("Compressor::flush after finish");
  switch (coding_) {
    case ContentCoding::identity: break;
    case ContentCoding::gzip: engine_->deflateAll({}, Z_SYNC_FLUSH, out); break;
    case ContentCoding::br: engine_->brotliAll({}, BROTLI_OPERATION_FLUSH, out); break;
  }
}

void Compressor::finish(std::string& out) {
  if (finished_) return;
  // Set before encoding, so if the encoder throws, the stream stays closed: a later write throws
  // and a second finish adds nothing.
  finished_ = true;
  switch (coding_) {
    case ContentCoding::identity: break;
    case ContentCoding::gzip: engine_->deflateAll({}, Z_FINISH, out); break;
    case ContentCoding::br: engine_->brotliAll({}, BROTLI_OPERATION_FINISH, out); break;
  }
  engine_.reset();  // the encoder's memory goes back at once, not with the reply
}

std::string compress(ContentCoding coding, std::string_view body, int level) {
  Compressor c(coding, level);
  std::string out;
  c.write(body, out);
  // An empty body is skipped by write, but finish still produces a complete, decodable stream for
  // gzip and br.
  c.finish(out);
  return out;
}

}  // namespace zarvo::http
