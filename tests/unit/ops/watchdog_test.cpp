// The watchdog feed: WATCHDOG=1 goes to the service manager's socket while the process
// says it is alive, and stops while it does not, which is what gets a stalled process
// restarted.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ops/service_manager.hpp"

namespace zarvo::ops {
namespace {

using namespace std::chrono_literals;

// The service manager's end: a datagram socket the process is told about.
class NotifySocket {
 public:
  NotifySocket() {
    path_ = std::filesystem::temp_directory_path() / ("zarvo-notify-" + std::to_string(::getpid()));
    std::filesystem::remove(path_);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~NotifySocket() {
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  const std::filesystem::path& path() const { return path_; }

  // The number of WATCHDOG=1 messages that arrive within `window`.
  int feedsWithin(std::chrono::milliseconds window) {
    int feeds = 0;
    auto end = std::chrono::steady_clock::now() + window;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0us) return feeds;
      timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[256];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0 && std::string(buf, static_cast<std::size_t>(n)).find("WATCHDOG=1") != std::string::npos) ++feeds;
    }
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

TEST(Watchdog, FedOnlyWhileAlive) {
  NotifySocket manager;
  ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "200000", 1);
  ::unsetenv("WATCHDOG_PID");
  static std::atomic<bool> alive{true};
  static std::atomic<long> askedAge{0};
  auto interval = startWatchdog([](std::chrono::milliseconds maxAge) {
    askedAge = maxAge.count();
    return alive.load();
  });
  EXPECT_EQ(interval, 200ms);

  EXPECT_GE(manager.feedsWithin(700ms), 3) << "fed every half interval";
  EXPECT_EQ(askedAge.load(), 100) << "life is asked for within half the interval";

  alive = false;               // a loop stopped turning
  manager.feedsWithin(150ms);  // one feed may have been on its way
  EXPECT_EQ(manager.feedsWithin(800ms), 0) << "a stalled process must stop feeding the watchdog";

  alive = true;
  EXPECT_GE(manager.feedsWithin(700ms), 2) << "fed again once the loops turn";
  // The feeding thread lives on; without the socket's name its messages go nowhere.
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
}

TEST(Watchdog, NoneWithoutTheServiceManagersAsking) {
  ::unsetenv("WATCHDOG_USEC");
  EXPECT_EQ(startWatchdog([](std::chrono::milliseconds) { return true; }), 0us);
}

}  // namespace
}  // namespace zarvo::ops
