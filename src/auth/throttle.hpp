#pragma once
// Login throttling. Failed logins are counted over a sliding window per client address
// and per (user name, client address). Once a count reaches its limit, further attempts
// from there are refused without looking at the password until a delay has passed;
// every failure beyond the limit doubles the delay, up to the window itself. A success
// clears the address's count and that user's count at the address. Nothing is counted
// per user name alone: a guesser elsewhere can never lock the real user out.
//
// The counts live in this process's memory: each instance behind a load balancer counts
// only the attempts it saw, and a restart forgets them.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zarvo::auth {

struct ThrottleSettings {
  std::chrono::seconds window{900};    // how long a failure counts
  unsigned addressLimit = 10;          // failures from one address before refusing
  unsigned userLimit = 5;              // failures for one user name from one address
  std::chrono::seconds firstDelay{1};  // the wait after the failure that reaches a limit
};

// What the throttle holds now, for operations' metrics.
struct ThrottleCounts {
  std::size_t trackedKeys = 0;   // addresses and (user, address) pairs with failures
  std::size_t refusingKeys = 0;  // of those, how many refuse attempts right now
  std::uint64_t failures = 0;    // failed logins recorded since start
  std::uint64_t refused = 0;     // attempts refused since start
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginThrottle(ThrottleSettings settings = {}, std::size_t capacity = 100000)
      : settings_(settings), capacity_(capacity) {}

  // 0 when an attempt for `user` from `address` may go on at `now`; otherwise the whole
  // seconds (at least 1) until it may. A refusal is counted.
  std::int64_t retryAfter(std::string_view address, std::string_view user, Clock::time_point now);
  void failed(std::string_view address, std::string_view user, Clock::time_point now);
  void succeeded(std::string_view address, std::string_view user);

  ThrottleCounts counts(Clock::time_point now) const;
  const ThrottleSettings& settings() const { return settings_; }

 private:
  struct Entry {
    std::deque<Clock::time_point> failures;  // within the window, oldest first
    Clock::time_point until{};               // attempts refused before this
  };
  void prune(Entry& e, Clock::time_point now) const;
  void record(const std::string& key, unsigned limit, Clock::time_point now);
  void makeRoom(Clock::time_point now);

  ThrottleSettings settings_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t failures_ = 0;
  std::uint64_t refused_ = 0;
};

// The address under which a client's failures are counted: an IPv4 address as it is,
// an IPv6 address as its /64 network (one subscriber usually holds a whole /64).
std::string throttleAddress(std::string_view clientAddress);

// The process's throttle: made at start before serving, from the settings.
void initLoginThrottle(ThrottleSettings settings);
LoginThrottle& loginThrottle();

}  // namespace zarvo::auth
