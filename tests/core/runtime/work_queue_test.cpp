#include "core/runtime/work_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace core_runtime_work_queue_test {

namespace {

using namespace std::chrono_literals;

// Jobs that hold until released, counting how many run at once.
class HeldJobs {
 public:
  std::function<void()> job() {
    return [this] {
      std::unique_lock lock(mu_);
      most_ = std::max(most_, ++running_);
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      --running_;
      ++done_;
      changed_.notify_all();
    };
  }
  // Waits for the signal; the deadline only keeps a broken queue from
  // hanging the suite.
  bool wait_running(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return running_ == n; });
  }
  bool wait_done(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return done_ == n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  int most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int running_ = 0, most_ = 0, done_ = 0;
  bool released_ = false;
};

// A burst posted right after a job has left one worker idle must still
// reach every worker: the idle one has not yet taken its job when the next
// is posted.
TEST(WorkQueueTest, BurstUsesEveryWorkerAndNoMore) {
  HeldJobs held;
  runtime::WorkQueue queue(3);
  held.release();
  ASSERT_TRUE(queue.post(held.job()));
  ASSERT_TRUE(held.wait_done(1));

  HeldJobs burst;
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(queue.post(burst.job()));
  EXPECT_TRUE(burst.wait_running(3));
  burst.release();
  EXPECT_TRUE(burst.wait_done(9));
  EXPECT_EQ(burst.most(), 3);
}

TEST(WorkQueueTest, ThrowingJobIsReportedAndItsWorkerGoesOn) {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> reports;
  bool last_ran = false;
  const auto report = [&](std::string_view what) {
    std::lock_guard lock(mu);
    reports.emplace_back(what);
    changed.notify_all();
  };
  {
    runtime::WorkQueue queue(1);  // one worker, so each job runs after the throws
    queue.post([] { throw std::runtime_error("boom"); }, report);
    queue.post([] { throw 42; }, report);
    queue.post([] { throw std::runtime_error("not reported"); });
    queue.post([] { throw std::runtime_error("again"); }, [](std::string_view) { throw 1; });
    queue.post([&] {
      std::lock_guard lock(mu);
      last_ran = true;
      changed.notify_all();
    });
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return last_ran; }));
  }
  EXPECT_EQ(reports, (std::vector<std::string>{"boom", "unknown exception"}));
}

TEST(WorkQueueTest, DestructionLetsQueuedJobsFinish) {
  std::atomic<int> ran = 0;
  {
    runtime::WorkQueue queue(2);
    for (int i = 0; i < 20; ++i) queue.post([&] { ++ran; });
  }
  EXPECT_EQ(ran, 20);
}

}  // namespace

}  // namespace core_runtime_work_queue_test
