#pragma once
// Cookie header parsing and Set-Cookie formatting.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_date.hpp"
#include "http/request.hpp"

namespace zarvo::http {

// The value of the first cookie of that name in the request's Cookie headers.
std::optional<std::string> cookieValue(const Request& r, std::string_view name);

enum class SameSite { Unset, Lax, Strict, None };

struct SetCookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::int64_t maxAge = 0;                  // > 0: Max-Age=n; < 0: Max-Age=0; 0: no attribute
  std::optional<std::int64_t> expiresUnix;  // Expires as an IMF-fixdate
  bool secure = false;
  bool httpOnly = false;
  bool partitioned = false;
  SameSite sameSite = SameSite::Unset;
};

std::string formatSetCookie(const SetCookie& c);

}  // namespace zarvo::http
