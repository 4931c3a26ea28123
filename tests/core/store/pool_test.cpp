#include "core/store/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace core_store_pool_test {

namespace {

using namespace std::chrono_literals;
using store::pool::Pool;
using store::pool::PooledConnection;

class PoolTest : public ::testing::Test {
 protected:
  Pool make_pool(std::chrono::milliseconds acquire_timeout = 200ms, std::size_t max = 4) {
    store::pool::Options options;
    options.path = (dir_ / "pool.db").string();
    options.acquire_timeout = acquire_timeout;
    options.max_connections = max;
    return Pool(std::move(options));
  }

  static PooledConnection borrow(const Pool& pool) {
    auto conn = pool.acquire();
    EXPECT_TRUE(conn.ok()) << conn.error().text();
    return std::move(conn).value();
  }

  // Spins until `n` borrowers are queued: lets a test order its waiters.
  static void wait_for_waiters(const Pool& pool, std::size_t n) {
    while (pool.stats().waiting < n) std::this_thread::sleep_for(1ms);
  }

  // Polls `done` until it holds or a generous deadline passes.
  template <class Pred>
  static bool eventually(Pred done) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Moves another database with a table `fresh` over the pool's file, the way a restore
  // swaps in its staged copy (the old companions go with it).
  void replace_database_file() {
    std::filesystem::path staged = dir_ / "staged.db";
    {
      auto conn = store::db::Connection::open(staged.string());
      ASSERT_TRUE(conn.ok()) << conn.error().text();
      ASSERT_TRUE(
          conn->exec_script("CREATE TABLE fresh (x INTEGER); INSERT INTO fresh VALUES (7)").ok());
    }
    std::filesystem::path live = dir_ / "pool.db";
    std::filesystem::remove(live.string() + "-wal");
    std::filesystem::remove(live.string() + "-shm");
    std::filesystem::rename(staged, live);
  }

  testing_support::TempDir dir_;
};

TEST_F(PoolTest, FifthBorrowerTimesOutWithThePoolText) {
  Pool pool = make_pool(150ms);
  std::vector<PooledConnection> held;
  for (int i = 0; i < 4; ++i) held.push_back(borrow(pool));
  EXPECT_EQ(pool.stats().open, 4u);

  auto start = std::chrono::steady_clock::now();
  auto fifth = pool.acquire();
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(fifth.ok());
  EXPECT_TRUE(fifth.error().is_db());
  EXPECT_EQ(fifth.error().text(), "pool timed out while waiting for an open connection");
  EXPECT_GE(waited, 150ms);
  EXPECT_EQ(pool.stats().open, 4u);
  EXPECT_EQ(pool.stats().waiting, 0u);
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrderAsConnectionsReturn) {
  Pool pool = make_pool(5s, 1);
  std::optional<PooledConnection> held(borrow(pool));

  std::mutex mu;
  std::vector<int> served;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto conn = pool.acquire();
      ASSERT_TRUE(conn.ok());
      std::lock_guard lock(mu);
      served.push_back(i);
    });
    wait_for_waiters(pool, i + 1);
  }
  held.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(pool.stats().open, 1u);  // the one connection was lent three times
}

TEST_F(PoolTest, CloseWaitsForBorrowedConnectionsAndRefusesNewOnes) {
  Pool pool = make_pool(5s, 2);
  std::optional<PooledConnection> held(borrow(pool));
  { PooledConnection idle = borrow(pool); }
  ASSERT_EQ(pool.stats().idle, 1u);

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    pool.close();
    closed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed);  // still waiting for the borrowed connection
  held.reset();
  closer.join();
  EXPECT_EQ(pool.stats().open, 0u);

  auto after = pool.acquire();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text(), "attempted to acquire a connection on a closed pool");
}

TEST_F(PoolTest, TransactionLeftOpenIsRolledBackBeforeReuse) {
  Pool pool = make_pool(1s, 1);
  ASSERT_TRUE(store::pool::execute(pool, "CREATE TABLE t (x INTEGER)").ok());
  {
    PooledConnection conn = borrow(pool);
    ASSERT_TRUE(conn->exec_script("BEGIN; INSERT INTO t VALUES (1)").ok());
  }
  PooledConnection conn = borrow(pool);
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(*store::db::query_value<std::int64_t>(*conn, "SELECT COUNT(*) FROM t"), 0);
}

