/*
 * Sends systemd its state messages through sd_notify and, when a watchdog is configured, feeds it
 * from a background thread.
 */
#include "ops/service_manager.hpp"

#include <systemd/sd-daemon.h>

#include <thread>

#include "base/threads.hpp"

namespace zarvo::ops {

void notifyReady() { (void)sd_notify(0, "READY=1"); }

void notifyStopping() { (void)sd_notify(0, "STOPPING=1"); }

std::chrono::microseconds startWatchdog(std::function<bool(std::chrono::milliseconds)> alive) {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::chrono::microseconds(0);
  auto interval = std::chrono::microseconds(usec);
  auto half = interval / 2;
  // Detached and endless, so whatever alive captures must stay valid until the process ends.
  std::thread([alive = std::move(alive), half] {
    base::nameThread("watchdog");
    auto maxAge = std::chrono::duration_cast<std::chrono::milliseconds>(half);
    for (;;) {
      std::this_thread::sleep_for(half);
      // An empty alive counts as yes; a no only skips this ping, and the next round asks again.
      if (!alive || alive(maxAge)) (void)sd_notify(0, "WATCHDOG=1");
    }
  }).detach();
  return interval;
}

}  // namespace zarvo::ops
