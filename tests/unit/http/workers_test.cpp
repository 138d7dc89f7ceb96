// The worker pool: a queued job never waits while the pool may still grow.
#include "http/workers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zarvo::http {
namespace {

using namespace std::chrono_literals;

// Jobs that each wait until `count` of them run at once; true when they all did.
struct Rendezvous {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int met = 0;

  void job(int count) {
    std::unique_lock lock(mu);
    ++running;
    cv.notify_all();
    if (cv.wait_for(lock, 5s, [&] { return running >= count; })) ++met;
  }
};

TEST(Workers, JobsQueuedTogetherEachGetAThreadUpToTheMaximum) {
  Workers pool(32);
  for (int jobs : {4, 8, 16, 30}) {
    SCOPED_TRACE(jobs);
    // Each burst needs every job running at once: any job left waiting for a busy
    // thread (the threads of the last round idle, or notified and not yet awake)
    // makes the others give up.
    Rendezvous r;
    const int kJobs = jobs;  // more than the threads the last burst left idle
    for (int i = 0; i < kJobs; ++i) pool.submit([&r, kJobs] { r.job(kJobs); });
    auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      {
        std::lock_guard lock(r.mu);
        if (r.met == kJobs) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "jobs waited behind busy threads";
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(50ms);  // the threads go idle before the next burst
  }
}

TEST(Workers, BeyondTheMaximumJobsWaitTheirTurn) {
  Workers pool(2);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, done = 0;
  for (int i = 0; i < 6; ++i)
    pool.submit([&] {
      {
        std::lock_guard lock(mu);
        most = std::max(most, ++running);
      }
      std::this_thread::sleep_for(20ms);
      std::lock_guard lock(mu);
      --running;
      ++done;
      cv.notify_all();
    });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done == 6; }));
  EXPECT_EQ(most, 2);
}

}  // namespace
}  // namespace zarvo::http
