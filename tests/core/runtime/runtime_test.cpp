/*
 * Drives one Runtime through its task workers, blocking pool, timers, cancel flags, locks and
 * shutdown, mostly by making work wait on purpose and checking that other work still gets through.
 * Tasks and jobs report back through promises and atomics, which the test thread reads with
 * bounded waits, so a hang turns into a failed expectation. StuckJobs occupies the blocking pool
 * behind one shared gate. Short fixed sleeps appear where a test must show that something does not
 * happen, or must let another thread settle first.
 */
#include "core/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace core_runtime_runtime_test {

namespace {

using namespace std::chrono_literals;
using runtime::CancelFlag;
using runtime::Clock;
using runtime::Runtime;

// Generous: only a hang or a starved pool takes this long.
constexpr auto kPatience = 5s;

// Polls about once a millisecond until the predicate holds or kPatience has passed. The predicate
// is tested before the clock, so one that already holds returns true without sleeping.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = Clock::now() + kPatience;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Waits without consuming the value, so the caller can still call get() afterwards.
template <class T>
bool is_ready(std::future<T>& f) {
  return f.wait_for(kPatience) == std::future_status::ready;
}

// Blocking jobs that stay stuck in a plain wait (as in a system call, which
// the runtime cannot see) until the gate opens.
class StuckJobs {
 public:
  // The gate future is taken from open_ here, so open_ must stay declared before gate_: members
  // are initialised in declaration order.
  explicit StuckJobs(Runtime& rt) : rt_(rt), gate_(open_.get_future().share()) {}
  // Opens the gate even when a failed ASSERT leaves the test early; otherwise the jobs would sit
  // out their full kPatience wait.
  ~StuckJobs() { open(); }

  // Each job returns its own index once the gate opens, or -1 if its wait times out, which lets
  // release_all() tell the two apart. The index restarts at 0 on each call, while release_all()
  // compares against positions in jobs_, so the two agree for a single call.
  void start(int n) {
    for (int i = 0; i < n; ++i) {
      jobs_.push_back(rt_.spawn_blocking([this, i] {
        ++started_;
        return gate_.wait_for(kPatience) == std::future_status::ready ? i : -1;
      }));
    }
  }
  int started() const { return started_.load(); }
  // Opens the gate; true when every job saw it open.
  bool release_all() {
    open();
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      if (jobs_[i].get() != static_cast<int>(i)) return false;
    }
    return true;
  }

 private:
  void open() {
    // Both release_all() and the destructor come here, and a second set_value() on the same
    // promise would throw. The exchange lets just the first caller through.
    if (!opened_.exchange(true)) open_.set_value();
  }

  Runtime& rt_;
  std::promise<void> open_;
  std::shared_future<void> gate_;
  std::atomic<bool> opened_{false};
  std::atomic<int> started_{0};
  std::vector<runtime::Job<int>> jobs_;
};

TEST(RuntimeTest, StuckBlockingJobsDoNotStarveTasks) {
  Runtime rt({.workers = 2, .max_blocking = 8});
  StuckJobs stuck(rt);
  stuck.start(6);
  // More jobs run at once than there are workers: the blocking pool grows.
  ASSERT_TRUE(eventually([&] { return stuck.started() == 6; }));

  std::atomic<int> done{0};
  std::promise<void> all_done;
  for (int i = 0; i < 50; ++i) {
    rt.spawn([&] {
      // The atomic increment gives each task a distinct count, so exactly one sees 50 and the
      // promise is set once.
      if (++done == 50) all_done.set_value();
    });
  }
  auto finished = all_done.get_future();
  EXPECT_TRUE(is_ready(finished));
  EXPECT_TRUE(stuck.release_all());
}

TEST(RuntimeTest, BlockingJobsBeyondTheCapWaitTheirTurn) {
  Runtime rt({.max_blocking = 2});
  StuckJobs stuck(rt);
  stuck.start(3);
  ASSERT_TRUE(eventually([&] { return stuck.started() == 2; }));
  // Gives a third job time to start wrongly; without the pause the count of 2 could be read too
  // early to prove the cap.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stuck.started(), 2);
  EXPECT_TRUE(stuck.release_all());
  // release_all() has waited for every result, so the third job must have started once a slot came
  // free.
  EXPECT_EQ(stuck.started(), 3);
}

TEST(RuntimeTest, BlockingPoolStartsAgainAfterIdleThreadsEnd) {
  Runtime rt({.max_blocking = 1, .blocking_idle = 5ms});
  EXPECT_EQ(rt.spawn_blocking([] { return 1; }).get(), 1);
  // Ten times the idle limit, so the pool's only thread has time to end before the next job is
  // posted.
  std::this_thread::sleep_for(50ms);
  auto second = rt.spawn_blocking([] { return 2; });
  ASSERT_TRUE(second.wait_for(kPatience));
  EXPECT_EQ(second.get(), 2);
}

