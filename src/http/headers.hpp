#pragma once
// Header fields of a request or response: order kept, names compared without case,
// a name may repeat (Set-Cookie).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace zarvo::http {

using base::equalsIgnoreCase;

// A header value without the optional white space (blanks and tabs) around it.
inline std::string_view trimSpace(std::string_view s) { return base::trim(s, base::kSpaceTab); }

// A Content-Length value: decimal digits only, around them optional white space. Nothing
// for anything else, and for more than 19 digits (beyond any body and near the top of a
// 64-bit count), so that no caller has to guard against an overflow of its own.
inline std::optional<std::uint64_t> parseContentLength(std::string_view value) {
  value = trimSpace(value);
  if (value.size() > 19) return std::nullopt;
  return base::parseDecimal<std::uint64_t>(value);
}

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of the field; empty when absent.
  std::string_view get(std::string_view name) const {
    for (const auto& [n, v] : fields_)
      if (equalsIgnoreCase(n, name)) return v;
    return {};
  }
  bool has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
  }
  std::vector<std::string_view> all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : fields_)
      if (equalsIgnoreCase(n, name)) out.push_back(v);
    return out;
  }
  // Replaces every field of that name with one.
  void set(std::string name, std::string value) {
    remove(name);
    fields_.emplace_back(std::move(name), std::move(value));
  }
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  void remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
  }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace zarvo::http
