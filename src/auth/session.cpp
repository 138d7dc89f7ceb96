/*
 * Turns a map of session values into a signed cookie and back. saveSession calls encode, which
 * serializes the values, encodes them as base64, signs them together with the cookie's name and
 * the time, and encodes the whole again. getSession calls decode, which takes these layers off in
 * reverse and checks the signature before it reads the timestamp or the values. The values are
 * signed, not encrypted. initSessionStore has to supply the key first, since encode, decode and
 * tag fail while it is empty.
 */
#include "auth/session.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <any>
#include <array>
#include <chrono>

#include "base/text.hpp"

namespace zarvo::auth {

namespace {

constexpr std::string_view kLocalsKey = "zarvo.auth.session";
constexpr std::size_t kMacSize = 32;

SessionStore& theStore() {
  static SessionStore store;
  return store;
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// HMAC-SHA256 under `key` over name "|" timestamp "|" payload.
base::Result<std::string> mac(std::string_view key, std::string_view name, std::string_view timestamp,
                              std::string_view payload) {
  // The name is part of the message, so the same timestamp and payload signed under another name
  // give a different MAC.
  std::string message;
  message.reserve(name.size() + timestamp.size() + payload.size() + 2);
  message.append(name).append("|").append(timestamp).append("|").append(payload);
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len) == nullptr ||
      len != kMacSize) {
    return base::fail("HMAC-SHA256 failed");
  }
  // These are raw bytes, which may include NUL or "|": hence the explicit length here and the
  // MAC's place at the end of the cookie text.
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// A decimal length followed by ":"; no sign, no leading zeros beyond "0" itself.
bool readLength(std::string_view& text, std::size_t& n) {
  std::size_t colon = text.find(':');
  // At least one digit and at most ten are allowed before the colon.
  if (colon == std::string_view::npos || colon == 0 || colon > 10) return false;
  std::string_view digits = text.substr(0, colon);
  if (digits.size() > 1 && digits[0] == '0') return false;
  auto length = base::parseDecimal<std::size_t>(digits);
  if (!length) return false;
  n = *length;
  text.remove_prefix(colon + 1);
  // From "5:hello" this leaves "hello" and n = 5; "6:hello" fails here. Callers rely on it: their
  // substr and remove_prefix calls with n stay within the text.
  return n <= text.size();
}

}  // namespace

std::string base64UrlEncode(std::string_view bytes) {
  // For 16 bytes this reserves 18 / 3 * 4 + 1 = 25 characters, of which 24 are kept.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');  // with room for the NUL OpenSSL adds
  std::size_t written = 0;
  // OpenSSL counts in int: long inputs go in whole groups of three bytes at a time.
  constexpr std::size_t kBlock = 3 << 20;
  for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
    std::size_t n = std::min(kBlock, bytes.size() - at);
    // The NUL that ends one block lies at the new value of written, where the next block
    // overwrites it; the resize below cuts off the last one.
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                        static_cast<int>(n)));
  }
  out.resize(written);
  // The URL-safe alphabet differs from the standard one in its last two digits.
  std::ranges::replace(out, '+', '-');
  std::ranges::replace(out, '/', '_');
  return out;
}

base::Result<std::string> base64UrlDecode(std::string_view text) {
  // Empty text passes every check and decodes to an empty string, which is what a session without
  // values needs.
  if (text.size() % 4 != 0) return base::fail("base64: length is not a multiple of 4");
  // One or two "=" may end the text; every other character is a digit of the URL-safe
  // alphabet, turned into the standard alphabet for OpenSSL.
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  std::string standard(text);
  // Stops short of the padding, so an "=" anywhere else is refused as an invalid character.
  for (std::size_t i = 0; i + pad < text.size(); ++i) {
    char c = text[i];
    if (c == '-') {
      standard[i] = '+';
    } else if (c == '_') {
      standard[i] = '/';
    } else if (!base::isAsciiAlnum(c)) {
      return base::fail("base64: invalid character at offset " + std::to_string(i));
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  constexpr std::size_t kBlock = 4 << 20;
  std::size_t decoded = 0;
  for (std::size_t at = 0; at < standard.size(); at += kBlock) {
    std::size_t n = std::min(kBlock, standard.size() - at);
    int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + decoded),
                              reinterpret_cast<const unsigned char*>(standard.data() + at), static_cast<int>(n));
    if (len < 0) return base::fail("base64: cannot be decoded");
    decoded += static_cast<std::size_t>(len);
  }
  // Padded text has at least four characters, so decoded is at least 3 and the subtraction cannot
  // wrap. "_w==" decodes to FF 00 00 and is cut to the single byte FF.
  out.resize(decoded - pad);  // OpenSSL gives the padding as zero bytes
  // Every byte string has one encoding: bits that the padding leaves unused are zero.
  if (base64UrlEncode(out) != text) return base::fail("base64: non-zero padding bits");
  return out;
}

