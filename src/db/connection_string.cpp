#include "db/connection_string.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace zarvo::db {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> ConnectionSettings::get(std::string_view key) const {
  for (const auto& [k, v] : entries_)
    if (equalsNoCase(k, trim(key))) return v;
  return std::nullopt;
}

std::string ConnectionSettings::value(std::string_view key, std::string_view fallback) const {
  if (auto v = get(key)) return *v;
  return std::string(fallback);
}

bool ConnectionSettings::has(std::string_view key) const { return get(key).has_value(); }

bool ConnectionSettings::isSqlite() const {
  auto d = get("driver");
  return d && equalsNoCase(*d, "sqlite");
}

void ConnectionSettings::set(std::string_view key, std::string value) {
  std::string k = lower(trim(key));
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == k; });
  if (it != entries_.end()) entries_.erase(it);
  entries_.emplace_back(std::move(k), std::move(value));
}

base::Result<ConnectionSettings> parseConnectionString(std::string_view text) {
  ConnectionSettings out;
  std::size_t pos = 0;
  int index = 0;
  while (pos <= text.size()) {
    ++index;
    // The key runs to "=" or to the end of the entry.
    std::size_t keyEnd = pos;
    while (keyEnd < text.size() && text[keyEnd] != '=' && text[keyEnd] != ';') ++keyEnd;
    std::string_view rawKey = text.substr(pos, keyEnd - pos);
    if (keyEnd >= text.size() || text[keyEnd] == ';') {
      if (!trim(rawKey).empty())
        return base::fail(fmt::format("connection string: entry {} has no \"=\"", index));
      pos = keyEnd + 1;  // an empty entry
      continue;
    }
    std::string_view key = trim(rawKey);
    if (key.empty()) return base::fail(fmt::format("connection string: entry {} has an empty key", index));

    // The value: plain text up to ";", or a braced value with "}}" for "}".
    std::size_t p = keyEnd + 1;
    while (p < text.size() && isBlank(text[p])) ++p;
    std::string value;
    if (p < text.size() && text[p] == '{') {
      ++p;
      bool closed = false;
      while (p < text.size()) {
        if (text[p] == '}') {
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
        return base::fail(fmt::format("connection string: value of \"{}\" has no closing brace", lower(key)));
      while (p < text.size() && isBlank(text[p])) ++p;
      if (p < text.size() && text[p] != ';')
        return base::fail(fmt::format("connection string: text after the braced value of \"{}\"", lower(key)));
    } else {
      std::size_t end = text.find(';', p);
      if (end == std::string_view::npos) end = text.size();
      value = std::string(trim(text.substr(p, end - p)));
      p = end;
    }
    out.set(key, std::move(value));
    pos = p + 1;
  }

  if (auto port = out.get("port")) {
    int n = 0;
    const char* first = port->data();
    const char* last = first + port->size();
    auto [ptr, ec] = std::from_chars(first, last, n);
    if (port->empty() || ec != std::errc{} || ptr != last || n < 1 || n > 65535)
      return base::fail(fmt::format("connection string: invalid port \"{}\"", *port));
    out.port_ = n;
  }
  return out;
}

}  // namespace zarvo::db
