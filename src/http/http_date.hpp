#pragma once
// HTTP dates (RFC 9110): the IMF-fixdate form "Sun, 06 Nov 1994 08:49:37 GMT" that the
// server writes (Date, Last-Modified, cookie Expires), and the three forms it reads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::http {

// IMF-fixdate of a time in seconds since 1970 (UTC), for any year from 0 to 9999.
std::string httpDate(std::int64_t unixSeconds);

// IMF-fixdate of the current time, for the Date header; made once a second per thread.
std::string currentHttpDate();

// Seconds since 1970 of an HTTP date in any of the three forms a recipient must accept:
// IMF-fixdate, the obsolete RFC 850 form and the C library's asctime form. A day past
// the end of its month counts on into the next month.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace zarvo::http
