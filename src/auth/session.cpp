#include "auth/session.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <any>
#include <array>
#include <charconv>
#include <chrono>

namespace zarvo::auth {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kLocalsKey = "zarvo.auth.session";
constexpr std::size_t kMacSize = 32;

SessionStore& theStore() {
  static SessionStore store;
  return store;
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int decodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// HMAC-SHA256 under `key` over name "|" timestamp "|" payload.
base::Result<std::string> mac(std::string_view key, std::string_view name, std::string_view timestamp,
                              std::string_view payload) {
  std::string message;
  message.reserve(name.size() + timestamp.size() + payload.size() + 2);
  message.append(name).append("|").append(timestamp).append("|").append(payload);
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
           &len) == nullptr ||
      len != kMacSize) {
    return base::fail("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// A decimal length followed by ":"; no sign, no leading zeros beyond "0" itself.
bool readLength(std::string_view& text, std::size_t& n) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 10) return false;
  std::string_view digits = text.substr(0, colon);
  if (digits.size() > 1 && digits[0] == '0') return false;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || p != digits.data() + digits.size()) return false;
  text.remove_prefix(colon + 1);
  return n <= text.size();
}

}  // namespace

std::string base64UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

base::Result<std::string> base64UrlDecode(std::string_view text) {
  if (text.size() % 4 != 0) return base::fail("base64: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last) {
      if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = 0;
      if (k >= 4 - pad) {
        d = 0;
      } else {
        d = decodeChar(static_cast<unsigned char>(text[i + k]));
        if (d < 0) return base::fail("base64: invalid character at offset " + std::to_string(i + k));
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
    // Bits that the padding leaves unused must be zero.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0))
      return base::fail("base64: non-zero padding bits");
  }
  return out;
}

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
    if (!values.emplace(std::move(key), std::move(value)).second)
      return base::fail("session values: repeated key");
  }
  return values;
}

base::Result<std::string> SessionStore::encode(std::string_view name, const SessionValues& values,
                                               std::int64_t now) const {
  if (key_.empty()) return base::fail("session store has no signing key");
  std::string payload = base64UrlEncode(serializeValues(values));
  std::string timestamp = std::to_string(now);
  auto m = mac(key_, name, timestamp, payload);
  if (!m) return std::unexpected(m.error());
  std::string signedText;
  signedText.reserve(timestamp.size() + payload.size() + m->size() + 2);
  signedText.append(timestamp).append("|").append(payload).append("|").append(*m);
  std::string value = base64UrlEncode(signedText);
  if (value.size() > kMaxCookieValue) return base::fail("session cookie value too long");
  return value;
}

base::Result<SessionValues> SessionStore::decode(std::string_view name, std::string_view cookieValue,
                                                 std::int64_t now) const {
  if (key_.empty()) return base::fail("session store has no signing key");
  if (cookieValue.size() > kMaxCookieValue) return base::fail("session cookie value too long");
  auto signedText = base64UrlDecode(cookieValue);
  if (!signedText) return base::fail("session cookie: " + signedText.error().message);

  std::string_view text = *signedText;
  std::size_t first = text.find('|');
  std::size_t second = first == std::string_view::npos ? first : text.find('|', first + 1);
  if (second == std::string_view::npos) return base::fail("session cookie: not timestamp|payload|mac");
  std::string_view timestamp = text.substr(0, first);
  std::string_view payload = text.substr(first + 1, second - first - 1);
  std::string_view macPart = text.substr(second + 1);

  auto want = mac(key_, name, timestamp, payload);
  if (!want) return std::unexpected(want.error());
  if (macPart.size() != want->size() ||
      CRYPTO_memcmp(macPart.data(), want->data(), want->size()) != 0) {
    return base::fail("session cookie: signature does not verify");
  }

  std::int64_t ts = 0;
  auto [p, ec] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), ts);
  if (timestamp.empty() || ec != std::errc{} || p != timestamp.data() + timestamp.size())
    return base::fail("session cookie: timestamp is not a decimal integer");
  // now - kSessionMaxAge cannot overflow for any clock this side of the year 292e9.
  if (ts < now - kSessionMaxAge) return base::fail("session cookie: expired");

  auto serialized = base64UrlDecode(payload);
  if (!serialized) return base::fail("session payload: " + serialized.error().message);
  return deserializeValues(*serialized);
}

void initSessionStore(std::string key) { theStore() = SessionStore(std::move(key)); }

const SessionStore& sessionStore() { return theStore(); }

Session& getSession(http::Request& r, std::string* why) {
  struct Slot {
    Session session;
    std::string report;
  };
  auto [it, fresh] = r.locals.try_emplace(std::string(kLocalsKey));
  if (!fresh) {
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
  auto& stored = *std::any_cast<Slot>(&it->second);
  if (why) *why = stored.report;
  return stored.session;
}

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
