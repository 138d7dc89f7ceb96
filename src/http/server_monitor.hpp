#pragma once
// What a running server is doing, readable from any thread: open connections, the
// worker pool's load, and whether every event loop still turns. Read by the process's
// numbers and by the service manager's watchdog; filled in by serve().
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zarvo::http {

class ServerMonitor {
 public:
  struct Load {
    std::size_t connections = 0;
    std::size_t workersBusy = 0;    // running a handler
    std::size_t workersQueued = 0;  // requests waiting for a worker
    std::size_t workerThreads = 0;  // started and not yet ended
  };

  // Nothing while no server runs.
  std::optional<Load> load() const;
  // True when a server runs and each of its loops has turned within `maxAge`.
  bool loopsTurning(std::chrono::milliseconds maxAge) const;

  // For serve(): a server with `loops` event loops starts (its load read through
  // `source`), a loop shows it turns, the server ends.
  void attach(std::function<Load()> source, std::size_t loops);
  void turned(std::size_t loop);
  void detach();

 private:
  static std::int64_t now();
  mutable std::mutex mu_;
  std::function<Load()> source_;
  std::size_t loops_ = 0;
  std::unique_ptr<std::atomic<std::int64_t>[]> beats_;  // steady-clock milliseconds of each loop's last turn
};

}  // namespace zarvo::http
