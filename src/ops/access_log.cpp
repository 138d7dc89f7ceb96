/*
 * Turns finished requests into text lines and writes them from one background thread, so that
 * callers do not wait for the disk. record() formats the line on the calling thread and appends it
 * to a buffer guarded by mu_; run() swaps that buffer out and writes it without holding the lock.
 * A reopen request only raises a flag, and the writer thread itself replaces the descriptor
 * between batches. flush() waits until the buffer is empty and no batch is being written, and the
 * destructor joins the writer after its last batch.
 */
#include "ops/access_log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/compile.h>
#include <fmt/format.h>

#include <iterator>

#include "base/file_descriptor.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

namespace zarvo::ops {
namespace {

// Indexed by tm_mon, which starts at 0. Fixed English names keep the stamp independent of the
// process's locale.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct LocalTime {
  std::tm tm{};
  // Seconds east of UTC, negative to the west.
  long offsetSeconds = 0;
  int millis = 0;
};

LocalTime localTime(std::chrono::system_clock::time_point t) {
  LocalTime out;
  auto since = t.time_since_epoch();
  std::time_t secs = static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  out.millis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
  if (out.millis < 0) out.millis += 1000;
  // localtime_r takes the time zone's lock on every call: once a second per thread is
  // enough for lines that all fall within a few seconds.
  thread_local std::time_t cachedSecs = 0;
  thread_local std::tm cachedTm{};
  // Needed because a cachedSecs of 0 is also a real time, so it cannot mark the cache as unfilled.
  thread_local bool cached = false;
  if (!cached || secs != cachedSecs) {
    localtime_r(&secs, &cachedTm);
    cachedSecs = secs;
    cached = true;
  }
  // Only the calendar fields come from the cache; the milliseconds were computed for this very
  // call.
  out.tm = cachedTm;
  out.offsetSeconds = out.tm.tm_gmtoff;
  return out;
}

// "+0700" (combined) or "+07:00" (RFC 3339).
std::string offsetText(long seconds, bool colon) {
  char sign = seconds < 0 ? '-' : '+';
  // The sign is split off first so that division works on a positive number: 25200 gives 420
  // minutes and "+0700", -12600 gives 210 and "-0330".
  long m = (seconds < 0 ? -seconds : seconds) / 60;
  return colon ? fmt::format("{}{:02}:{:02}", sign, m / 60, m % 60) : fmt::format("{}{:02}{:02}", sign, m / 60, m % 60);
}

// Text of a quoted field with control bytes, '"' and '\' escaped.
void appendEscaped(std::string& out, std::string_view s) {
  // Iterating as unsigned char keeps bytes from 0x80 up out of the control range, so UTF-8 passes
  // unchanged. A newline becomes \x0A, which keeps an entry on one line.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

// A field of the combined format: "-" when empty; control bytes, '"' and '\' escaped.
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  if (s.empty()) out += '-';
  appendEscaped(out, s);
  out += '"';
}

// An unquoted field (address, user): "-" when empty, never a blank or control byte.
void appendBare(std::string& out, std::string_view s) {
  // Without quotes around it, a blank inside the value would shift every later field, so it is
  // written as \x20.
  if (s.empty()) {
    out += '-';
    return;
  }
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\\')
      out += fmt::format("\\x{:02X}", c);
    else
      out += static_cast<char>(c);
  }
}

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only begin an overlong form of an ASCII
  // character.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values above 0x10FFFF. E0 80 AF, for example, decodes
  // to 0x2F, which is below 0x800, and so gives 0.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void appendJsonText(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04x}", c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (std::size_t n = utf8Length(s, i); n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += fmt::format("\\u{:04x}", c);
      ++i;
    }
  }
  out += '"';
}

void appendJsonOptional(std::string& out, std::string_view s) {
  if (s.empty())
    out += "null";
  else
    appendJsonText(out, s);
}

// Only the value 10 is told apart; any other version is written as HTTP/1.1.
std::string_view protocol(unsigned version) { return version == 10 ? "HTTP/1.0" : "HTTP/1.1"; }

// The log that SIGUSR1 acts on, or null. Atomic because the signal handler reads it.
std::atomic<AccessLog*> reopenTarget{nullptr};

void onUser1(int) {
  if (AccessLog* log = reopenTarget.load()) log->reopen();
}

// O_APPEND puts each write at the file's current end, and O_CREAT makes a new file when the old
// one has been renamed away.
int openFile(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640); }

}  // namespace

