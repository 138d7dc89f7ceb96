#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstdlib>

namespace zarvo::base {
namespace {

// The message with every control character (and DEL) written as a visible escape.
std::string escapeControls(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (unsigned char c : message) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// The local time stamp that leads a log line: "2025/03/07 14:05:09 ".
std::string logStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

}  // namespace

void logLine(std::string_view message) {
  std::string line = logStamp();
  line += escapeControls(message);
  line += '\n';
  // One write per line keeps concurrent lines whole; loop only on a short write.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void fatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace zarvo::base
