// An uploaded file from the fuzzer, as a JPEG, PNG or WebP (the first byte picks which
// header goes before the rest): taking its location out never reads or writes past the
// file and never changes its length, also when run again on what it wrote.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "images/location.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::string heads[] = {std::string("\xff\xd8", 2), std::string("\x89PNG\r\n\x1a\n", 8),
                                      std::string("RIFF\0\0\0\0WEBP", 12), ""};
  std::string file = heads[data[0] % 4] + std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t length = file.size();
  auto first = zarvo::images::removeLocation(file);
  if (file.size() != length) std::abort();
  if (first) {
    auto second = zarvo::images::removeLocation(file);
    if (!second || file.size() != length) std::abort();
  }
  return 0;
}
