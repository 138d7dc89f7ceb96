#pragma once
// Status codes by name, their reason phrases, and what a code says about the reply.
// The numbers are the ones on the wire; handlers and the connection name them here
// rather than writing them out.
#include <string_view>

namespace zarvo::http {

namespace status {

inline constexpr int continue_ = 100;
inline constexpr int switchingProtocols = 101;

inline constexpr int ok = 200;
inline constexpr int noContent = 204;
inline constexpr int partialContent = 206;

inline constexpr int movedPermanently = 301;
inline constexpr int found = 302;
inline constexpr int seeOther = 303;
inline constexpr int notModified = 304;

inline constexpr int badRequest = 400;
inline constexpr int forbidden = 403;
inline constexpr int notFound = 404;
inline constexpr int methodNotAllowed = 405;
inline constexpr int requestTimeout = 408;
inline constexpr int preconditionFailed = 412;
inline constexpr int requestEntityTooLarge = 413;
inline constexpr int requestedRangeNotSatisfiable = 416;
inline constexpr int expectationFailed = 417;
inline constexpr int tooManyRequests = 429;
inline constexpr int requestHeaderFieldsTooLarge = 431;

inline constexpr int internalServerError = 500;
inline constexpr int notImplemented = 501;
inline constexpr int serviceUnavailable = 503;
inline constexpr int httpVersionNotSupported = 505;

}  // namespace status

// The standard reason phrase of the code ("Not Found"), empty for an unknown code.
std::string_view statusText(int status);

// A code has three digits; anything else a handler writes is not a status.
constexpr bool isValidStatus(int status) { return status >= 100 && status <= 999; }

// The class of a code, 1 (1xx) to 5 (5xx); 0 for a code outside the five classes.
constexpr int statusClass(int status) { return status >= 100 && status < 600 ? status / 100 : 0; }

// 1xx: an interim answer, the final status is still to come.
constexpr bool isInformational(int status) { return statusClass(status) == 1; }

// Informational codes, 204 and 304 never carry a body.
constexpr bool bodyAllowedForStatus(int status) {
  return !isInformational(status) && status != status::noContent && status != status::notModified;
}

}  // namespace zarvo::http
