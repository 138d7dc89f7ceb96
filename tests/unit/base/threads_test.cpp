/*
 * Tests the usable core count against the kernel's affinity mask, and thread names as pthread
 * reports them. Both change the calling thread, so they run in a thread that ends with the test.
 */
#include "base/threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <string>
#include <thread>

namespace zarvo::base {
namespace {

// The count follows the thread's affinity mask, as taskset or a cpuset would set it.
TEST(UsableCores, FollowsTheAffinityMask) {
  std::size_t all = usableCores();
  ASSERT_GE(all, 1u);
  std::thread([all] {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    EXPECT_EQ(static_cast<std::size_t>(CPU_COUNT(&mine)), all);
    // Looks for the lowest allowed core, because core 0 may be outside the mask.
    int first = 0;
    while (!CPU_ISSET(first, &mine)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // 0 means the calling thread, so other threads keep their mask.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(usableCores(), 1u);
  }).join();
}

TEST(NameThread, NamesTheCallingThreadAndCutsAtFifteenBytes) {
  std::thread([] {
    char name[32] = {};
    nameThread("loop 7");
    ASSERT_EQ(::pthread_getname_np(::pthread_self(), name, sizeof name), 0);
    EXPECT_EQ(std::string(name), "loop 7");
    // pthread_setname_np() refuses names over 15 bytes, so the text has to be cut beforehand.
    nameThread("a name longer than fifteen");
    ASSERT_EQ(::pthread_getname_np(::pthread_self(), name, sizeof name), 0);
    EXPECT_EQ(std::string(name), "a name longer t");
  }).join();
}

}  // namespace
}  // namespace zarvo::base
