// The store pool: at most four SQLite connections to one database file, opened
// on demand and lent to one borrower at a time, for one statement or one
// transaction. Pool is a shared handle: copies refer to the same pool, and
// every member may be called from any thread. A borrowed connection is used by
// its borrower's thread only and goes back to the pool when the handle ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/store/db.h"

namespace store::pool {

struct Options {
  std::string path;  // database file, a plain path
  db::OpenOptions open;
  std::size_t max_connections = 4;
  // How long an acquire waits for a free connection before it fails.
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  // The pool closes a connection that stays idle longer than idle_timeout on its own, and
  // retires one alive longer than max_lifetime once it is idle.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
  // Once a commit leaves checkpoint_pages pages in the write-ahead log, the pool's thread copies
  // the log back into the database with an idle connection, so the committing call does not wait
  // for that; a commit that leaves checkpoint_forced_pages still copies them back itself.
  int checkpoint_pages = 1000;
  int checkpoint_forced_pages = 16000;
};

// The acquire failure texts (as Error::Db).
inline constexpr std::string_view kTimedOutText =
    "pool timed out while waiting for an open connection";
inline constexpr std::string_view kClosedText =
    "attempted to acquire a connection on a closed pool";

struct State;

// A borrowed connection; returns it to the pool on destruction.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  ~PooledConnection();

  db::Connection& operator*() const { return *conn_; }
  db::Connection* operator->() const { return conn_.get(); }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<State> state, std::unique_ptr<db::Connection> conn,
                   std::chrono::steady_clock::time_point opened_at)
      : state_(std::move(state)), conn_(std::move(conn)), opened_at_(opened_at) {}

  std::shared_ptr<State> state_;
  std::unique_ptr<db::Connection> conn_;
  std::chrono::steady_clock::time_point opened_at_;
};

// A borrowed connection inside a transaction: rolled back and returned on
// destruction unless committed.
class PooledTransaction {
 public:
  PooledTransaction(PooledTransaction&&) noexcept = default;
  PooledTransaction& operator=(PooledTransaction&&) = delete;

  db::Connection& operator*() const { return *conn_; }
  db::Connection* operator->() const { return &*conn_; }
  // Fails with Db; the transaction is then rolled back when this handle ends.
  Result<void> commit() { return tx_.commit(); }

 private:
  friend class Pool;
  PooledTransaction(PooledConnection conn, db::Transaction tx)
      : conn_(std::move(conn)), tx_(std::move(tx)) {}

  PooledConnection conn_;  // declared first: the transaction ends before the return
  db::Transaction tx_;
};

class Pool {
 public:
  // Builds the pool; no connection is opened until the first acquire. A thread of the pool
  // closes expired idle connections and copies the write-ahead log back (see Options); it
  // ends with the last handle.
  explicit Pool(Options options);

  // A free connection, opening a new one when fewer than the maximum exist. An idle
  // connection whose file was replaced or deleted is closed and replaced by a fresh one
  // before it is handed out. Waiters are served first come, first served. Fails with Db:
  // kTimedOutText after the acquire time-out, kClosedText once closed, or the open failure of a new
  // connection.
  Result<PooledConnection> acquire() const;
  Result<PooledConnection> acquire_until(std::chrono::steady_clock::time_point deadline) const;

  // acquire() followed by "BEGIN" or "BEGIN IMMEDIATE". Fails with Db.
  Result<PooledTransaction> begin(db::TxMode mode = db::TxMode::Deferred) const;

  // Refuses new acquires (pending waiters fail with kClosedText), closes idle
  // connections, and blocks until every borrowed connection is back and closed. Must
  // not be called while this thread holds a connection of the pool.
  void close() const;
  bool is_closed() const;

  struct Stats {
    std::size_t open = 0;  // connections that exist, idle or borrowed
    std::size_t idle = 0;
    std::size_t waiting = 0;  // borrowers waiting for a connection
  };
  Stats stats() const;
  const Options& options() const;

 private:
  std::shared_ptr<State> state_;
};

// ---- One-statement helpers: borrow a connection for one call of the db helper. ----

template <class... Args>
Result<std::int64_t> execute(const Pool& pool, std::string_view sql, const Args&... binds) {
  PooledConnection conn = TRY(pool.acquire());
  return db::execute(*conn, sql, binds...);
}

template <class Decode, class... Args>
auto query_all(const Pool& pool, std::string_view sql, Decode&& decode, const Args&... binds)
    -> decltype(db::query_all(std::declval<db::Connection&>(), sql, decode, binds...)) {
  PooledConnection conn = TRY(pool.acquire());
  return db::query_all(*conn, sql, decode, binds...);
}

template <class Decode, class... Args>
auto query_one(const Pool& pool, std::string_view sql, Decode&& decode, const Args&... binds)
    -> decltype(db::query_one(std::declval<db::Connection&>(), sql, decode, binds...)) {
  PooledConnection conn = TRY(pool.acquire());
  return db::query_one(*conn, sql, decode, binds...);
}

template <class T, class... Args>
Result<T> query_value(const Pool& pool, std::string_view sql, const Args&... binds) {
  PooledConnection conn = TRY(pool.acquire());
  return db::query_value<T>(*conn, sql, binds...);
}

}  // namespace store::pool

namespace store {
using Pool = pool::Pool;
}  // namespace store
