/*
 * Keeps, per key, the times of recent failures and a moment before which attempts are refused.
 * retryAfter only looks keys up, so a refused attempt neither adds an entry nor lengthens the
 * wait. failed passes the address key and the user key through record, which drops expired
 * failures, adds the new one and may move that moment on. prune, record and makeRoom expect the
 * caller to hold the mutex.
 */
#include "auth/throttle.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <memory>

#include "base/text.hpp"

namespace zarvo::auth {

namespace {

// Keys of the two kinds of count; a user name is compared as the database compares it
// (ASCII case ignored) and only its first 256 bytes count.
std::string addressKey(std::string_view address) { return "a " + std::string(address); }
std::string userKey(std::string_view address, std::string_view user) {
  return "u " + std::string(address) + " " + base::asciiLower(user.substr(0, 256));
}

std::unique_ptr<LoginThrottle>& theThrottle() {
  static std::unique_ptr<LoginThrottle> throttle = std::make_unique<LoginThrottle>();
  return throttle;
}

}  // namespace

std::string throttleAddress(std::string_view clientAddress) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(clientAddress), ec);
  // Text that does not parse as an address is its own key, unchanged.
  if (ec || !a.is_v6()) return std::string(clientAddress);
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// Failures are oldest first, so this stops at the first still inside the window; one exactly a
// window old goes.
void LoginThrottle::prune(Entry& e, Clock::time_point now) const {
  while (!e.failures.empty() && now - e.failures.front() >= settings_.window) e.failures.pop_front();
}

std::int64_t LoginThrottle::retryAfter(std::string_view address, std::string_view user, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Clock::time_point until = now;
  for (const std::string& key : {addressKey(address), userKey(address, user)}) {
    auto it = entries_.find(key);
    if (it != entries_.end()) until = std::max(until, it->second.until);
  }
  if (until <= now) return 0;
  ++refused_;
  // Rounded up: with 1.2 s left the answer is 2, so waiting that long outlasts this delay.
  auto wait = std::chrono::ceil<std::chrono::seconds>(until - now).count();
  return std::max<std::int64_t>(wait, 1);
}

void LoginThrottle::record(const std::string& key, unsigned limit, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Room is made before the insert: a new entry has neither failures nor a delay, so makeRoom
    // would erase it as spent.
    makeRoom(now);
    it = entries_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  prune(e, now);
  e.failures.push_back(now);
  // Past the limit the delay only grows to the window: older failures need not be kept.
  while (e.failures.size() > std::size_t(limit) + 40) e.failures.pop_front();
  if (limit == 0 || e.failures.size() < limit) return;
  std::size_t beyond = e.failures.size() - limit;
  auto delay = settings_.firstDelay;
  // With a limit of 5, a first delay of 1 s and a window of 900 s, the 5th failure waits 1 s, the
  // 6th 2 s, the 8th 8 s; the 15th reaches 1024 s and is cut to 900 s.
  for (std::size_t i = 0; i < beyond && delay < settings_.window; ++i) delay *= 2;
  delay = std::min(delay, settings_.window);
  e.until = std::max(e.until, now + delay);
}

void LoginThrottle::makeRoom(Clock::time_point now) {
  if (entries_.size() < capacity_) return;
  // Forget counts that no longer matter; failing that, the entry idle the longest.
  for (auto it = entries_.begin(); it != entries_.end();) {
    prune(it->second, now);
    it = it->second.failures.empty() && it->second.until <= now ? entries_.erase(it) : std::next(it);
  }
  if (entries_.size() < capacity_) return;
  auto oldest = std::ranges::min_element(entries_, {}, [](const auto& kv) {
    return kv.second.failures.empty() ? Clock::time_point{} : kv.second.failures.back();
  });
  if (oldest != entries_.end()) entries_.erase(oldest);
}

void LoginThrottle::failed(std::string_view address, std::string_view user, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  ++failures_;
  record(addressKey(address), settings_.addressLimit, now);
  record(userKey(address, user), settings_.userLimit, now);
}

void LoginThrottle::succeeded(std::string_view address, std::string_view user) {
  std::lock_guard lock(mutex_);
  // Erasing an entry ends its delay along with its failures.
  entries_.erase(addressKey(address));
  entries_.erase(userKey(address, user));
}

ThrottleCounts LoginThrottle::counts(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  ThrottleCounts c;
  c.failures = failures_;
  c.refused = refused_;
  for (const auto& [key, e] : entries_) {
    // Nothing is pruned here, so the newest failure decides: expired entries may still be in the
    // map but are not counted.
    bool live = e.until > now || (!e.failures.empty() && now - e.failures.back() < settings_.window);
    if (!live) continue;
    ++c.trackedKeys;
    if (e.until > now) ++c.refusingKeys;
  }
  return c;
}

// The former throttle is destroyed with its counts, so references taken from loginThrottle()
// earlier no longer hold.
void initLoginThrottle(ThrottleSettings settings) { theThrottle() = std::make_unique<LoginThrottle>(settings); }

LoginThrottle& loginThrottle() { return *theThrottle(); }

}  // namespace zarvo::auth