TEST(RuntimeTest, WaitingWorkersDoNotStarveOtherTasks) {
  Runtime rt({.workers = 2});
  CancelFlag wake;
  runtime::AsyncLock lock;
  auto held = lock.lock();
  std::promise<bool> slept;
  std::promise<void> locked;
  // Both workers wait: one sleeps, one wants the lock that this thread holds.
  rt.spawn([&] { slept.set_value(rt.sleep_for(1h, wake)); });
  rt.spawn([&] {
    auto g = lock.lock();
    g.unlock();  // before the signal: the test's end destroys the lock
    locked.set_value();
  });
  std::promise<void> ran;
  rt.spawn([&] { ran.set_value(); });
  auto ran_future = ran.get_future();
  EXPECT_TRUE(is_ready(ran_future));

  // Both waits are ended only now, after the third task has run, which shows that it did not
  // depend on either of them finishing.
  wake.cancel();
  held.unlock();
  auto slept_future = slept.get_future();
  auto locked_future = locked.get_future();
  ASSERT_TRUE(is_ready(slept_future));
  EXPECT_TRUE(slept_future.get());
  EXPECT_TRUE(is_ready(locked_future));
}

TEST(RuntimeTest, CancelledSleepEndsPromptly) {
  Runtime rt;
  CancelFlag cancel;
  std::atomic<bool> sleeping{false};
  Clock::time_point woke;
  std::thread sleeper([&] {
    sleeping = true;
    EXPECT_TRUE(rt.sleep_for(1h, cancel));
    woke = Clock::now();
  });
  ASSERT_TRUE(eventually([&] { return sleeping.load(); }));
  // The flag is set just before the sleep begins, so this pause lets the thread get into the wait
  // that the cancel should interrupt.
  std::this_thread::sleep_for(20ms);
  const auto cancelled_at = Clock::now();
  cancel.cancel();
  sleeper.join();
  // Reading woke needs no lock, because join() orders the sleeper's write before it.
  EXPECT_LT(woke - cancelled_at, 50ms);

  // Already cancelled: no wait at all. Not cancelled: the full time.
  const auto start = Clock::now();
  EXPECT_TRUE(rt.sleep_for(1h, cancel));
  cancel.reset();
  EXPECT_FALSE(rt.sleep_for(30ms, cancel));
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(RuntimeTest, CancelFlagCopiesShareOneFlag) {
  CancelFlag original;
  CancelFlag copy = original;
  std::promise<bool> seen;
  std::thread waiter([&] { seen.set_value(original.wait_for(1h)); });
  // The cancel may land before or after the waiter starts to wait; the result must be true either
  // way.
  copy.cancel();
  auto seen_future = seen.get_future();
  ASSERT_TRUE(is_ready(seen_future));
  EXPECT_TRUE(seen_future.get());
  waiter.join();
  EXPECT_TRUE(original.is_cancelled());
  copy.reset();
  EXPECT_FALSE(original.is_cancelled());
  EXPECT_FALSE(original.wait_for(1ms));
}

TEST(RuntimeTest, BlockOnRunsOnAWorkerAndReturnsItsResult) {
  Runtime rt({.workers = 2});
  std::vector<int> filled;
  const auto caller = std::this_thread::get_id();
  // The result is a move-only type, so it has to be moved out to the caller. The vector is filled
  // without a lock, which relies on block_on returning after the callable has finished.
  auto result = rt.block_on([&] {
    filled = {1, 2, 3};
    return std::make_unique<bool>(std::this_thread::get_id() != caller);
  });
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(*result);
  EXPECT_EQ(filled, (std::vector<int>{1, 2, 3}));

  // From inside the pool it cannot wait for a free worker: more callers than
  // workers must still finish.
  std::atomic<int> nested{0};
  std::promise<void> all;
  for (int i = 0; i < 4; ++i) {
    rt.spawn([&] {
      if (rt.block_on([&] { return ++nested; }) == 4) all.set_value();
    });
  }
  auto all_future = all.get_future();
  EXPECT_TRUE(is_ready(all_future));

  auto from_job = rt.spawn_blocking([&] { return rt.block_on([] { return 7; }); });
  EXPECT_EQ(from_job.get(), 7);
}

TEST(RuntimeTest, TimersFireInOrderAndCancelledOnesNever) {
  // One worker, so callbacks run in the order the timers expire.
  Runtime rt({.workers = 1});
  std::mutex mu;
  std::vector<int> fired;
  auto record = [&](int n) {
    // n is captured by copy because it is a parameter of record and is gone when the callback
    // runs; mu and fired outlive it.
    return [&, n] {
      std::lock_guard<std::mutex> lk(mu);
      fired.push_back(n);
    };
  };
  std::promise<void> last;
  // Registered out of order on purpose: 90 ms comes before 30 and 60, so the expected {1, 3}
  // reflects expiry times and not registration order.
  rt.after(90ms, record(3));
  auto first = rt.after(30ms, record(1));
  auto cancelled = rt.after(60ms, record(2));
  rt.after(120ms, [&] { last.set_value(); });
  EXPECT_TRUE(cancelled.cancel());

  auto last_future = last.get_future();
  ASSERT_TRUE(is_ready(last_future));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
  // cancel() reports whether it stopped the timer, so it is false for one that has fired and for
  // one already cancelled.
  EXPECT_FALSE(first.cancel());
  EXPECT_FALSE(cancelled.cancel());
}

TEST(RuntimeTest, KeyedLocksSerialiseOneKeyButNotTwo) {
  Runtime rt({.workers = 4});
  runtime::KeyedLocks<long> locks;

  auto held = locks.lock(1);
  EXPECT_FALSE(locks.try_lock(1));
  EXPECT_FALSE(locks.get(1)->lock_for(20ms));
  EXPECT_TRUE(locks.try_lock(2));

  std::promise<void> other_key;
  std::atomic<bool> same_key{false};
  rt.spawn([&] {
    auto g = locks.lock(2);
    other_key.set_value();
  });
  rt.spawn([&] {
    auto g = locks.lock(1);
    same_key = true;
  });
  auto other_future = other_key.get_future();
  EXPECT_TRUE(is_ready(other_future));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(same_key.load());

  // The guard may be released by another thread than the one that took it.
  std::thread([g = std::move(held)]() mutable { g.unlock(); }).join();
  EXPECT_TRUE(eventually([&] { return same_key.load(); }));

  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) {
    rt.spawn([&] {
      auto g = locks.lock(7);
      most = std::max(most.load(), ++inside);
      std::this_thread::sleep_for(5ms);
      --inside;
      ++finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return finished == 4; }));
  EXPECT_EQ(most.load(), 1);
}

