// Settings files from the fuzzer: what parses holds clean names and one-line values,
// and writing the result back as a file reads the same values again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto values = zarvo::server::parseSettingsFile(text);
  if (!values) return 0;
  std::string again;
  for (const auto& [name, value] : *values) {
    if (name.empty() || name.find_first_of("=\n") != std::string::npos) std::abort();
    if (name.front() == ' ' || name.front() == '\t' || name.back() == ' ' || name.back() == '\t') std::abort();
    if (value.find('\n') != std::string::npos) std::abort();
    // "export " keeps a name that itself begins with "export " whole; the quotes keep
    // the value's blanks and its own quotes.
    again += "export " + name + "=\"" + value + "\"\n";
  }
  auto back = zarvo::server::parseSettingsFile(again);
  if (!back || *back != *values) std::abort();
  return 0;
}
