#include "core/runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace runtime {
namespace detail {
namespace {

// Runs a task so that nothing it throws can take its thread down.
void run_guarded(Callback& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "runtime: task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "runtime: task failed with an unknown exception\n");
  }
}

// Threads that may end on their own: a thread that retires is joined by the
// next start() or by join_all(), so no thread is ever detached.
class ThreadSet {
 public:
  bool start(std::function<void()> body) {
    std::lock_guard<std::mutex> lk(mu_);
    try {
      // Holding mu_ here makes the new thread's retire wait for its entry.
      std::thread t([this, body = std::move(body)] {
        body();
        std::lock_guard<std::mutex> retire(mu_);
        retired_.push_back(std::this_thread::get_id());
      });
      live_.emplace(t.get_id(), std::move(t));
      return true;
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "runtime: cannot start a thread: %s\n", e.what());
      return false;
    }
  }

  void reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (const auto& id : retired_) {
        auto it = live_.find(id);
        done.push_back(std::move(it->second));
        live_.erase(it);
      }
      retired_.clear();
    }
    for (auto& t : done) t.join();
  }

  // The owner has told every thread to end.
  void join_all() {
    for (;;) {
      std::vector<std::thread> all;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (live_.empty()) return;
        for (auto& [id, t] : live_) all.push_back(std::move(t));
        live_.clear();
        retired_.clear();
      }
      for (auto& t : all) t.join();
    }
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::thread::id, std::thread> live_;  // guarded by mu_
  std::vector<std::thread::id> retired_;                   // guarded by mu_
};

thread_local WorkerPool* tls_pool = nullptr;
thread_local int tls_blocking_depth = 0;

}  // namespace

// Worker threads run handlers of one io_context. `base_` of them are meant
// to be free at any time: each worker inside a BlockingRegion gets a
// stand-in, and a surplus worker retires after its next handler.
class WorkerPool {
 public:
  WorkerPool(std::size_t base, std::size_t max_standins)
      : base_(base), max_standins_(max_standins), guard_(asio::make_work_guard(io_)) {
    std::lock_guard<std::mutex> lk(mu_);
    for (std::size_t i = 0; i < base_; ++i) {
      if (threads_.start([this] { run_worker(); })) ++live_;
    }
  }

  static WorkerPool* current() { return tls_pool; }
  asio::io_context& io() { return io_; }
  bool is_stopping() const { return stopping_.load(); }

  bool try_post(Callback& task) {
    if (stopping_.load()) return false;
    asio::post(io_, [task = std::move(task)]() mutable { run_guarded(task); });
    return true;
  }

  void enter_blocking() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++blocked_;
      if (!stopping_.load() && live_ < base_ + blocked_ && live_ < base_ + max_standins_) {
        if (threads_.start([this] { run_worker(); })) ++live_;
      }
    }
    threads_.reap();
  }

  void leave_blocking() {
    bool surplus;
    {
      std::lock_guard<std::mutex> lk(mu_);
      --blocked_;
      surplus = live_ > base_ + blocked_;
    }
    // Wakes an idle worker so that the surplus one retires.
    if (surplus) asio::post(io_, [] {});
  }

  // Tasks not yet started are dropped with the io_context.
  void stop() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stopping_.store(true);
    }
    guard_.reset();
    io_.stop();
    threads_.join_all();
  }

 private:
  void run_worker() {
    tls_pool = this;
    while (io_.run_one() != 0) {
      std::lock_guard<std::mutex> lk(mu_);
      if (live_ > base_ + blocked_) {
        --live_;
        return;
      }
    }
  }

  // Constant after construction
  const std::size_t base_;
  const std::size_t max_standins_;

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::size_t live_ = 0;     // guarded by mu_
  std::size_t blocked_ = 0;  // guarded by mu_
  ThreadSet threads_;
};

namespace {

// Threads start when a job finds no idle one (up to the cap) and end after
// sitting idle; jobs beyond the cap wait in order.
class BlockingPool {
 public:
  BlockingPool(std::size_t cap, Clock::duration idle)
      : cap_(std::max<std::size_t>(cap, 1)), idle_limit_(idle) {}