std::string formatCombined(const AccessEntry& e) {
  LocalTime t = localTime(e.time);
  std::string out;
  out.reserve(160 + e.target.size() + e.userAgent.size() + e.referrer.size());
  appendBare(out, e.client);
  out += " - ";
  appendBare(out, e.user);
  // The stamp changes once a second: written once a second per thread.
  thread_local std::string stamp;
  thread_local std::tm stampTm{};
  thread_local long stampOffset = 0;
  // Compares the seconds first, the field most likely to differ. The offset is compared as well,
  // because the same clock time can return with another offset when daylight saving ends.
  if (stamp.empty() || t.tm.tm_sec != stampTm.tm_sec || t.tm.tm_min != stampTm.tm_min ||
      t.tm.tm_hour != stampTm.tm_hour || t.tm.tm_mday != stampTm.tm_mday || t.tm.tm_mon != stampTm.tm_mon ||
      t.tm.tm_year != stampTm.tm_year || t.offsetSeconds != stampOffset) {
    stamp =
        fmt::format(" [{:02}/{}/{:04}:{:02}:{:02}:{:02} {}] ", t.tm.tm_mday, kMonths[t.tm.tm_mon], t.tm.tm_year + 1900,
                    t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, offsetText(t.offsetSeconds, false));
    stampTm = t.tm;
    stampOffset = t.offsetSeconds;
  }
  out += stamp;
  if (e.method.empty()) {
    out += "\"-\"";  // refused before a whole request line came
  } else {
    // The three parts share one pair of quotes, so each is only escaped here.
    out += '"';
    appendEscaped(out, e.method);
    out += ' ';
    appendEscaped(out, e.target);
    out += ' ';
    out += protocol(e.version);
    out += '"';
  }
  fmt::format_to(std::back_inserter(out), FMT_COMPILE(" {} {} "), e.status, e.bytes);
  appendQuoted(out, e.referrer);
  out += ' ';
  appendQuoted(out, e.userAgent);
  // The duration in milliseconds follows the usual combined fields as an extra last one.
  fmt::format_to(std::back_inserter(out), FMT_COMPILE(" {:.3f}\n"), e.durationMs);
  return out;
}

std::string formatJson(const AccessEntry& e) {
  LocalTime t = localTime(e.time);
  std::string out;
  out.reserve(200 + e.target.size() + e.userAgent.size() + e.referrer.size());
  out += fmt::format("{{\"time\":\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}\",\"client\":", t.tm.tm_year + 1900,
                     t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.millis,
                     offsetText(t.offsetSeconds, true));
  appendJsonText(out, e.client);
  out += ",\"method\":";
  appendJsonText(out, e.method);
  out += ",\"target\":";
  appendJsonText(out, e.target);
  out += fmt::format(",\"protocol\":\"{}\",\"status\":{},\"bytes\":{},\"duration_ms\":{:.3f},\"referrer\":",
                     protocol(e.version), e.status, e.bytes, e.durationMs);
  // Absent optional fields become null, while client, method and target above are written as
  // strings even when empty.
  appendJsonOptional(out, e.referrer);
  out += ",\"user_agent\":";
  appendJsonOptional(out, e.userAgent);
  out += ",\"user\":";
  appendJsonOptional(out, e.user);
  out += "}\n";
  return out;
}

std::optional<AccessLogFormat> parseAccessLogFormat(std::string_view text) {
  if (text == "combined") return AccessLogFormat::combined;
  if (text == "json") return AccessLogFormat::json;
  return std::nullopt;
}

// A file that cannot be opened is reported here, before any thread exists.
base::Result<std::unique_ptr<AccessLog>> AccessLog::open(const std::string& destination, AccessLogFormat format) {
  int fd = STDERR_FILENO;
  if (destination != "stderr") {
    fd = openFile(destination);
    if (fd < 0) return base::fail(fmt::format("cannot open {}: {}", destination, std::strerror(errno)));
  }
  return std::unique_ptr<AccessLog>(new AccessLog(destination, format, fd));
}

AccessLog::AccessLog(std::string destination, AccessLogFormat format, int fd)
    : destination_(std::move(destination)), format_(format), fd_(fd), toStderr_(fd == STDERR_FILENO) {
  // Started in the constructor's body, when all members are initialised, because the thread uses
  // them at once.
  writer_ = std::thread([this] {
    base::nameThread("access log");
    run();
  });
}

