#pragma once
// The access log: one line per answered request, in the combined log format or as JSON
// lines. Lines are formatted by the thread that served the request and handed to a
// writer thread of the log's own, so a slow or stalled disk never holds a request up:
// while the writer is behind by more than a bound, new lines are dropped and counted.
// A log file is opened again (by name) when reopen() is called, for log rotation.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"

namespace zarvo::ops {

enum class AccessLogFormat { combined, json };

// One answered request.
struct AccessEntry {
  std::string client;                          // the client's address (the forwarded one only from a trusted proxy)
  std::chrono::system_clock::time_point time;  // when the request arrived
  std::string method;
  std::string target;  // as the client sent it
  unsigned version = 11;
  int status = 0;
  std::uint64_t bytes = 0;  // body bytes of the response
  double durationMs = 0;
  std::string referrer;   // empty when absent
  std::string userAgent;  // empty when absent
  std::string user;       // the staff member's user name; empty for visitors
};

// Combined log format with the duration in milliseconds appended:
//   client - user [10/Oct/2025:13:55:36 +0700] "GET /x HTTP/1.1" 200 2326 "referrer" "agent" 1.234
// Quoted fields escape '"', '\' and control bytes as \" \\ \xHH; absent fields are "-".
std::string formatCombined(const AccessEntry& e);
// One JSON object: time (RFC 3339 local time with offset), client, method, target,
// protocol, status, bytes, duration_ms, referrer, user_agent, user (null when absent).
// Bytes that are not UTF-8 are written as \u00XX.
std::string formatJson(const AccessEntry& e);

class AccessLog {
 public:
  // Lines queued and not yet written beyond which new ones are dropped.
  static constexpr std::size_t kMaxPendingBytes = 4 << 20;
  // The writer takes the queued lines when this much is queued, else every kWriteEvery:
  // waking it for each line would cost a busy server a thread switch per request.
  static constexpr std::size_t kWakeBytes = 64 << 10;
  static constexpr std::chrono::milliseconds kWriteEvery{100};

  // `destination`: "stderr", or the path of a file that is created when missing and
  // appended to. Fails when the file cannot be opened.
  static base::Result<std::unique_ptr<AccessLog>> open(const std::string& destination, AccessLogFormat format);
  ~AccessLog();  // writes what is queued, then stops the writer
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  void record(const AccessEntry& e);
  // Waits (at most `limit`) until every line recorded so far is written. The log stays
  // usable: a handler still running may record more.
  void flush(std::chrono::milliseconds limit = std::chrono::seconds(2));
  // Asks the writer to open the file again by its name (after it was moved away).
  // Safe to call from a signal handler.
  void reopen();

  std::uint64_t written() const { return written_.load(std::memory_order_relaxed); }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  AccessLog(std::string destination, AccessLogFormat format, int fd);
  void run();
  void writeOut(const std::string& batch);
  bool reopenFile();

  std::string destination_;
  AccessLogFormat format_;
  int fd_;
  bool toStderr_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  bool writing_ = false;   // a batch taken from pending_ is being written
  bool flushing_ = false;  // flush() waits: write what is queued now
  std::string pending_;
  std::size_t pendingLines_ = 0;
  bool stopping_ = false;
  std::atomic<bool> reopen_{false};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread writer_;
};

// "combined" or "json"; nothing for any other text.
std::optional<AccessLogFormat> parseAccessLogFormat(std::string_view text);

// Installs a SIGUSR1 handler that asks `log` to reopen its file. The log must outlive
// the process's serving.
void reopenOnUser1(AccessLog& log);

}  // namespace zarvo::ops
