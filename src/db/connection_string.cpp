/*
 * Parses "key=value;..." text into an ordered list of settings and answers lookups on it. The
 * parser walks the text once, handing each finished entry to set(), which keeps one entry per key
 * in lower case. The port is checked only after the last entry, so just the winning value counts:
 * "port=0;port=1433" is accepted.
 */
#include "db/connection_string.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace zarvo::db {

using base::asciiLower;
using base::equalsIgnoreCase;
using base::trim;

std::optional<std::string> ConnectionSettings::get(std::string_view key) const {
  for (const auto& [k, v] : entries_)
    if (equalsIgnoreCase(k, trim(key))) return v;
  return std::nullopt;
}

std::string ConnectionSettings::value(std::string_view key, std::string_view fallback) const {
  if (auto v = get(key)) return *v;
  return std::string(fallback);
}

bool ConnectionSettings::has(std::string_view key) const { return get(key).has_value(); }

bool ConnectionSettings::isSqlite() const {
  auto d = get("driver");
  return d && equalsIgnoreCase(*d, "sqlite");
}

// A repeated key is erased and appended again, so it takes the later position: "a=1;b=2;a=3" is
// kept as b=2, a=3.
void ConnectionSettings::set(std::string_view key, std::string value) {
  std::string k = asciiLower(trim(key));
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == k; });
  if (it != entries_.end()) entries_.erase(it);
  entries_.emplace_back(std::move(k), std::move(value));
}

base::Result<ConnectionSettings> parseConnectionString(std::string_view text) {
  ConnectionSettings out;
  std::size_t pos = 0;
  int index = 0;
  // "<=" lets an empty text or a trailing ";" pass through once more as an empty entry, which then
  // moves pos past the end.
  while (pos <= text.size()) {
    // Empty entries count too: in "a=1;;b" the message names entry 3.
    ++index;
    // The key runs to "=" or to the end of the entry.
    std::size_t keyEnd = pos;
    while (keyEnd < text.size() && text[keyEnd] != '=' && text[keyEnd] != ';') ++keyEnd;
    std::string_view rawKey = text.substr(pos, keyEnd - pos);
    if (keyEnd >= text.size() || text[keyEnd] == ';') {
      if (!trim(rawKey).empty()) return base::fail(fmt::format("connection string: entry {} has no \"=\"", index));
      pos = keyEnd + 1;  // an empty entry
      continue;
    }
    std::string_view key = trim(rawKey);
    // The key ended at the first "=", so later ones belong to the value: "password=a=b" gives
    // "a=b".
    if (key.empty()) return base::fail(fmt::format("connection string: entry {} has an empty key", index));

    // The value: plain text up to ";", or a braced value with "}}" for "}".
    std::size_t p = keyEnd + 1;
    p = std::min(text.find_first_not_of(base::kBlanks, p), text.size());
    std::string value;
    // Braces are special only as the first non-blank character; "a{b" stays plain text.
    if (p < text.size() && text[p] == '{') {
      ++p;
      bool closed = false;
      while (p < text.size()) {
        if (text[p] == '}') {
          // A doubled brace is tested before the closing one: "{a}}b}" adds "a", then "}" for the
          // pair, then "b", and the last "}" closes the value.
          if (p + 1 < text.size() && text[p + 1] == '}') {
            value += '}';
            p += 2;
            continue;
          }
          ++p;
          closed = true;
          break;
        }
        value += text[p++];
      }
      if (!closed)
        return base::fail(fmt::format("connection string: value of \"{}\" has no closing brace", asciiLower(key)));
      // Only blanks may stand between the closing brace and the ";" or the end of the text.
      p = std::min(text.find_first_not_of(base::kBlanks, p), text.size());
      if (p < text.size() && text[p] != ';')
        return base::fail(fmt::format("connection string: text after the braced value of \"{}\"", asciiLower(key)));
    } else {
      std::size_t end = text.find(';', p);
      if (end == std::string_view::npos) end = text.size();
      value = std::string(trim(text.substr(p, end - p)));
      p = end;
    }
    out.set(key, std::move(value));
    // Both branches leave p on the ";" or at the end of the text, so this steps to the next entry
    // or ends the loop.
    pos = p + 1;
  }

  if (auto port = out.get("port")) {
    auto n = base::parseDecimal<int>(*port);
    if (!n || *n < 1 || *n > 65535) return base::fail(fmt::format("connection string: invalid port \"{}\"", *port));
    out.port_ = *n;
  }
  return out;
}

}  // namespace zarvo::db
