// Connection strings from the fuzzer: what parses is written back in braces and reads
// the same; the SQL Server driver string built from it carries the password unchanged
// when the driver follows the ODBC quoting rule.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db/connection_string.hpp"
#include "db/sqlserver.hpp"

using namespace zarvo::db;

namespace {

std::string braced(std::string_view value) {
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = parseConnectionString(text);
  if (!settings) return 0;

  std::string again;
  for (const auto& [key, value] : settings->entries()) {
    if (key.empty() || key.find_first_of("=;") != std::string::npos) std::abort();
    again += key + "=" + braced(value) + ";";
  }
  auto back = parseConnectionString(again);
  if (!back || back->entries() != settings->entries() || back->port() != settings->port()) std::abort();

  auto driverString = sqlServerDriverString(*settings);
  if (!driverString) return 0;
  std::string driver = settings->value("driver");
  bool odbcQuoting = !driver.empty();
  for (char& c : driver) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (driver.find("tds") != std::string::npos) odbcQuoting = false;
  if (odbcQuoting) {
    auto parsed = parseConnectionString(*driverString);
    if (!parsed) std::abort();
    if (parsed->get("pwd") != settings->get("password")) std::abort();
    if (parsed->get("uid") != settings->get("user id")) std::abort();
  }
  return 0;
}
