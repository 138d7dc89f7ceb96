// URL-encoded forms from the fuzzer: whatever decodes must survive encoding again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/form.hpp"

namespace {

// Escapes every byte except ASCII letters, digits and the space, so a decoded '&' or '=' cannot be
// taken for a separator; '+' becomes %2B because a bare one stands for a space.
std::string encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pairs = zarvo::http::parseUrlEncoded(text);
  if (!pairs) return 0;
  std::string again;
  for (const auto& [name, value] : *pairs) {
    // Each pair adds at least '=', so again is empty only before the first one, even if name and
    // value are empty.
    if (!again.empty()) again += '&';
    again += encode(name);
    again += '=';
    again += encode(value);
  }
  auto back = zarvo::http::parseUrlEncoded(again);
  if (!back) std::abort();
  // Compares pairs, not texts, since %41 and A decode alike.
  if (*back != *pairs) std::abort();
  return 0;
}