// Writes each key and value behind its length: key "a" with value "xy" becomes "1:a2:xy". The
// lengths let both hold any byte, ":" included, without escaping.
std::string serializeValues(const SessionValues& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    out += std::to_string(k.size());
    out += ':';
    out += k;
    out += std::to_string(v.size());
    out += ':';
    out += v;
  }
  return out;
}

base::Result<SessionValues> deserializeValues(std::string_view text) {
  SessionValues values;
  while (!text.empty()) {
    std::size_t n = 0;
    if (!readLength(text, n)) return base::fail("session values: malformed key length");
    std::string key(text.substr(0, n));
    text.remove_prefix(n);
    if (!readLength(text, n)) return base::fail("session values: malformed value length");
    std::string value(text.substr(0, n));
    text.remove_prefix(n);
    // emplace does not overwrite, so a second entry with the same key is reported instead of being
    // silently dropped.
    if (!values.emplace(std::move(key), std::move(value)).second) return base::fail("session values: repeated key");
  }
  return values;
}

base::Result<std::string> SessionStore::encode(std::string_view name, const SessionValues& values,
                                               std::int64_t now) const {
  if (key_.empty()) return base::fail("session store has no signing key");
  // Encoding the payload before signing keeps "|" out of it, so decode can split at the
  // separators.
  std::string payload = base64UrlEncode(serializeValues(values));
  std::string timestamp = std::to_string(now);
  auto m = mac(key_, name, timestamp, payload);
  if (!m) return std::unexpected(m.error());
  std::string signedText;
  signedText.reserve(timestamp.size() + payload.size() + m->size() + 2);
  signedText.append(timestamp).append("|").append(payload).append("|").append(*m);
  std::string value = base64UrlEncode(signedText);
  // The same limit that decode applies, so no cookie is issued that would be refused for its
  // length. Base64 is applied twice: 30 serialized bytes become a 40-character payload, and with a
  // ten-digit timestamp, two separators and the MAC that makes 84 bytes, or 112 characters.
  if (value.size() > kMaxCookieValue) return base::fail("session cookie value too long");
  return value;
}

base::Result<SessionValues> SessionStore::decode(std::string_view name, std::string_view cookieValue,
                                                 std::int64_t now) const {
  if (key_.empty()) return base::fail("session store has no signing key");
  // Checked before any decoding, which bounds the work an oversized cookie can cause.
  if (cookieValue.size() > kMaxCookieValue) return base::fail("session cookie value too long");
  auto signedText = base64UrlDecode(cookieValue);
  if (!signedText) return base::fail("session cookie: " + signedText.error().message);

  std::string_view text = *signedText;
  // Splits at the first two separators, not the last, because the binary MAC may itself contain
  // "|".
  std::size_t first = text.find('|');
  std::size_t second = first == std::string_view::npos ? first : text.find('|', first + 1);
  if (second == std::string_view::npos) return base::fail("session cookie: not timestamp|payload|mac");
  std::string_view timestamp = text.substr(0, first);
  std::string_view payload = text.substr(first + 1, second - first - 1);
  std::string_view macPart = text.substr(second + 1);

  auto want = mac(key_, name, timestamp, payload);
  if (!want) return std::unexpected(want.error());
  // The sizes are compared first because CRYPTO_memcmp reads want->size() bytes from both sides.
  // Its running time does not depend on where the bytes differ.
  if (macPart.size() != want->size() || CRYPTO_memcmp(macPart.data(), want->data(), want->size()) != 0) {
    return base::fail("session cookie: signature does not verify");
  }

  auto ts = base::parseDecimal<std::int64_t>(timestamp);
  if (!ts) return base::fail("session cookie: timestamp is not a decimal integer");
  // now - kSessionMaxAge cannot overflow for any clock this side of the year 292e9.
  if (*ts < now - kSessionMaxAge) return base::fail("session cookie: expired");

  auto serialized = base64UrlDecode(payload);
  if (!serialized) return base::fail("session payload: " + serialized.error().message);
  return deserializeValues(*serialized);
}

