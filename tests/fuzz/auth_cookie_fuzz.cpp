// Session cookie reading on arbitrary input: decoding never crashes, and whatever it
// accepts survives a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/session.hpp"

using namespace zarvo::auth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SessionStore store("fuzz-session-key");
  constexpr std::int64_t now = 1741331109;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The whole cookie path, as a browser could send it.
  (void)store.decode(kSessionCookieName, input, now);

  // The inner layers, which a forged signature never reaches in the server.
  if (auto bytes = base64UrlDecode(input)) {
    if (base64UrlEncode(*bytes) != input) std::abort();  // one encoding per byte string
  }
  if (auto values = deserializeValues(input)) {
    auto cookie = store.encode(kSessionCookieName, *values, now);
    if (cookie) {
      auto back = store.decode(kSessionCookieName, *cookie, now);
      if (!back || *back != *values) std::abort();
    }
  }
  return 0;
}
