// The process's asynchronous runtime: a worker pool for tasks, an elastic pool
// for blocking file, archive and process work, steady-clock timers, shared
// cancel flags and locks that may be held across blocking calls.
// Every member may be called from any thread. A worker that waits (a lock, a
// sleep, a blocking job, a marked BlockingRegion) gets a stand-in worker for
// the time it waits, so waiting tasks never starve the others.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace runtime {

using Clock = std::chrono::steady_clock;

namespace detail {

class WorkerPool;

// A move-only `void()` callable, so tasks may own guards and unique_ptrs.
class Callback {
 public:
  Callback() = default;
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, Callback>) Callback(F f)
      : impl_(std::make_unique<Model<F>>(std::move(f))) {}  // NOLINT
  Callback(Callback&&) noexcept = default;
  Callback& operator=(Callback&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->call(); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F f) : fn(std::move(f)) {}
    void call() override { fn(); }
    F fn;
  };
  std::unique_ptr<Concept> impl_;
};

}  // namespace detail

// A shared cancel flag: copies are handles to one flag. Transfer callbacks
// poll is_cancelled(); waits on the flag end as soon as it is cancelled.
class CancelFlag {
 public:
  CancelFlag();  // a new flag, not cancelled

  void cancel() const;  // wakes every wait on this flag
  bool is_cancelled() const;
  void reset() const;  // clears the flag for the next run of its owner

  // Waits until the flag is cancelled or `limit` passed; true when cancelled.
  bool wait_for(Clock::duration limit) const;

 private:
  friend class Runtime;
  struct State;
  // Waits until `a` or `b` is cancelled or `limit` passed; true when cancelled.
  static bool wait_either(const CancelFlag& a, const CancelFlag& b, Clock::duration limit);
  std::shared_ptr<State> state_;
};

// Marks the current thread as waiting for a while. On a runtime worker the
// pool starts a stand-in worker until the region ends; elsewhere it does
// nothing. Long blocking calls made from tasks (transfers) should use one.
class BlockingRegion {
 public:
  BlockingRegion();
  ~BlockingRegion();
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  detail::WorkerPool* pool_;  // null off the worker pool
};

template <class Key, class Hash>
class KeyedLocks;

// A mutex that may be held across a blocking call on a worker, and released
// from another thread than the one that took it (by moving the guard).
// Name each one for what it guards. Not recursive.
class AsyncLock {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;  // owns nothing
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();

    bool owns_lock() const { return lock_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    void unlock();  // early release; nothing when owning nothing

   private:
    friend class AsyncLock;
    template <class Key, class Hash>
    friend class KeyedLocks;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    AsyncLock* lock_ = nullptr;
    std::shared_ptr<AsyncLock> keep_alive_;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  Guard lock();                           // waits as long as it takes
  Guard try_lock();                       // empty guard when held elsewhere
  Guard lock_for(Clock::duration limit);  // empty guard when `limit` passed

 private:
  void unlock();

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
};

// One AsyncLock per key, created on first use and kept for the life of the
// map (keys such as account ids are few). Guards keep their lock alive.
template <class Key, class Hash = std::hash<Key>>
class KeyedLocks {
 public:
  std::shared_ptr<AsyncLock> get(const Key& key) {
    std::lock_guard<std::mutex> lk(mu_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_shared<AsyncLock>();
    return slot;
  }
  AsyncLock::Guard lock(const Key& key) { return keep(get(key), &AsyncLock::lock); }
  AsyncLock::Guard try_lock(const Key& key) { return keep(get(key), &AsyncLock::try_lock); }

 private:
  static AsyncLock::Guard keep(std::shared_ptr<AsyncLock> lock,
                               AsyncLock::Guard (AsyncLock::*take)()) {
    AsyncLock::Guard guard = ((*lock).*take)();
    if (guard) guard.keep_alive_ = std::move(lock);
    return guard;
  }

  std::mutex mu_;
  std::unordered_map<Key, std::shared_ptr<AsyncLock>, Hash> locks_;  // guarded by mu_
};

// The handle of a job on the blocking pool; dropping it leaves the job
// running. Waiting on it from a worker counts as a BlockingRegion. An exception thrown by the job
// is rethrown by get(); jobs should return Result instead.
template <class R>
class Job {
 public:
  explicit Job(std::future<R> future) : future_(std::move(future)) {}

