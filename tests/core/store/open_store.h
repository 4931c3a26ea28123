// A migrated store in a temporary directory, with raw SQL helpers for setting
// up rows the store's own operations do not write.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret/secret.h"
#include "core/store/store.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

// Copies the write-ahead log back and empties it. The pool copies a large commit's log back on a
// thread of its own, and a truncating checkpoint gives way (busy) while that one runs, so it asks
// again, for up to 30 s; whether it went through.
inline bool empty_log(const store::Pool& pool) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    auto busy = store::pool::query_value<std::int64_t>(pool, "PRAGMA wal_checkpoint(TRUNCATE)");
    if (!busy.ok()) {
      ADD_FAILURE() << busy.error().text();
      return false;
    }
    if (*busy == 0) return true;
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

class OpenStore : public ::testing::Test {
 protected:
  OpenStore() : pool_(open_pool(dir_)) {}

  const store::Pool& pool() const { return pool_; }

  // This installation's sealer, from a key file in the store's directory.
  const secret::Sealer& sealer() {
    if (!sealer_) {
      auto made = secret::init(dir_.path(), secret::KeyStorage::FileOnly);
      if (!made.ok()) ADD_FAILURE() << made.error().text();
      sealer_.emplace(std::move(made).value());
    }
    return *sealer_;
  }

  // Runs a statement with binds on the pool; fails the test on error.
  template <class... Args>
  void sql(std::string_view text, const Args&... binds) {
    auto r = store::pool::execute(pool_, text, binds...);
    ASSERT_TRUE(r.ok()) << r.error().text() << "\n" << text;
  }

  template <class T, class... Args>
  T value(std::string_view text, const Args&... binds) {
    auto r = store::pool::query_value<T>(pool_, text, binds...);
    EXPECT_TRUE(r.ok()) << r.error().text() << "\n" << text;
    return r.ok() ? *r : T();
  }

  void set_setting(std::string_view key, std::optional<std::string> value) {
    if (value) sql("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, *value);
  }

  // Makes every connection of the pool refuse statements that do `action`
  // (SQLITE_INSERT, SQLITE_UPDATE, ...) on `table`, and for SQLITE_UPDATE only
  // those that set `column` when one is given: a store failure injected by
  // SQLite itself. Statements already prepared are re-checked.
  void deny(int action, std::string table, std::string column = {}) {
    denied_ = Denied{action, std::move(table), std::move(column)};
    std::vector<store::pool::PooledConnection> all;
    for (std::size_t i = 0; i < pool_.options().max_connections; ++i) {
      auto conn = pool_.acquire();
      ASSERT_TRUE(conn.ok()) << conn.error().text();
      all.push_back(std::move(conn).value());
    }
    for (auto& conn : all) sqlite3_set_authorizer(conn->raw(), &OpenStore::authorize, &*denied_);
  }

  TempDir dir_;
  store::Pool pool_;

 private:
  struct Denied {
    int action;
    std::string table;
    std::string column;
  };
  static int authorize(void* user, int action, const char* a, const char* b, const char*,
                       const char*) {
    const auto& denied = *static_cast<const Denied*>(user);
    if (action != denied.action || a == nullptr || denied.table != a) return SQLITE_OK;
    if (action == SQLITE_UPDATE && !denied.column.empty() && (b == nullptr || denied.column != b))
      return SQLITE_OK;
    return SQLITE_DENY;
  }

  std::optional<Denied> denied_;
  std::optional<secret::Sealer> sealer_;

  static store::Pool open_pool(const TempDir& dir) {
    auto pool = store::open(dir / "velthorn.db");
    if (!pool.ok()) ADD_FAILURE() << pool.error().text();
    return std::move(pool).value();
  }
};

}  // namespace testing_support
