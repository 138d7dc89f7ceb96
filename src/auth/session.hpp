#pragma once
// Staff sessions. The server keeps no session list: a session's values travel in one
// signed cookie, "zarvo-session", that the browser sends back with every request.
//
// Cookie value: base64url (RFC 4648 URL-safe alphabet, "=" padding) of
//   timestamp "|" payload "|" MAC
// where the timestamp is the saving time in decimal seconds since 1970, the payload is
// base64url of the serialised values, and the MAC is the 32 raw bytes of HMAC-SHA256,
// under the session key, over cookie-name "|" timestamp "|" payload. The cookie is
// signed, not enciphered: its values can be read but not altered.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/cookies.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace zarvo::auth {

inline constexpr std::string_view kSessionCookieName = "zarvo-session";
// Lifetime of the cookie and accepted age of its signature: 30 days.
inline constexpr std::int64_t kSessionMaxAge = 2592000;
// Longest cookie value, when writing and when reading.
inline constexpr std::size_t kMaxCookieValue = 4096;

// Session values; those the system uses are the three below, written together at login.
using SessionValues = std::map<std::string, std::string, std::less<>>;

// The employee id; present and not empty means a staff member is logged in.
inline constexpr char kSessionUserId[] = "user_id";
// The login user name, recorded as the author or editor of content rows.
inline constexpr char kSessionUserName[] = "user_name";
// First name, a blank, last name.
inline constexpr char kSessionFullName[] = "full_name";

// Random bytes (base64url) written with the three at login. Two logins of one staff
// member within the same second would otherwise give the same cookie, and a logout of
// one, which revokes its cookie, would end the other as well.
inline constexpr char kSessionId[] = "session_id";

// The tag (SessionStore::tag) of the employee's id and password at login: the staff
// check admits the session only while the employee is active with that password
// (standing.hpp).
inline constexpr char kSessionCredential[] = "credential";

// The attributes of the Set-Cookie header a session is saved with.
struct CookieSettings {
  std::string path = "/";
  std::string domain;  // empty: the cookie belongs to the host that set it
  // > 0: Max-Age and Expires that many seconds ahead; < 0: delete the cookie at once
  // (Max-Age=0, Expires in 1970); 0: neither attribute.
  std::int64_t maxAge = kSessionMaxAge;
  bool secure = true;
  // The session cookie is never needed by page scripts, and is not sent along with
  // cross-site requests that could act in a staff member's name.
  bool httpOnly = true;
  http::SameSite sameSite = http::SameSite::Lax;
  bool partitioned = false;
};

struct Session {
  SessionValues values;
  CookieSettings cookie;  // a copy of the store's, which a handler may change
  // The value of `key`, or nullptr when the session has none.
  const std::string* find(std::string_view key) const {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
  }
};

// The process-wide store: the signing key and the cookie settings. Read-only once made.
class SessionStore {
 public:
  SessionStore() = default;  // no key: every encode and decode fails
  explicit SessionStore(std::string key) : key_(std::move(key)) {}

  const CookieSettings& settings() const { return settings_; }

  // The cookie value for `values` under the cookie name, signed at `now` (seconds since
  // 1970). Fails with an empty key or a value over kMaxCookieValue bytes.
  base::Result<std::string> encode(std::string_view name, const SessionValues& values, std::int64_t now) const;
  // The values of a cookie value read at `now`; the failure says which check refused.
  base::Result<SessionValues> decode(std::string_view name, std::string_view cookieValue, std::int64_t now) const;
  // base64url of the first 16 bytes of HMAC-SHA256 under the signing key over
  // `purpose` and `text`: a value a session may carry that names a secret without
  // showing it to whoever reads the cookie. Fails with an empty key.
  base::Result<std::string> tag(std::string_view purpose, std::string_view text) const;

 private:
  std::string key_;
  CookieSettings settings_;
};

// Made once at start, before serving; never changed afterwards.
void initSessionStore(std::string key);
const SessionStore& sessionStore();

// The request's session. The first call reads the cookie "zarvo-session"; later calls in
// the same request give the same object, so values set on it are seen by later callers.
// A missing cookie or one that fails a check gives a new, empty session; `why`, when
// given, receives the reason a cookie was refused (empty when there was no cookie or it
// was accepted).
Session& getSession(http::Request& r, std::string* why = nullptr);

// Adds the session's Set-Cookie header to the response. On failure nothing is added.
base::Result<void> saveSession(http::Request& r, http::ResponseWriter& w, const Session& s);

// Serialisation of the values inside the payload: for each entry in key order,
// "<byte length of key>:<key><byte length of value>:<value>". Restores any bytes exactly.
std::string serializeValues(const SessionValues& values);
base::Result<SessionValues> deserializeValues(std::string_view text);

// RFC 4648 base64 with the URL-safe alphabet and "=" padding. Decoding is strict: the
// length is a multiple of four, padding only at the end, unused bits zero, so every
// text decodes to one byte string and every byte string has exactly one encoding.
std::string base64UrlEncode(std::string_view bytes);
base::Result<std::string> base64UrlDecode(std::string_view text);

}  // namespace zarvo::auth
