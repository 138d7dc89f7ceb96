// Parses and executes arbitrary template text. The input is split at NUL bytes into
// up to four templates of one set (the first is executed), so calls between
// templates, redefinitions and escaping across calls get exercised too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tmpl/template.hpp"

using namespace zarvo::tmpl;

namespace {

Value data() {
  Value::List rows{
      Value(Record({{"Name", Value("<script>alert(1)</script>")}, {"Price", Value(45900.5)}, {"N", Value(3)}})),
      Value(Record({{"Name", Value("javascript:alert('x')")}, {"Price", Value(-1.0)}, {"N", Value(0)}})),
  };
  return Value(Value::Map{
      {"S", Value("\"'<>&`${}/*\\\x01\xff")},
      {"U", Value(" JaVaScRiPt:alert(1)")},
      {"I", Value(7)},
      {"F", Value(0.5)},
      {"B", Value(true)},
      {"L", Value(rows)},
      {"M", Value(Value::Map{{"a", Value(1)}, {"b", Value(Value::List{})}})},
      {"H", Value(TrustedHtml{"<b>x</b>"})},
      {"Nil", Value()},
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static const Value model = data();
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  TemplateSet set("main");
  set.addFunction("add", [](std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
  });
  set.addFunction("formatNumber", [](double x) { return std::to_string(x); });
  set.setStepLimit(20000);
  static const char* const names[] = {"main", "a", "b", "main"};
  for (int i = 0; i < 4 && !input.empty(); ++i) {
    std::size_t cut = input.find('\0');
    std::string_view part = input.substr(0, cut);
    input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    if (!set.parse(names[i], part)) return 0;
  }
  std::size_t written = 0;
  auto sink = [&](std::string_view s) {
    written += s.size();
    return written < (1u << 20);
  };
  (void)set.execute(sink, model);
  (void)set.executeTemplate(sink, "a", model);
  return 0;
}
