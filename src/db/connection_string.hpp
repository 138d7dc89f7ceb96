#pragma once
// The connection string of the database pool: entries "key=value" separated by ";".
// Keys are matched without regard to letter case; blanks around keys and values are
// dropped; empty entries (";;", a trailing ";") are ignored. A value that must hold a
// ";" or begin or end with a blank is written in braces: password={a;b}, with "}}"
// standing for one "}" inside. When a key appears twice the last entry wins.
//
//   server=db.example;user id=web;password=secret;port=1433;database=CONFIG;encrypt=disable
//   driver=sqlite;dir=/var/lib/zarvo
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace zarvo::db {

class ConnectionSettings {
 public:
  // The value of `key` (any letter case), or nothing when the string lacks it.
  std::optional<std::string> get(std::string_view key) const;
  // The value of `key`, or `fallback` when the string lacks it.
  std::string value(std::string_view key, std::string_view fallback = {}) const;
  bool has(std::string_view key) const;

  // The "port" entry, already checked to be a number from 1 to 65535.
  std::optional<int> port() const { return port_; }
  // True for "driver=sqlite" (any letter case): the embedded backend.
  bool isSqlite() const;

  // Every entry in the order written, keys in lower case, one per key (last wins).
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

  // Sets an entry (key lowered); used by the parser and by tests.
  void set(std::string_view key, std::string value);

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  std::optional<int> port_;
  friend base::Result<ConnectionSettings> parseConnectionString(std::string_view text);
};

// Fails for an entry without "=", an empty key, an unterminated brace value, or a port
// that is not a number from 1 to 65535. The message names the entry by its position
// and key, never by its value text (a password may be the broken part). Unknown keys
// are kept; what they mean is the backend's affair.
base::Result<ConnectionSettings> parseConnectionString(std::string_view text);

}  // namespace zarvo::db
