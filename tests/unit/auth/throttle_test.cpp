#include "auth/throttle.hpp"

#include <gtest/gtest.h>

namespace zarvo::auth {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1000s;

TEST(LoginThrottle, UserAtAnAddressIsRefusedPastItsLimitWithGrowingDelays) {
  LoginThrottle t({.window = 60s, .addressLimit = 10, .userLimit = 3, .firstDelay = 1s});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(t.retryAfter("1.2.3.4", "somchai", t0), 0);
    t.failed("1.2.3.4", "somchai", t0);
  }
  EXPECT_EQ(t.retryAfter("1.2.3.4", "somchai", t0), 0);
  t.failed("1.2.3.4", "somchai", t0);  // the third: the limit
  EXPECT_EQ(t.retryAfter("1.2.3.4", "somchai", t0), 1);
  EXPECT_EQ(t.retryAfter("1.2.3.4", "SOMCHAI", t0), 1);  // names compare without case
  // Another user at the address, and the user elsewhere, go on.
  EXPECT_EQ(t.retryAfter("1.2.3.4", "other", t0), 0);
  EXPECT_EQ(t.retryAfter("5.6.7.8", "somchai", t0), 0);
  // Each further failure doubles the wait, up to the window.
  std::int64_t waits[] = {2, 4, 8, 16, 32, 60, 60};
  auto now = t0;
  for (std::int64_t want : waits) {
    now += 1s;
    t.failed("1.2.3.4", "somchai", now);
    EXPECT_EQ(t.retryAfter("1.2.3.4", "somchai", now), want);
  }
  // Once the window has passed since the last failure, all is forgotten.
  EXPECT_EQ(t.retryAfter("1.2.3.4", "somchai", now + 60s), 0);
  ThrottleCounts c = t.counts(now);
  EXPECT_EQ(c.failures, 10u);
  EXPECT_GE(c.refused, 9u);
  EXPECT_EQ(c.refusingKeys, 2u);  // the tenth failure also reached the address limit
  EXPECT_EQ(c.trackedKeys, 2u);   // the address and the (user, address) pair
  EXPECT_EQ(t.counts(now + 61s).trackedKeys, 0u);
}

TEST(LoginThrottle, AddressLimitCoversEveryUserNameAndSuccessClearsIt) {
  LoginThrottle t({.window = 60s, .addressLimit = 4, .userLimit = 3, .firstDelay = 5s});
  for (int i = 0; i < 4; ++i) t.failed("1.2.3.4", "user" + std::to_string(i), t0);
  EXPECT_EQ(t.retryAfter("1.2.3.4", "anyone", t0 + 1s), 4);
  // A success clears the address's count and that user's count at the address.
  t.succeeded("1.2.3.4", "user0");
  EXPECT_EQ(t.retryAfter("1.2.3.4", "anyone", t0 + 1s), 0);
}

TEST(LoginThrottle, FailuresOutsideTheWindowDoNotCount) {
  LoginThrottle t({.window = 10s, .addressLimit = 100, .userLimit = 3, .firstDelay = 1s});
  t.failed("a", "u", t0);
  t.failed("a", "u", t0 + 5s);
  t.failed("a", "u", t0 + 11s);  // the first has left the window: two count
  EXPECT_EQ(t.retryAfter("a", "u", t0 + 11s), 0);
  t.failed("a", "u", t0 + 12s);
  EXPECT_EQ(t.retryAfter("a", "u", t0 + 12s), 1);
}

TEST(LoginThrottle, MemoryIsBounded) {
  LoginThrottle t({.window = 60s, .addressLimit = 1, .userLimit = 1, .firstDelay = 30s}, 100);
  for (int i = 0; i < 1000; ++i) t.failed("10.0.0." + std::to_string(i), "u", t0 + std::chrono::milliseconds(i));
  EXPECT_LE(t.counts(t0 + 1s).trackedKeys, 100u);
  // The newest are kept.
  EXPECT_GT(t.retryAfter("10.0.0.999", "u", t0 + 1s), 0);
}

TEST(ThrottleAddress, Ipv6CountsPerNetwork) {
  EXPECT_EQ(throttleAddress("203.0.113.9"), "203.0.113.9");
  EXPECT_EQ(throttleAddress("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64");
  EXPECT_EQ(throttleAddress("2001:db8:1:2::1"), throttleAddress("2001:db8:1:2:ffff::9"));
  EXPECT_EQ(throttleAddress(""), "");
}

}  // namespace
}  // namespace zarvo::auth
