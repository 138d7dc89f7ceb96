#pragma once
// Helpers shared by the template engine's tests.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "tmpl/template.hpp"

namespace zarvo::tmpl::testing {

// Parses `text` as the template "t" and runs it with `data`; the output, or the error
// text prefixed with "ERROR: ".
inline std::string render(std::string_view text, const Value& data = Value(), TemplateSet* set = nullptr) {
  TemplateSet local("t");
  TemplateSet& s = set ? *set : local;
  if (auto r = s.parse("t", text); !r) return "ERROR: " + r.error().message;
  auto out = executeToString(s, "t", data);
  if (!out) return "ERROR: " + out.error().message;
  return *out;
}

inline bool isError(const std::string& s) { return s.starts_with("ERROR: "); }

// Prints a table case as its name and its template on one line (the test listing is
// read a line per test): quotes, backslashes and control bytes escaped, UTF-8 kept.
// The PrintTo of each case struct calls it, so failures name the case in words.
inline void printCase(std::ostream* os, std::string_view name, std::string_view text) {
  *os << name << ": \"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': *os << "\\n"; break;
      case '\t': *os << "\\t"; break;
      case '\r': *os << "\\r"; break;
      case '"': *os << "\\\""; break;
      case '\\': *os << "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          *os << "\\x"
              << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 0xf];
        else
          *os << ch;
    }
  }
  *os << '"';
}

}  // namespace zarvo::tmpl::testing
