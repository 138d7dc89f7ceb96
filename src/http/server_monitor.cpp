/*
 * Keeps a steady-clock stamp per event loop and a callback for the load: attach() sets both up,
 * turned() renews one stamp, and load() and loopsTurning() answer from them until detach() drops
 * the callback.
 */
#include "http/server_monitor.hpp"

namespace zarvo::http {

std::int64_t ServerMonitor::now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::optional<ServerMonitor::Load> ServerMonitor::load() const {
  std::lock_guard lock(mu_);
  if (!source_) return std::nullopt;
  // The callback runs under the lock, so none is in progress once detach() returns; it must not
  // call back into this monitor, as the mutex is not recursive.
  return source_();
}

bool ServerMonitor::loopsTurning(std::chrono::milliseconds maxAge) const {
  std::lock_guard lock(mu_);
  if (!source_ || loops_ == 0) return false;
  std::int64_t limit = now() - maxAge.count();
  for (std::size_t i = 0; i < loops_; ++i)
    if (beats_[i].load(std::memory_order_relaxed) < limit) return false;
  return true;
}

void ServerMonitor::attach(std::function<Load()> source, std::size_t loops) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
  loops_ = loops;
  beats_ = std::make_unique<std::atomic<std::int64_t>[]>(loops);
  // Fresh stamps let a loop that has not turned yet count as turning at first.
  std::int64_t t = now();
  for (std::size_t i = 0; i < loops; ++i) beats_[i].store(t, std::memory_order_relaxed);
}

void ServerMonitor::turned(std::size_t loop) {
  // beats_ is set before the loops run and kept until the process ends: no lock.
  if (loop < loops_) beats_[loop].store(now(), std::memory_order_relaxed);
}

void ServerMonitor::detach() {
  std::lock_guard lock(mu_);
  source_ = nullptr;
}

}  // namespace zarvo::http