AccessLog::~AccessLog() {
  // Clears the signal target only if it is this log, so another one registered since stays in
  // place.
  if (reopenTarget.load() == this) reopenTarget.store(nullptr);
  {
    // Set under the lock so that the writer cannot miss it between testing its wait condition and
    // falling asleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
  // Only after the join, as the writer uses the descriptor to the end. Standard error belongs to
  // the process and stays open.
  if (!toStderr_ && fd_ >= 0) ::close(fd_);
}

void AccessLog::record(const AccessEntry& e) {
  std::string line = format_ == AccessLogFormat::json ? formatJson(e) : formatCombined(e);
  bool wake;
  {
    std::lock_guard lock(mu_);
    // When the writer falls behind, the new line is dropped whole and counted; the caller neither
    // waits nor grows the buffer past the limit.
    if (pending_.size() + line.size() > kMaxPendingBytes) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // True only for the line that crosses the threshold. Were kWakeBytes 1000, a 200-byte line
    // arriving at 900 would wake the writer, and the next one at 1100 would not.
    wake = pending_.size() < kWakeBytes && pending_.size() + line.size() >= kWakeBytes;
    pending_ += line;
    ++pendingLines_;
  }
  if (wake) wake_.notify_one();
}

void AccessLog::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  flushing_ = true;
  wake_.notify_one();
  // An empty buffer is not enough: a batch already swapped out may still be on its way to the
  // file, which writing_ shows. After the limit it returns all the same.
  drained_.wait_for(lock, limit, [this] { return pending_.empty() && !writing_; });
}

void AccessLog::reopen() {
  reopen_.store(true);
  // The writer looks at the flag at least a few times a second; no lock here, so that
  // a signal handler may call this.
}

bool AccessLog::reopenFile() {
  if (toStderr_) return true;
  // The new file is opened before the old one is closed, so a failure leaves a working descriptor.
  int fd = openFile(destination_);
  if (fd < 0) {
    base::logf("access log: cannot open {} again, still writing to the old file: {}", destination_,
               std::strerror(errno));
    return false;
  }
  ::close(fd_);
  fd_ = fd;
  return true;
}

void AccessLog::writeOut(const std::string& batch) {
  // On standard error each line goes out in one write of its own, so that lines of the
  // process's other log never land inside one; a file takes the batch at once.
  // A failed write loses those lines only; the next batch tries again.
  if (!toStderr_) {
    (void)base::writeAll(fd_, batch);
    return;
  }
  std::size_t start = 0;
  while (start < batch.size()) {
    std::size_t end = batch.find('\n', start);
    // Takes the newline into the piece; a batch without a final newline is written up to its end.
    end = end == std::string::npos ? batch.size() : end + 1;
    (void)base::writeAll(fd_, std::string_view(batch).substr(start, end - start));
    start = end;
  }
}

void AccessLog::run() {
  std::string batch;
  for (;;) {
    std::size_t lines = 0;
    bool stop;
    {
      std::unique_lock lock(mu_);
      // Woken early only for a full batch, a flush, a reopen or the stop.
      wake_.wait_for(lock, kWriteEvery,
                     [this] { return stopping_ || pending_.size() >= kWakeBytes || flushing_ || reopen_.load(); });
      flushing_ = false;
      // batch is empty here, so the swap takes the lines and hands its spare capacity back to
      // record(), with the lock held only briefly.
      batch.swap(pending_);
      pending_.clear();
      lines = pendingLines_;
      pendingLines_ = 0;
      stop = stopping_;
      // Set in the same locked section as the swap; otherwise flush() could see an empty buffer
      // and return before the batch is written.
      writing_ = !batch.empty();
    }
    // exchange() reads and clears in one step, so a request made during the reopening is kept for
    // the next round. Done before writing, so this batch already goes to the new file.
    if (reopen_.exchange(false)) reopenFile();
    if (!batch.empty()) {
      writeOut(batch);
      written_.fetch_add(lines, std::memory_order_relaxed);
      batch.clear();
      if (batch.capacity() > kMaxPendingBytes) batch.shrink_to_fit();
      {
        std::lock_guard lock(mu_);
        writing_ = false;
      }
      drained_.notify_all();
    }
    if (stop) {
      // Lines may have been added while the last batch was written; then the loop runs once more,
      // without waiting since stopping_ is set.
      std::lock_guard lock(mu_);
      if (pending_.empty()) return;
    }
  }
}

void reopenOnUser1(AccessLog& log) {
  // Stored before the handler is installed, so the first signal already finds a log. A later call
  // replaces the earlier log.
  reopenTarget.store(&log);
  struct sigaction sa {};
  sa.sa_handler = onUser1;
  sigemptyset(&sa.sa_mask);
  // Lets system calls that support it resume after the signal instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGUSR1, &sa, nullptr);
}

}  // namespace zarvo::ops
