// Cookie headers, Set-Cookie fields and HTTP dates from the fuzzer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/cookies.hpp"

using namespace zarvo::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Lines of the input are Cookie headers; the first line's first word is the name looked for.
  Request r;
  std::string_view rest = text;
  std::string_view first = rest.substr(0, rest.find('\n'));
  std::string name(first.substr(0, first.find(' ')));
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    r.headers.add("Cookie", std::string(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  if (auto value = cookieValue(r, name)) {
    for (unsigned char c : *value)
      if (c < 0x20 || c == 0x7f) std::abort();
  }

  // The same text split into the fields of a Set-Cookie: nothing may add an attribute
  // or break the header line.
  SetCookie c;
  std::string_view fields[4];
  rest = text;
  for (auto& f : fields) {
    std::size_t sep = rest.find('\x1f');
    f = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view{} : rest.substr(sep + 1);
  }
  c.name = std::string(fields[0]);
  c.value = std::string(fields[1]);
  c.path = std::string(fields[2]);
  c.domain = std::string(fields[3]);
  std::int64_t when = 0;
  if (size >= 8) std::memcpy(&when, data, 8);
  c.expiresUnix = when % 400000000000LL;
  c.maxAge = when;
  c.httpOnly = size & 1;
  c.secure = size & 2;
  c.sameSite = static_cast<SameSite>(size % 4);
  std::string header = formatSetCookie(c);
  std::size_t semicolons = 0;
  for (unsigned char ch : header) {
    if (ch < 0x20 || ch == 0x7f) std::abort();
    if (ch == ';') ++semicolons;
  }
  // At most: Path, Domain, Expires, Max-Age, HttpOnly, Secure, SameSite.
  if (semicolons > 7) std::abort();

  std::string date = httpDate(when);
  if (!date.ends_with(" GMT")) std::abort();
  return 0;
}