  bool try_post(Callback& job) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopping_) return false;
      queue_.push_back(std::move(job));
      if (idle_ >= queue_.size()) {
        cv_.notify_one();
      } else if (threads_ < cap_) {
        if (set_.start([this] { run_thread(); })) {
          ++threads_;
        } else if (threads_ == 0) {
          job = std::move(queue_.back());
          queue_.pop_back();
          return false;
        }
      }
    }
    set_.reap();
    return true;
  }

  // Runs what is queued, then joins every thread.
  void stop() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    set_.join_all();
  }

 private:
  void run_thread() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (!queue_.empty()) {
        Callback job = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        run_guarded(job);
        job = Callback();
        lk.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      bool woken = cv_.wait_for(lk, idle_limit_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
    }
    --threads_;
  }

  // Constant after construction
  const std::size_t cap_;
  const Clock::duration idle_limit_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Callback> queue_;  // guarded by mu_
  std::size_t threads_ = 0;     // guarded by mu_
  std::size_t idle_ = 0;        // guarded by mu_
  bool stopping_ = false;       // guarded by mu_
  ThreadSet set_;
};

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------------------
// CancelFlag

namespace {

// One waiting thread; a flag wakes every waiter registered on it.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;  // guarded by mu
};

}  // namespace

struct CancelFlag::State {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::vector<Waiter*> waiters;  // guarded by mu

  // False when already cancelled: the waiter is then not registered.
  bool add(Waiter* w) {
    std::lock_guard<std::mutex> lk(mu);
    if (cancelled.load()) return false;
    waiters.push_back(w);
    return true;
  }
  void remove(Waiter* w) {
    std::lock_guard<std::mutex> lk(mu);
    waiters.erase(std::remove(waiters.begin(), waiters.end(), w), waiters.end());
  }
};

CancelFlag::CancelFlag() : state_(std::make_shared<State>()) {}

void CancelFlag::cancel() const {
  // Set before taking mu: a waiter registering later sees the flag.
  if (state_->cancelled.exchange(true)) return;
  std::lock_guard<std::mutex> lk(state_->mu);
  for (Waiter* w : state_->waiters) {
    std::lock_guard<std::mutex> wl(w->mu);
    w->woken = true;
    w->cv.notify_all();
  }
}

bool CancelFlag::is_cancelled() const { return state_->cancelled.load(); }

void CancelFlag::reset() const { state_->cancelled.store(false); }

bool CancelFlag::wait_for(Clock::duration limit) const { return wait_either(*this, *this, limit); }

bool CancelFlag::wait_either(const CancelFlag& a, const CancelFlag& b, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  BlockingRegion waiting;
  Waiter w;
  const bool same = a.state_ == b.state_;
  if (!a.state_->add(&w)) return true;
  if (!same && !b.state_->add(&w)) {
    a.state_->remove(&w);
    return true;
  }
  {
    std::unique_lock<std::mutex> lk(w.mu);
    w.cv.wait_until(lk, deadline, [&] { return w.woken; });
  }
  a.state_->remove(&w);
  if (!same) b.state_->remove(&w);
  return a.is_cancelled() || b.is_cancelled();
}

// ---------------------------------------------------------------------------
// BlockingRegion

BlockingRegion::BlockingRegion() : pool_(detail::WorkerPool::current()) {
  if (pool_ != nullptr && detail::tls_blocking_depth++ == 0) pool_->enter_blocking();
}

BlockingRegion::~BlockingRegion() {
  if (pool_ != nullptr && --detail::tls_blocking_depth == 0) pool_->leave_blocking();
}

// ---------------------------------------------------------------------------
// AsyncLock

AsyncLock::Guard::Guard(Guard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)), keep_alive_(std::move(other.keep_alive_)) {}

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
    keep_alive_ = std::move(other.keep_alive_);
  }
  return *this;
}

AsyncLock::Guard::~Guard() { unlock(); }

