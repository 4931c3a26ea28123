#include "core/store/pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace store::pool {

using Clock = std::chrono::steady_clock;
// How soon the log is emptied again when a reader or writer kept it from being.
constexpr std::chrono::seconds kCheckpointRetry{1};

struct State {
  explicit State(Options o);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  struct Idle {
    std::unique_ptr<db::Connection> conn;
    Clock::time_point opened_at;
    Clock::time_point idle_since;
  };

  // Constant after construction
  const Options options;

  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable reaper_cv;  // a connection went idle, or the pool is going away
  // Guarded by mu
  std::vector<Idle> idle;             // most recently returned last
  std::size_t open = 0;               // idle, borrowed or being opened/closed
  std::deque<std::uint64_t> waiters;  // tickets in arrival order
  std::uint64_t next_ticket = 0;
  bool closed = false;
  bool ending = false;             // the last handle is gone: the reaper stops
  bool checkpoint_wanted = false;  // a commit left enough of the log to copy back
  // The log file stayed above its limit because a reader or writer was busy: try again then.
  std::optional<Clock::time_point> checkpoint_retry;

  // Holds no handle of its own, so the pool still ends with its last handle; declared
  // last, it starts once everything above exists.
  std::thread reaper;
};

namespace {

// Closing may checkpoint the write-ahead log, so it happens outside the lock; the slot is
// counted as open until the connection is really gone, which close() relies on.
void close_and_free_slot(State& s, std::unique_ptr<db::Connection> conn) {
  conn.reset();
  std::lock_guard lock(s.mu);
  --s.open;
  s.cv.notify_all();
}

void drop_ticket(State& s, std::uint64_t ticket) {
  for (auto it = s.waiters.begin(); it != s.waiters.end(); ++it) {
    if (*it == ticket) {
      s.waiters.erase(it);
      break;
    }
  }
  s.cv.notify_all();
}

Clock::time_point expiry(const Options& options, const State::Idle& slot) {
  return std::min(slot.opened_at + options.max_lifetime, slot.idle_since + options.idle_timeout);
}

// Called by a connection's commit: the pool's thread copies the log back.
void want_checkpoint(State& s) {
  std::lock_guard lock(s.mu);
  s.checkpoint_wanted = true;
  s.reaper_cv.notify_one();
}

// Copies the write-ahead log back with the longest idle connection (the next borrower gets the
// most recent one, as usual), which goes back afterwards, or is closed when the pool closed
// meanwhile or its file was replaced. Borrowers come first: with one waiting, or none idle, the
// copy waits for the next return. Called and returns with the lock held.
void checkpoint_when_idle(State& s, std::unique_lock<std::mutex>& lock) {
  if (!s.checkpoint_wanted || s.closed || !s.waiters.empty() || s.idle.empty()) return;
  s.checkpoint_wanted = false;
  State::Idle slot = std::move(s.idle.front());
  s.idle.erase(s.idle.begin());
  lock.unlock();
  bool keep = slot.conn->is_file_unmoved();
  // A failure leaves the log to the next copy, or to the commit past the forced size. A large
  // write leaves a log file of its size behind; it is emptied here, so it does not stay so.
  const std::int64_t limit = s.options.open.journal_size_limit;
  bool oversized = false;
  if (keep) {
    (void)slot.conn->checkpoint(limit >= 0 ? std::optional<std::int64_t>(limit) : std::nullopt);
    oversized = limit >= 0 && slot.conn->log_file_bytes() > limit;
  }
  lock.lock();
  if (oversized) s.checkpoint_retry = Clock::now() + kCheckpointRetry;
  if (keep && !s.closed) {
    s.idle.insert(s.idle.begin(), std::move(slot));
    s.cv.notify_all();
    return;
  }
  lock.unlock();
  slot.conn.reset();  // outside the lock, as in close_and_free_slot
  lock.lock();
  --s.open;
  s.cv.notify_all();
}

// Closes idle connections as they expire, so an unused pool lets go of its file, and copies
// the log back when a commit asked for it.
void reap_expired(State& s) {
  std::unique_lock lock(s.mu);
  while (!s.ending) {
    if (s.checkpoint_retry && *s.checkpoint_retry <= Clock::now()) {
      s.checkpoint_retry.reset();
      s.checkpoint_wanted = true;
    }
    if (s.checkpoint_wanted) {
      checkpoint_when_idle(s, lock);
      if (s.ending) break;
    }
    const Clock::time_point now = Clock::now();
    std::vector<std::unique_ptr<db::Connection>> expired;
    std::optional<Clock::time_point> next;
    for (auto it = s.idle.begin(); it != s.idle.end();) {
      Clock::time_point at = expiry(s.options, *it);
      if (at <= now) {
        expired.push_back(std::move(it->conn));
        it = s.idle.erase(it);
      } else {
        next = next ? std::min(*next, at) : at;
        ++it;
      }
    }
    if (!expired.empty()) {
      const std::size_t closing = expired.size();
      lock.unlock();
      expired.clear();  // outside the lock, as in close_and_free_slot
      lock.lock();
      s.open -= closing;
      s.cv.notify_all();
      continue;  // the idle list may have changed meanwhile
    }
    if (s.checkpoint_retry) next = next ? std::min(*next, *s.checkpoint_retry) : s.checkpoint_retry;
    if (next)
      s.reaper_cv.wait_until(lock, *next);
    else
      s.reaper_cv.wait(lock);
  }
}

}  // namespace

