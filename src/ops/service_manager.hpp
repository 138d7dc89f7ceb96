#pragma once
// Telling the service manager (systemd, Type=notify) how the service stands: READY=1
// once it listens, STOPPING=1 when an orderly stop begins, and WATCHDOG=1 at half the
// watchdog interval for as long as the event loops keep turning. Without NOTIFY_SOCKET
// in the environment every call does nothing.
#include <chrono>
#include <functional>

namespace zarvo::ops {

void notifyReady();
void notifyStopping();

// When the service manager asked for a watchdog (WATCHDOG_USEC), starts a thread that
// sends WATCHDOG=1 every half interval while `alive(maxAge)` says yes: `alive` is given
// the longest quiet time allowed and answers whether everything watched has shown
// life within it. A process whose loops stop turning stops feeding the watchdog, and
// the service manager restarts it. Returns the interval, or zero when none was asked.
std::chrono::microseconds startWatchdog(std::function<bool(std::chrono::milliseconds maxAge)> alive);

}  // namespace zarvo::ops
