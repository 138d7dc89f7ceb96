#pragma once
// The process's one logger: each line goes whole to standard error with a single
// write(2), led by the local time as "YYYY/MM/DD HH:MM:SS ". Control characters in
// the message are escaped, so a value that came from a request can never start a
// new line or forge one.
//
// A client decides how much it sends and how often: text it supplied goes into a line
// through clip(), and of a line repeated many times within a second only the first few
// copies are written, followed at the end of that second by the same line with the
// number of further copies (" [repeated N more times]"). No line is longer than
// kMaxLogMessage bytes.
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::base {

// How much of one piece of client text a line carries.
inline constexpr std::size_t kClientTextLimit = 200;
// The longest message of a line, whatever it holds.
inline constexpr std::size_t kMaxLogMessage = 16 * 1024;

// The text itself when it is at most `limit` bytes; otherwise its first bytes (at most
// `limit`, never cutting a UTF-8 sequence), "…" and its length: "/backend…(61440 bytes)".
std::string clip(std::string_view text, std::size_t limit = kClientTextLimit);

void logLine(std::string_view message);

// Starts the logger's own thread now rather than at the first line: a process that may
// later run out of descriptors or memory starts it while it still can.
void startLog();

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the counts of repeated lines still held back (at a stop, before exiting).
void flushLog();

// Logs the message and ends the process at once with exit status 1.
[[noreturn]] void fatal(std::string_view message);

// The logger's memory of recent lines. A line not seen within the window is written
// and remembered, and so are its next copies up to `burst` in all; further copies
// within the window are only counted. When the window has passed, its count is
// reported and the line forgotten. At most `capacity` lines are remembered; beyond
// that every line is written.
class RepeatFilter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RepeatFilter(Clock::duration window = std::chrono::seconds(1), std::size_t burst = 10,
                        std::size_t capacity = 1024)
      : window_(window), burst_(burst), capacity_(capacity) {}

  // True when the message is to be written now.
  bool admit(const std::string& message, Clock::time_point now);
  // The count lines of the windows that ended by `now` ("<message> [repeated N more
  // times]"), oldest first; those lines are forgotten.
  std::vector<std::string> expire(Clock::time_point now);
  // When the next window ends, or time_point::max() when none is open.
  Clock::time_point nextExpiry() const;

 private:
  struct Seen {
    Clock::time_point since;
    std::size_t written = 1;
    std::size_t copies = 0;  // held back
  };
  Clock::duration window_;
  std::size_t burst_;
  std::size_t capacity_;
  std::map<std::string, Seen, std::less<>> seen_;
};

}  // namespace zarvo::base