base::Result<std::string> SessionStore::tag(std::string_view purpose, std::string_view text) const {
  if (key_.empty()) return base::fail("session store has no signing key");
  // The empty timestamp makes the message purpose "||" text, whereas a cookie's message has digits
  // between the bars.
  auto m = mac(key_, purpose, "", text);
  if (!m) return std::unexpected(m.error());
  // Keeps the first 16 of the 32 MAC bytes, which encode to 24 characters including "==".
  return base64UrlEncode(std::string_view(*m).substr(0, 16));
}

// Replaces the store without a lock, so it must finish before other threads use the store.
void initSessionStore(std::string key) { theStore() = SessionStore(std::move(key)); }

const SessionStore& sessionStore() { return theStore(); }

// The first call for a request decodes the cookie; later calls return the same Session, so changes
// made through the reference are visible to them. A cookie that is refused is not an error to the
// caller: the session is empty and why receives the reason. With no cookie the session is empty
// too, but the reason stays empty.
Session& getSession(http::Request& r, std::string* why) {
  struct Slot {
    Session session;
    std::string report;
  };
  auto [it, fresh] = r.locals.try_emplace(std::string(kLocalsKey));
  if (!fresh) {
    // An entry that holds some other type gives null here and is overwritten below.
    if (auto* slot = std::any_cast<Slot>(&it->second)) {
      if (why) *why = slot->report;
      return slot->session;
    }
  }
  const SessionStore& store = sessionStore();
  Slot slot;
  slot.session.cookie = store.settings();
  if (auto value = http::cookieValue(r, kSessionCookieName)) {
    auto values = store.decode(kSessionCookieName, *value, nowSeconds());
    if (values) {
      slot.session.values = std::move(*values);
    } else {
      slot.report = std::move(values.error().message);
    }
  }
  it->second = std::move(slot);
  // The reference must point into r.locals, not at the local slot, which is moved from and ends
  // with this call.
  auto& stored = *std::any_cast<Slot>(&it->second);
  if (why) *why = stored.report;
  return stored.session;
}

// Signs the values as they are now, so later changes need another save. Every save carries a fresh
// timestamp, which restarts the session's age. On failure no Set-Cookie header is added.
base::Result<void> saveSession(http::Request&, http::ResponseWriter& w, const Session& s) {
  std::int64_t now = nowSeconds();
  auto value = sessionStore().encode(kSessionCookieName, s.values, now);
  if (!value) return std::unexpected(value.error());

  http::SetCookie c;
  c.name = std::string(kSessionCookieName);
  c.value = std::move(*value);
  c.path = s.cookie.path;
  c.domain = s.cookie.domain;
  c.maxAge = s.cookie.maxAge;
  // With now = 1000 and maxAge = 3600 the expiry is 4600. A maxAge of 0 leaves expiresUnix
  // untouched.
  if (s.cookie.maxAge > 0) {
    c.expiresUnix = now + s.cookie.maxAge;
  } else if (s.cookie.maxAge < 0) {
    c.expiresUnix = 1;  // 1970-01-01 00:00:01 GMT: the browser drops the cookie at once
  }
  c.secure = s.cookie.secure;
  c.httpOnly = s.cookie.httpOnly;
  c.partitioned = s.cookie.partitioned;
  c.sameSite = s.cookie.sameSite;
  w.headers().add("Set-Cookie", http::formatSetCookie(c));
  return {};
}

}  // namespace zarvo::auth
