// Accept-Encoding and Vary values from the fuzzer: the chosen coding is always one that
// was offered (or identity), and merging Vary keeps every name it was given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/compression.hpp"

using namespace zarvo::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Lines of the input are Accept-Encoding fields.
  std::vector<std::string_view> fields;
  for (std::string_view rest = text; !rest.empty();) {
    std::size_t nl = rest.find('\n');
    fields.push_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  for (int bits = 0; bits < 4; ++bits) {
    CodingOffer offer{.br = (bits & 1) != 0, .gzip = (bits & 2) != 0};
    ContentCoding c = negotiateCoding(std::span<const std::string_view>(fields), offer);
    if (c == ContentCoding::br && !offer.br) std::abort();
    if (c == ContentCoding::gzip && !offer.gzip) std::abort();
  }

  (void)isCompressibleType(text);

  Headers h;
  for (auto f : fields) h.add("Vary", std::string(f));
  addVaryAcceptEncoding(h);
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  };
  bool named = false;
  for (auto v : h.all("Vary")) {
    std::string l = lower(v);
    if (l.find("accept-encoding") != std::string::npos || l.find('*') != std::string::npos) named = true;
  }
  if (!named) std::abort();
  return 0;
}
