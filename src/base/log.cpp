#include "base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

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

void writeLine(std::string_view message) {
  std::string line = logStamp();
  line += message;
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

// The process's filter and the thread that writes the counts when a window ends. The
// thread starts with the first line held back.
struct Repeats {
  std::mutex mutex;
  std::condition_variable wake;
  RepeatFilter filter;
  bool threadStarted = false;
  RepeatFilter::Clock::time_point lastSweep{};

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      auto next = filter.nextExpiry();
      if (next == RepeatFilter::Clock::time_point::max()) {
        wake.wait(lock);
      } else {
        wake.wait_until(lock, next);
      }
      for (const std::string& line : filter.expire(RepeatFilter::Clock::now())) writeLine(line);
    }
  }
};

// Starts the thread that writes the counts, once; true when this call started it. Called
// with the mutex held.
bool startThread(Repeats& r) {
  if (r.threadStarted) return false;
  r.threadStarted = true;
  try {
    std::thread([&r] { r.run(); }).detach();
  } catch (...) {
    // Without the thread, counts are written with the next line instead.
  }
  return true;
}

Repeats& repeats() {
  static Repeats* r = new Repeats;  // never destroyed: its thread outlives static destruction
  return *r;
}

}  // namespace

std::string clip(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back up to the start of a UTF-8 sequence (continuation bytes are 10xxxxxx).
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}…({} bytes)", text.substr(0, cut), text.size());
}

bool RepeatFilter::admit(const std::string& message, Clock::time_point now) {
  auto it = seen_.find(message);
  if (it != seen_.end()) {
    if (now - it->second.since < window_) {
      if (it->second.written < burst_) {
        ++it->second.written;
        return true;
      }
      ++it->second.copies;
      return false;
    }
    return true;  // its window has ended; expire() reports it and forgets it
  }
  if (seen_.size() < capacity_) seen_.emplace(message, Seen{now});
  return true;
}

std::vector<std::string> RepeatFilter::expire(Clock::time_point now) {
  std::vector<std::pair<Clock::time_point, std::string>> ended;
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (now - it->second.since >= window_) {
      if (it->second.copies > 0)
        ended.emplace_back(it->second.since, fmt::format("{} [repeated {} more times]", it->first, it->second.copies));
      it = seen_.erase(it);
    } else {
      ++it;
    }
  }
  std::ranges::sort(ended, {}, &std::pair<Clock::time_point, std::string>::first);
  std::vector<std::string> out;
  out.reserve(ended.size());
  for (auto& e : ended) out.push_back(std::move(e.second));
  return out;
}

RepeatFilter::Clock::time_point RepeatFilter::nextExpiry() const {
  auto next = Clock::time_point::max();
  for (const auto& [message, seen] : seen_) next = std::min(next, seen.since + window_);
  return next;
}

void logLine(std::string_view message) {
  std::string text =
      escapeControls(message.size() > kMaxLogMessage ? clip(message, kMaxLogMessage) : std::string(message));
  Repeats& r = repeats();
  std::unique_lock lock(r.mutex);
  auto now = RepeatFilter::Clock::now();
  // Counts whose window ended come before the line that follows them (looked for at
  // most ten times a second; the thread writes them otherwise).
  if (now - r.lastSweep >= std::chrono::milliseconds(100)) {
    r.lastSweep = now;
    for (const std::string& line : r.filter.expire(now)) writeLine(line);
  }
  bool write = r.filter.admit(text, now);
  if (!startThread(r)) r.wake.notify_one();
  if (write) writeLine(text);
}

void startLog() {
  Repeats& r = repeats();
  std::lock_guard lock(r.mutex);
  startThread(r);
}

void flushLog() {
  Repeats& r = repeats();
  std::lock_guard lock(r.mutex);
  for (const std::string& line : r.filter.expire(RepeatFilter::Clock::time_point::max())) writeLine(line);
}

void fatal(std::string_view message) {
  flushLog();
  writeLine(escapeControls(message.size() > kMaxLogMessage ? clip(message, kMaxLogMessage) : std::string(message)));
  std::_Exit(1);
}

}  // namespace zarvo::base
