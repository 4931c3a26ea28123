// A migrated store in a temporary directory, with raw SQL helpers for setting
// up rows the store's own operations do not write.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/secret/secret.h"
#include "core/store/store.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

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

  TempDir dir_;
  store::Pool pool_;

 private:
  std::optional<secret::Sealer> sealer_;

  static store::Pool open_pool(const TempDir& dir) {
    auto pool = store::open(dir / "velthorn.db");
    if (!pool.ok()) ADD_FAILURE() << pool.error().text();
    return std::move(pool).value();
  }
};

}  // namespace testing_support
