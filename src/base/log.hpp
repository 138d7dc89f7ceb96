#pragma once
// The process's one logger: each line goes whole to standard error with a single
// write(2), led by the local time as "YYYY/MM/DD HH:MM:SS ". Control characters in
// the message are escaped, so a value that came from a request can never start a
// new line or forge one.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace zarvo::base {

void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the message and ends the process at once with exit status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace zarvo::base
