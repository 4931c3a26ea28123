#include "core/runtime/work_queue.h"

#include <exception>
#include <system_error>
#include <utility>

namespace runtime {

WorkQueue::WorkQueue(int workers) : max_workers_(workers) {}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

bool WorkQueue::post(std::function<void()> job, std::function<void(std::string_view)> on_throw) {
  std::unique_lock lock(mu_);
  jobs_.push_back({std::move(job), std::move(on_throw)});
  // A worker woken for an earlier job still counts as idle until it takes
  // it, so compare the waiting jobs with the idle workers, not idle with 0:
  // otherwise a burst posted faster than one worker wakes stays on that one.
  if (jobs_.size() > std::size_t(idle_) && int(workers_.size()) < max_workers_) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      if (workers_.empty()) {
        jobs_.pop_back();
        return false;
      }
    }
  }
  lock.unlock();
  ready_.notify_one();
  return true;
}

void WorkQueue::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (jobs_.empty()) return;  // stopping, and nothing left
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    run_guarded(job);
    job = {};  // what the job holds goes before the next one is taken
    lock.lock();
  }
}

void WorkQueue::run_guarded(Job& job) {
  const auto report = [&](std::string_view what) {
    if (!job.on_throw) return;
    try {
      job.on_throw(what);
    } catch (...) {
    }
  };
  try {
    job.run();
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown exception");
  }
}

}  // namespace runtime