  R get() {
    BlockingRegion waiting;
    return future_.get();
  }
  void wait() {
    BlockingRegion waiting;
    future_.wait();
  }
  // True when the job has finished within `limit`.
  bool wait_for(Clock::duration limit) {
    BlockingRegion waiting;
    return future_.wait_for(limit) == std::future_status::ready;
  }

 private:
  std::future<R> future_;
};

// A cancellable timer. Dropping the handle leaves the timer armed.
class TimerHandle {
 public:
  TimerHandle() = default;
  // True when this call stopped the callback from ever running; false when
  // it already ran, is running or was cancelled before.
  bool cancel();

 private:
  friend class Runtime;
  struct State;
  explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct Options {
  // Workers; 0 means the hardware threads, at least 2.
  std::size_t workers = 0;
  // Extra workers at most, started while others wait.
  std::size_t max_standins = 128;
  // Blocking threads at most; later jobs queue in order.
  std::size_t max_blocking = 64;
  // A blocking thread idle this long ends.
  Clock::duration blocking_idle = std::chrono::seconds(10);
};

class Runtime {
 public:
  Runtime();
  explicit Runtime(Options options);
  // Stops accepting work, cancels pending timers, drops tasks not yet
  // started, wakes every sleep_for, runs the blocking jobs already queued and
  // joins all threads. A running task that never ends holds it up.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t worker_count() const;
  // The workers' event loop, for asynchronous I/O whose handlers must not block.
  boost::asio::io_context& io_context();

  // Runs `task` on the worker pool, fire and forget. An exception escaping it
  // is reported on standard error. Dropped once shutdown began.
  template <class F>
  void spawn(F task) {
    post_task(detail::Callback(std::move(task)));
  }

  // Runs `job` on the blocking pool. During shutdown it runs on the caller.
  template <class F>
  auto spawn_blocking(F job) -> Job<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
    Job<R> handle(task->get_future());
    post_blocking(detail::Callback([task] { (*task)(); }));
    return handle;
  }

  // Runs `fn` on the worker pool and waits for its result; from a worker of
  // this runtime, or during shutdown, it runs `fn` on the caller instead.
  // An exception thrown by `fn` is rethrown here.
  template <class F>
  auto block_on(F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (should_run_inline()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    std::future<R> result = task->get_future();
    if (!try_post_task(detail::Callback([task] { (*task)(); }))) (*task)();
    BlockingRegion waiting;
    return result.get();
  }

  // Runs `fn` (which returns a value) on the blocking pool, giving it a flag
  // that is cancelled when `limit` passes. Gives its value, or nothing when it
  // had not finished by then (it keeps running; it should watch the flag).
  template <class F>
  auto with_deadline(Clock::duration limit, F fn)
      -> std::optional<std::invoke_result_t<F&, const CancelFlag&>> {
    CancelFlag expired;
    auto job = spawn_blocking([fn = std::move(fn), expired]() mutable { return fn(expired); });
    if (job.wait_for(limit)) return job.get();
    expired.cancel();
    return std::nullopt;
  }

  // Runs `fn` on the worker pool once `delay` has passed, unless cancelled
  // first or shutdown began.
  template <class F>
  TimerHandle after(Clock::duration delay, F fn) {
    return arm_timer(delay, detail::Callback(std::move(fn)));
  }

  // Waits `duration`; true when cut short by `cancel` or by shutdown.
  bool sleep_for(Clock::duration duration, const CancelFlag& cancel);

 private:
  struct Impl;

  void post_task(detail::Callback task);
  bool try_post_task(detail::Callback task);
  void post_blocking(detail::Callback job);
  bool should_run_inline() const;
  TimerHandle arm_timer(Clock::duration delay, detail::Callback fn);

  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime
