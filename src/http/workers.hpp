#pragma once
// The threads that run handlers which may block (pages, the database). A thread is
// started whenever a job is queued that no idle thread is left to take, up to a
// maximum; a thread that has had nothing to do for a while ends. Jobs beyond the
// maximum wait their turn.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace zarvo::http {

class Workers {
 public:
  explicit Workers(std::size_t maxThreads, std::chrono::seconds idleEnd = std::chrono::seconds(60));
  ~Workers();  // waits for the jobs under way; jobs not started are dropped
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void submit(std::move_only_function<void()> job);

  struct Load {
    std::size_t threads = 0;  // started and not ended
    std::size_t busy = 0;     // running a job
    std::size_t queued = 0;   // jobs waiting for a thread
  };
  Load load();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable ended_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t maxThreads_;
  std::chrono::seconds idleEnd_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace zarvo::http