void AsyncLock::Guard::unlock() {
  if (lock_ == nullptr) return;
  std::exchange(lock_, nullptr)->unlock();
  keep_alive_.reset();
}

AsyncLock::Guard AsyncLock::lock() {
  std::unique_lock<std::mutex> lk(mu_);
  if (held_) {
    lk.unlock();
    BlockingRegion waiting;
    lk.lock();
    cv_.wait(lk, [this] { return !held_; });
  }
  held_ = true;
  return Guard(this);
}

AsyncLock::Guard AsyncLock::try_lock() {
  std::lock_guard<std::mutex> lk(mu_);
  if (held_) return Guard();
  held_ = true;
  return Guard(this);
}

AsyncLock::Guard AsyncLock::lock_for(Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  std::unique_lock<std::mutex> lk(mu_);
  if (held_) {
    lk.unlock();
    BlockingRegion waiting;
    lk.lock();
    if (!cv_.wait_until(lk, deadline, [this] { return !held_; })) return Guard();
  }
  held_ = true;
  return Guard(this);
}

void AsyncLock::unlock() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    held_ = false;
  }
  cv_.notify_one();
}

// ---------------------------------------------------------------------------
// Timers

struct TimerHandle::State {
  enum class Status { kArmed, kFired, kCancelled };
  std::mutex mu;
  Status status = Status::kArmed;  // guarded by mu
  detail::Callback fn;             // guarded by mu

  // The callback to run, or an empty one when cancelled first.
  detail::Callback take_for_firing() {
    std::lock_guard<std::mutex> lk(mu);
    if (status != Status::kArmed) return {};
    status = Status::kFired;
    return std::move(fn);
  }
};

bool TimerHandle::cancel() {
  if (!state_) return false;
  detail::Callback dropped;  // destroyed outside the lock: it may own anything
  std::lock_guard<std::mutex> lk(state_->mu);
  if (state_->status != State::Status::kArmed) return false;
  state_->status = State::Status::kCancelled;
  dropped = std::move(state_->fn);
  return true;
}

// ---------------------------------------------------------------------------
// Runtime

namespace {

std::size_t default_workers() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(const Options& options)
      : workers(options.workers != 0 ? options.workers : default_workers()),
        pool(workers, options.max_standins),
        blocking(options.max_blocking, options.blocking_idle) {}

  ~Impl() {
    shutdown.cancel();
    pool.stop();
    blocking.stop();
  }

  const std::size_t workers;
  CancelFlag shutdown;
  detail::WorkerPool pool;
  detail::BlockingPool blocking;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() = default;

std::size_t Runtime::worker_count() const { return impl_->workers; }
boost::asio::io_context& Runtime::io_context() { return impl_->pool.io(); }

void Runtime::post_task(detail::Callback task) { impl_->pool.try_post(task); }

bool Runtime::try_post_task(detail::Callback task) { return impl_->pool.try_post(task); }

void Runtime::post_blocking(detail::Callback job) {
  if (!impl_->blocking.try_post(job)) detail::run_guarded(job);
}

bool Runtime::should_run_inline() const {
  return detail::WorkerPool::current() == &impl_->pool || impl_->pool.is_stopping();
}

TimerHandle Runtime::arm_timer(Clock::duration delay, detail::Callback fn) {
  auto state = std::make_shared<TimerHandle::State>();
  if (impl_->pool.is_stopping()) {
    state->status = TimerHandle::State::Status::kCancelled;
    return TimerHandle(state);
  }
  state->fn = std::move(fn);
  auto timer = std::make_shared<asio::steady_timer>(impl_->pool.io(), delay);
  detail::WorkerPool* pool = &impl_->pool;
  timer->async_wait([timer, state, pool](const boost::system::error_code& ec) {
    if (ec || pool->is_stopping()) return;
    detail::Callback fn = state->take_for_firing();
    if (fn) detail::run_guarded(fn);
  });
  return TimerHandle(state);
}

bool Runtime::sleep_for(Clock::duration duration, const CancelFlag& cancel) {
  return CancelFlag::wait_either(cancel, impl_->shutdown, duration);
}

}  // namespace runtime
