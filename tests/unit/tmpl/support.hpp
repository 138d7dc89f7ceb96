#pragma once
// Helpers shared by the template engine's tests.
#include <gtest/gtest.h>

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

}  // namespace zarvo::tmpl::testing