State::State(Options o) : options(std::move(o)) {
  try {
    reaper = std::thread([this] { reap_expired(*this); });
  } catch (const std::system_error&) {
    // No thread to spare: expired connections are still replaced when handed out.
  }
}

State::~State() {
  {
    std::lock_guard lock(mu);
    ending = true;
  }
  reaper_cv.notify_all();
  if (reaper.joinable()) reaper.join();
}

PooledConnection::~PooledConnection() {
  if (conn_ == nullptr) return;
  State& s = *state_;
  // A borrower that left a transaction open must not hand it to the next one.
  if (conn_->in_transaction()) (void)conn_->exec_script("ROLLBACK");
  bool reusable = !conn_->in_transaction();
  {
    std::lock_guard lock(s.mu);
    if (reusable && !s.closed) {
      s.idle.push_back({std::move(conn_), opened_at_, Clock::now()});
      s.cv.notify_all();
      s.reaper_cv.notify_one();
      return;
    }
  }
  close_and_free_slot(s, std::move(conn_));
}

Pool::Pool(Options options) : state_(std::make_shared<State>(std::move(options))) {}

Result<PooledConnection> Pool::acquire() const {
  return acquire_until(Clock::now() + state_->options.acquire_timeout);
}

Result<PooledConnection> Pool::acquire_until(Clock::time_point deadline) const {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.closed) return Error::db(std::string(kClosedText));
  const std::uint64_t ticket = s.next_ticket++;
  s.waiters.push_back(ticket);

  for (;;) {
    if (s.closed) {
      drop_ticket(s, ticket);
      return Error::db(std::string(kClosedText));
    }
    if (s.waiters.front() == ticket) {
      if (!s.idle.empty()) {
        State::Idle slot = std::move(s.idle.back());
        s.idle.pop_back();
        s.waiters.pop_front();
        s.cv.notify_all();
        lock.unlock();
        // A restore may have moved another file in under an idle connection.
        if (expiry(s.options, slot) > Clock::now() && slot.conn->is_file_unmoved())
          return PooledConnection(state_, std::move(slot.conn), slot.opened_at);
        slot.conn.reset();  // replaced below in the same slot
        break;
      }
      if (s.open < s.options.max_connections) {
        ++s.open;
        s.waiters.pop_front();
        s.cv.notify_all();
        lock.unlock();
        break;
      }
    }
    if (Clock::now() >= deadline) {
      drop_ticket(s, ticket);
      return Error::db(std::string(kTimedOutText));
    }
    s.cv.wait_until(lock, deadline);
  }

  // This borrower owns a free slot now; open a connection in it.
  Result<db::Connection> conn = db::Connection::open(s.options.path, s.options.open);
  if (!conn.ok()) {
    std::lock_guard relock(s.mu);
    --s.open;
    s.cv.notify_all();
    return std::move(conn).error();
  }
  // Without the pool's thread SQLite copies the log back at the commits as usual. The state
  // outlives its connections: each is held by the state or by a handle that holds the state.
  if (s.reaper.joinable()) {
    State* state = &s;
    conn->defer_checkpoints([state] { want_checkpoint(*state); }, s.options.checkpoint_pages,
                            s.options.checkpoint_forced_pages);
  }
  return PooledConnection(state_, std::make_unique<db::Connection>(std::move(conn).value()),
                          Clock::now());
}

Result<PooledTransaction> Pool::begin(db::TxMode mode) const {
  PooledConnection conn = TRY(acquire());
  db::Transaction tx = TRY(db::Transaction::begin(*conn, mode));
  return PooledTransaction(std::move(conn), std::move(tx));
}

void Pool::close() const {
  State& s = *state_;
  std::vector<State::Idle> idle;
  {
    std::lock_guard lock(s.mu);
    s.closed = true;
    idle.swap(s.idle);
    s.cv.notify_all();
  }
  std::size_t closed_now = idle.size();
  idle.clear();
  std::unique_lock lock(s.mu);
  s.open -= closed_now;
  s.cv.notify_all();
  s.cv.wait(lock, [&s] { return s.open == 0; });
}

bool Pool::is_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

Pool::Stats Pool::stats() const {
  std::lock_guard lock(state_->mu);
  return {state_->open, state_->idle.size(), state_->waiters.size()};
}

const Options& Pool::options() const { return state_->options; }

}  // namespace store::pool