TEST(RuntimeTest, WithDeadlineGivesTheValueOrNothingAndCancelsTheJob) {
  Runtime rt;
  EXPECT_EQ(rt.with_deadline(kPatience, [](const CancelFlag&) { return 42; }), 42);

  std::promise<bool> job_saw_cancel;
  // The call gives up after 20 ms while the job is still waiting on its flag. The job sees true
  // only if the deadline cancelled that flag, and false if kPatience ran out.
  auto late = rt.with_deadline(20ms, [&](const CancelFlag& expired) {
    job_saw_cancel.set_value(expired.wait_for(kPatience));
    return 1;
  });
  EXPECT_FALSE(late.has_value());
  auto saw = job_saw_cancel.get_future();
  ASSERT_TRUE(is_ready(saw));
  EXPECT_TRUE(saw.get());
}

TEST(RuntimeTest, FailingTaskLeavesItsWorkerRunning) {
  // With a single worker, the second task can run only if the throw did not end that worker.
  Runtime rt({.workers = 1});
  rt.spawn([] { throw std::runtime_error("task failure on purpose"); });
  std::promise<void> after;
  rt.spawn([&] { after.set_value(); });
  auto after_future = after.get_future();
  EXPECT_TRUE(is_ready(after_future));
}

TEST(RuntimeTest, ShutdownWithPendingWorkEndsPromptly) {
  std::atomic<bool> timer_fired{false};
  std::atomic<int> jobs_done{0};
  std::promise<bool> sleep_result;
  auto sleep_future = sleep_result.get_future();
  // Nothing cancels this flag, so the true that the sleep returns must come from the shutdown
  // itself.
  CancelFlag never;
  auto owned = std::make_shared<int>(0);
  const auto start = Clock::now();
  {
    Runtime rt({.workers = 2, .max_blocking = 2});
    std::atomic<bool> sleeping{false};
    rt.spawn([&] {
      sleeping = true;
      sleep_result.set_value(rt.sleep_for(1h, never));
    });
    ASSERT_TRUE(eventually([&] { return sleeping.load(); }));
    rt.after(1h, [&] { timer_fired = true; });
    rt.after(0ms, [owned] {});
    // Five jobs of 20 ms on two threads take about three turns, or 60 ms, so some are still queued
    // when the runtime is destroyed.
    for (int i = 0; i < 5; ++i) {
      rt.spawn_blocking([&] {
        std::this_thread::sleep_for(20ms);
        ++jobs_done;
      });
    }
    // Busy workers leave these queued when shutdown starts.
    for (int i = 0; i < 2; ++i) rt.spawn([] { std::this_thread::sleep_for(50ms); });
    for (int i = 0; i < 100; ++i) rt.spawn([owned] {});
  }
  EXPECT_LT(Clock::now() - start, 2s);
  // A zero wait is enough: the destructor has returned, so the sleeping task must already have
  // delivered its result.
  ASSERT_EQ(sleep_future.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(sleep_future.get());
  EXPECT_FALSE(timer_fired.load());
  // Queued blocking jobs still run; dropped tasks free what they owned.
  EXPECT_EQ(jobs_done.load(), 5);
  // The timer callback and the 100 tasks each held a copy, so a count of 1 means that every one
  // was destroyed, whether it ran or was dropped.
  EXPECT_EQ(owned.use_count(), 1);
}

}  // namespace

}  // namespace core_runtime_runtime_test