TEST_F(PoolTest, ManyThreadsWritingThroughImmediateTransactionsLoseNothing) {
  Pool pool = make_pool(30s);
  ASSERT_TRUE(store::pool::execute(pool, "CREATE TABLE t (thread INTEGER, n INTEGER)").ok());
  constexpr int kThreads = 8;
  constexpr int kBatches = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) {
        auto tx = pool.begin(store::db::TxMode::Immediate);
        if (!tx.ok()) {
          ++failures;
          continue;
        }
        // Read, then write: the pattern that fails at once under a deferred BEGIN.
        auto n = store::db::query_value<std::int64_t>(**tx, "SELECT COUNT(*) FROM t");
        bool ok = n.ok();
        for (int i = 0; ok && i < 5; ++i)
          ok = store::db::execute(**tx, "INSERT INTO t VALUES (?, ?)", t, *n + i).ok();
        if (!ok || !tx->commit().ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(*store::pool::query_value<std::int64_t>(pool, "SELECT COUNT(*) FROM t"),
            kThreads * kBatches * 5);
  EXPECT_LE(pool.stats().open, 4u);
}

TEST_F(PoolTest, IdleConnectionToAReplacedFileIsReplacedBeforeReuse) {
  Pool pool = make_pool(1s, 1);
  ASSERT_TRUE(store::pool::execute(pool, "CREATE TABLE old (x INTEGER)").ok());
  ASSERT_EQ(pool.stats().idle, 1u);

  replace_database_file();
  auto fresh = store::pool::query_value<std::int64_t>(pool, "SELECT x FROM fresh");
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  EXPECT_EQ(*fresh, 7);
  EXPECT_EQ(pool.stats().open, 1u);
}

TEST_F(PoolTest, IdleConnectionsCloseOnTheirOwnAfterTheIdleTime) {
  store::pool::Options options;
  options.path = (dir_ / "pool.db").string();
  options.idle_timeout = 20ms;
  Pool pool(options);
  std::optional<PooledConnection> held(borrow(pool));
  { PooledConnection idle = borrow(pool); }

  // No acquire follows: only the pool's own expiry can close the idle one.
  EXPECT_TRUE(eventually([&] { return pool.stats().open == 1; }));
  EXPECT_EQ(pool.stats().idle, 0u);
  held.reset();
  // The last connection's close removes the write-ahead log: it really is closed.
  EXPECT_TRUE(eventually([&] { return pool.stats().open == 0; }));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pool.db-wal"));
}

TEST_F(PoolTest, AFailedOpenFreesItsSlot) {
  store::pool::Options options;
  options.path = (dir_ / "missing" / "x.db").string();
  options.max_connections = 1;
  options.acquire_timeout = 100ms;
  Pool pool(options);
  for (int i = 0; i < 2; ++i) {
    auto conn = pool.acquire();
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(store::db::error_code(conn.error()), 14);  // not the time-out
  }
  EXPECT_EQ(pool.stats().open, 0u);
}

// A commit that leaves a large write-ahead log returns before the log is copied back into the
// database file: the pool does that with an idle connection once the borrower is done. Once
// commits that nobody copied back pass the forced size, the commit copies it back itself; a
// single commit of that size is still left to the pool.
TEST_F(PoolTest, TheLogOfALargeCommitIsCopiedBackByThePoolOnceAConnectionIsIdle) {
  const std::filesystem::path file = dir_ / "pool.db";
  const auto commit_pages = [](PooledConnection& conn, int pages, int commits) {
    ASSERT_TRUE(conn->exec_script("CREATE TABLE IF NOT EXISTS t (x BLOB)").ok());
    for (int c = 0; c < commits; ++c) {
      ASSERT_TRUE(conn->exec_script("BEGIN").ok());
      for (int i = 0; i < pages / commits; ++i) {
        ASSERT_TRUE(store::db::execute(*conn, "INSERT INTO t VALUES (zeroblob(4000))").ok());
      }
      ASSERT_TRUE(conn->exec_script("COMMIT").ok());
    }
  };
  const std::uintmax_t written = 1000 * 4000;  // at least, once copied back
  const struct {
    bool forced;
    int commits;
    bool copied_at_commit;
  } cases[] = {{false, 1, false}, {true, 12, true}, {true, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.forced << " " << c.commits);
    std::filesystem::remove_all(dir_ / "pool.db");
    store::pool::Options options;
    options.path = file.string();
    options.max_connections = 1;
    if (c.forced) options.checkpoint_forced_pages = 1100;
    Pool pool(std::move(options));
    {
      PooledConnection conn = borrow(pool);
      commit_pages(conn, 1200, c.commits);  // more than SQLite's own limit of 1,000 pages
      EXPECT_EQ(std::filesystem::file_size(file) >= written, c.copied_at_commit);
    }
    EXPECT_TRUE(eventually([&] { return std::filesystem::file_size(file) >= written; }));
    EXPECT_EQ(borrow(pool)->exec_script("SELECT COUNT(*) FROM t").ok(), true);
    pool.close();
  }
}

// A large write leaves a log file of its own size; with a size limit the pool empties it once
// it is copied back, also when the large commit copied it back itself, and a reader that holds
// the log only puts that off until it is done.
TEST_F(PoolTest, ALogLargerThanItsLimitIsEmptiedOnceCopiedBack) {
  const std::filesystem::path file = dir_ / "pool.db";
  const std::filesystem::path log = file.string() + "-wal";
  constexpr std::uintmax_t kLimit = 64 * 1024;
  for (const bool forced : {false, true}) {
    SCOPED_TRACE(forced);
    std::filesystem::remove_all(file);
    store::pool::Options options;
    options.path = file.string();
    options.max_connections = 3;
    options.open.journal_size_limit = kLimit;
    if (forced) options.checkpoint_forced_pages = 1100;
    Pool pool(std::move(options));
    {
      PooledConnection reader = borrow(pool);
      {
        PooledConnection writer = borrow(pool);
        ASSERT_TRUE(writer->exec_script("CREATE TABLE t (x BLOB)").ok());
        ASSERT_TRUE(reader->exec_script("BEGIN").ok());
        ASSERT_TRUE(store::db::execute(*reader, "SELECT COUNT(*) FROM t").ok());
        ASSERT_TRUE(writer->exec_script("BEGIN").ok());
        for (int i = 0; i < 1200; ++i)
          ASSERT_TRUE(store::db::execute(*writer, "INSERT INTO t VALUES (zeroblob(4000))").ok());
        ASSERT_TRUE(writer->exec_script("COMMIT").ok());
      }
      EXPECT_GT(std::filesystem::file_size(log), 1200u * 4000u);
      ASSERT_TRUE(reader->exec_script("COMMIT").ok());
    }
    EXPECT_TRUE(eventually([&] { return std::filesystem::file_size(log) <= kLimit; }))
        << std::filesystem::file_size(log);
    auto rows = store::db::query_value<std::int64_t>(*borrow(pool), "SELECT COUNT(*) FROM t");
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(*rows, 1200);
    pool.close();
  }
}

}  // namespace

}  // namespace core_store_pool_test
