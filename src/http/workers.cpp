#include "http/workers.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/threads.hpp"

namespace zarvo::http {

Workers::Workers(std::size_t maxThreads, std::chrono::seconds idleEnd)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), idleEnd_(idleEnd) {}

Workers::~Workers() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  jobs_.clear();
  ready_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

Workers::Load Workers::load() {
  std::lock_guard lock(mu_);
  Load l;
  l.threads = threads_;
  l.busy = threads_ >= idle_ ? threads_ - idle_ : 0;
  l.queued = jobs_.size();
  return l;
}

void Workers::submit(std::move_only_function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  // Every idle thread takes one queued job, including those notified that have not yet
  // woken to take theirs: a job without an idle thread for it starts a new one.
  if (jobs_.size() <= idle_ || threads_ >= maxThreads_) {
    ready_.notify_one();
    return;
  }
  try {
    std::thread([this] {
      base::nameThread("worker");
      run();
    }).detach();
    ++threads_;
  } catch (const std::system_error& e) {
    // The job waits for a thread already running; with none at all it waits for the
    // next submit to try again.
    base::logf("http: cannot start a worker thread: {}", e.what());
  }
}

void Workers::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool woken = ready_.wait_for(lock, idleEnd_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_ || !woken) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Jobs handle their own failures; nothing escapes into the pool.
    }
    lock.lock();
  }
  --threads_;
  ended_.notify_all();
}

}  // namespace zarvo::http
