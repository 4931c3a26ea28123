/*
 * Tests the background refresh: the loop that fetches due feeds and syncs due accounts pass after
 * pass, the account phase by itself, and the startup preload. The fixture registers an AppState
 * with an EventApp, because refresh_loop and startup_preload are handed only the app. Loop tests
 * run the loop on a thread of its own, stop it through options.stop and join it before they check
 * the events. Account tests call sync_due_accounts directly with a sync function of their own, so
 * no account server is needed.
 */
#include "app/lib/refresh_loop.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/lib/account_refresh.h"
#include "core/http/http.h"
#include "core/store/feeds.h"
#include "core/util/util.h"
#include "tests/app/lib/fake_app.h"
#include "tests/core/store/open_store.h"
#include "tests/support/http_server.h"

namespace app_lib_refresh_loop_test {

namespace {

using testing_support::LocalHttpServer;

// A FakeApp whose events may come from any thread and can be waited for.
class EventApp : public testing_support::FakeApp {
 public:
  // Events go to log_ and the base's events member stays empty, so read them through log() or
  // names().
  void emit(std::string_view event, std::string_view json) override {
    std::lock_guard lock(mu_);
    log_.emplace_back(std::string(event), std::string(json));
    added_.notify_all();
  }
  // True once `count` events named `name` were emitted.
  bool wait_for(std::string_view name, std::size_t count) {
    std::unique_lock lock(mu_);
    // The predicate is checked before the first sleep, so events emitted earlier count too. After
    // 20 seconds without enough events the result is false.
    return added_.wait_for(lock, std::chrono::seconds(20),
                           [&] { return count_locked(name) >= count; });
  }
  // Returns a copy made under the lock, so callers can walk it while another thread still emits.
  std::vector<std::pair<std::string, std::string>> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& [name, json] : log()) out.push_back(name);
    return out;
  }

 private:
  // Needs mu_ held by the caller. It must not lock by itself: wait_for() runs it with the lock
  // taken, and std::mutex is not recursive.
  std::size_t count_locked(std::string_view name) {
    std::size_t n = 0;
    for (const auto& [event, json] : log_) n += event == name;
    return n;
  }
  std::mutex mu_;
  std::condition_variable added_;
  std::vector<std::pair<std::string, std::string>> log_;  // Guarded by mu_
};

class RefreshLoopTest : public testing_support::OpenStore {
 protected:
  void SetUp() override {
    http::set_proxy_url(std::nullopt);
    auto client = feed::fetch::new_shared_client();
    ASSERT_TRUE(client.ok());
    state_ = std::make_shared<lib::AppState>(pool(), *client, sealer(), rt_);
    app_.manage<lib::AppState>(state_);
  }

  std::int64_t subscribe(const std::string& path) {
    auto feed = store::feeds::insert(pool(), server_.url(path), std::nullopt);
    EXPECT_TRUE(feed.ok()) << feed.error().text();
    sql("UPDATE feeds SET icon = 'data:,' WHERE id = ?", feed->id);
    return feed->id;
  }

  // A last_synced_at of nullopt is stored as NULL, which marks an account that has never synced.
  void add_account(std::int64_t id, const std::string& name,
                   std::optional<std::int64_t> last_synced_at) {
    sql("INSERT INTO accounts (id, kind, name, endpoint, last_synced_at, created_at)"
        " VALUES (?, 'miniflux', ?, 'http://127.0.0.1:1', ?, 0)",
        id, name, last_synced_at);
  }

  LocalHttpServer server_;  // stops last, once no client holds a connection to it
  runtime::Runtime rt_;
  EventApp app_;
  std::shared_ptr<lib::AppState> state_;
};

TEST_F(RefreshLoopTest, PassesOfAShortPeriodNeverOverlap) {
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  server_.server().Get("/slow.xml", [&](const httplib::Request&, httplib::Response& res) {
    // The value includes this request, so two overlapping passes would show up as 2.
    const int now = ++in_flight;
    max_in_flight = std::max(max_in_flight.load(), now);
    // Slower than the loop's period, so a loop on a timer would start the next pass early.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    --in_flight;
    // A 304 gives the "not_modified" outcome checked at the end, with no feed body to parse.
    res.status = 304;
  });
  server_.start();
  const std::int64_t id = subscribe("/slow.xml");
  // Any interval may be stored; this one keeps the feed due in every pass.
  sql("UPDATE feeds SET refresh_interval = -100000 WHERE id = ?", id);

  lib::RefreshLoopOptions options;
  options.period = std::chrono::milliseconds(5);
  std::thread loop([&] { lib::refresh_loop(app_, options); });
  // The result is kept and asserted only after the join. An ASSERT that left the test here would
  // destroy a joinable std::thread, which ends the process.
  const bool idled = app_.wait_for("refresh:idle", 4);
  options.stop.cancel();
  loop.join();
  ASSERT_TRUE(idled);

  const auto names = app_.names();
  // Each pass over the single feed must give one feed-done followed by one idle, so events are
  // checked in pairs: 0 and 1, 2 and 3, and so on. A last event without a partner is skipped.
  for (std::size_t i = 0; i + 1 < names.size(); i += 2) {
    EXPECT_EQ(names[i], "refresh:feed-done") << i;
    EXPECT_EQ(names[i + 1], "refresh:idle") << i;
  }
  EXPECT_EQ(max_in_flight.load(), 1);
  EXPECT_EQ(app_.log().front().second,
            "{\"feed_id\":" + std::to_string(id) + R"(,"outcome":{"kind":"not_modified"}})");
}

TEST_F(RefreshLoopTest, FailedFeedListingStillSyncsAccountsButSendsNoIdle) {
  add_account(1, "a", std::nullopt);
  // Makes the feed listing fail while the accounts table stays readable.
  deny(SQLITE_READ, "feeds");
  lib::RefreshLoopOptions options;
  options.period = std::chrono::milliseconds(1);
  std::atomic<int> syncs{0};
  // A failing sync leaves the account due in every pass.
  options.sync = [&](const lib::AppState&, std::int64_t) -> Result<account::SyncReport> {
    // The second sync cancels the loop from within, which shows that a pass with a failed listing
    // is followed by another. The join below then needs no timed wait.
    if (++syncs == 2) options.stop.cancel();
    return Error::net("refused");
  };
  std::thread loop([&] { lib::refresh_loop(app_, options); });
  loop.join();
  for (const auto& name : app_.names()) EXPECT_EQ(name, "accounts-changed");
  // The loop above would pass on an empty log, so at least one event is required here. It also
  // rules out "refresh:idle", since any name but "accounts-changed" fails.
  EXPECT_GE(app_.names().size(), 1u);
}

using RefreshAccountPhaseTest = RefreshLoopTest;

TEST_F(RefreshAccountPhaseTest, DueAccountsSyncInNameOrderAndEachOutcomeIsRecorded) {
  const std::int64_t now = util::unix_now();
  add_account(3, "beta", std::nullopt);
  add_account(2, "Alpha", std::nullopt);
  add_account(1, "alpha", std::nullopt);
  add_account(4, "gamma", now - 200);   // synced recently: skipped
  add_account(5, "omega", now - 3600);  // interval passed: due
  std::vector<std::int64_t> order;
  auto sync = [&](const lib::AppState&, std::int64_t id) -> Result<account::SyncReport> {
    order.push_back(id);
    // A refused sync in the middle of the order must not keep 3 and 5 from their turn.
    if (id == 2) return Error::net("refused");
    return account::SyncReport{};
  };

  auto failed = account_refresh::sync_due_accounts(app_, *state_, false, sync);
  ASSERT_TRUE(failed.ok()) << failed.error().text();
  // A failed sync is counted in the result; it does not turn the whole phase into an error.
  EXPECT_EQ(*failed, 1u);
  // Case is ignored in the order: a bytewise sort would put "Alpha" (2) before "alpha" (1).
  // Account 4 is left out as not due.
  EXPECT_EQ(order, (std::vector<std::int64_t>{1, 2, 3, 5}));
  // One event covers the whole phase, although four accounts were tried.
  EXPECT_EQ(app_.names(), std::vector<std::string>{"accounts-changed"});
  EXPECT_EQ(app_.log().front().second, "null");
  // The stored text is a general message for the user; the "refused" from the sync does not appear
  // in it.
  EXPECT_EQ(value<std::string>("SELECT last_error FROM accounts WHERE id = 2"),
            "同步失败：请检查服务器地址、用户名和密码");
  // A failure leaves the sync time alone, so the account remains due.
  EXPECT_EQ(value<std::int64_t>("SELECT last_synced_at IS NULL FROM accounts WHERE id = 2"), 1);
  // The real clock runs in this test and may have ticked since now was read, hence "at least".
  EXPECT_GE(value<std::int64_t>("SELECT last_synced_at FROM accounts WHERE id = 1"), now);
  EXPECT_EQ(value<std::int64_t>("SELECT last_synced_at FROM accounts WHERE id = 4"), now - 200);

  // With the flag set to true, account 4 and the accounts synced a moment ago run again.
  order.clear();
  ASSERT_TRUE(account_refresh::sync_due_accounts(app_, *state_, true, sync).ok());
  EXPECT_EQ(order.size(), 5u) << "forced: every account";
}

TEST_F(RefreshAccountPhaseTest, NothingDueSendsNoEvent) {
  add_account(1, "a", util::unix_now());
  auto failed = account_refresh::sync_due_accounts(
      app_, *state_, false, [](const lib::AppState&, std::int64_t) -> Result<account::SyncReport> {
        // Reached only if the phase calls the sync function at all, which is itself the failure.
        ADD_FAILURE() << "no account is due";
        return account::SyncReport{};
      });
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(*failed, 0u);
  EXPECT_TRUE(app_.names().empty());
}

// The phase's clock stands still at kNow, so "exactly at the interval" is exact.
class AccountDueTest : public RefreshLoopTest {
 protected:
  static constexpr std::int64_t kNow = 1'800'000'000;
  void SetUp() override {
    RefreshLoopTest::SetUp();
    // The clock hook works in nanoseconds while the store keeps seconds. The product is 1.8e18,
    // which still fits the signed 64-bit limit of about 9.2e18.
    util::test_only_set_clock([] { return kNow * 1'000'000'000; });
  }
  // Takes the frozen clock out again, so that it does not reach later tests in the same process.
  // GoogleTest runs TearDown even after a fatal assertion in the test body.
  void TearDown() override { util::test_only_set_clock({}); }

  // The ids the phase syncs, each recorded as a success.
  std::vector<std::int64_t> synced_ids() {
    std::vector<std::int64_t> ids;
    auto failed = account_refresh::sync_due_accounts(
        app_, *state_, false,
        [&](const lib::AppState&, std::int64_t id) -> Result<account::SyncReport> {
          ids.push_back(id);
          return account::SyncReport{};
        });
    EXPECT_TRUE(failed.ok()) << failed.error().text();
    return ids;
  }
};

// Checks the boundary from both sides. With a setting of 600, account 1 was synced 599 seconds ago
// and waits, while account 2 was synced exactly 600 seconds ago and runs.
TEST_F(AccountDueTest, AnAccountIsDueOnceItsIntervalHasPassedToTheSecond) {
  struct Case {
    const char* name;
    std::optional<std::string> setting;  // feed_refresh_interval
    std::int64_t interval;               // the one that applies
  };
  const Case cases[] = {
      {"default interval", std::nullopt, account_refresh::kDefaultSyncInterval},
      {"stored interval", "600", 600},
      {"unusable setting falls back", "59", account_refresh::kDefaultSyncInterval},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store and reuse the ids 1 to 3, so accounts and setting are cleared
    // before each.
    sql("DELETE FROM accounts");
    sql("DELETE FROM settings WHERE key = 'feed_refresh_interval'");
    set_setting("feed_refresh_interval", c.setting);
    add_account(1, "a one second early", kNow - c.interval + 1);
    add_account(2, "b exactly due", kNow - c.interval);
    add_account(3, "c synced just now", kNow);
    EXPECT_EQ(synced_ids(), (std::vector<std::int64_t>{2}));
    // A success writes the phase's own time; an account that was not due keeps its old one.
    EXPECT_EQ(value<std::int64_t>("SELECT last_synced_at FROM accounts WHERE id = 2"), kNow);
    EXPECT_EQ(value<std::int64_t>("SELECT last_synced_at FROM accounts WHERE id = 1"),
              kNow - c.interval + 1);
  }
}

TEST_F(AccountDueTest, AQueuedChangeMakesAnAccountDueAtOnce) {
  // Synced this very second, so the interval alone would leave the account out; only the queued
  // change can make it due.
  add_account(1, "a", kNow);
  // Builds what the queued change refers to: feed 9, its article 7, and the remote id r1 that
  // account 1 has for that article.
  sql("INSERT INTO feeds (id, url, created_at) VALUES (9, 'https://f.test', 0)");
  sql("INSERT INTO articles (id, feed_id, guid, created_at) VALUES (7, 9, 'g', 0)");
  sql("INSERT INTO account_articles (account_id, remote_id, article_id) VALUES (1, 'r1', 7)");
  sql("INSERT INTO account_pending_states (account_id, remote_id, field, value, updated_at)"
      " VALUES (1, 'r1', 'read', 1, ?)",
      kNow);
  EXPECT_EQ(synced_ids(), (std::vector<std::int64_t>{1}));
}

TEST_F(AccountDueTest, PendingReadFailureEndsThePhaseBeforeLaterAccountsAndSendsNoEvent) {
  add_account(1, "a", std::nullopt);
  add_account(2, "b", std::nullopt);
  add_account(3, "c", std::nullopt);
  std::vector<std::int64_t> order;
  auto failed = account_refresh::sync_due_accounts(
      app_, *state_, false,
      [&](const lib::AppState&, std::int64_t id) -> Result<account::SyncReport> {
        order.push_back(id);
        // The store breaks after the first sync: the second account's queue cannot be read.
        if (id == 1) deny(SQLITE_READ, "account_pending_states");
        return account::SyncReport{};
      });
  // Unlike a refused sync, which is only counted, a store that cannot be read ends the phase with
  // an error.
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is_db()) << error::error_message(failed.error());
  EXPECT_EQ(order, (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(app_.names().empty()) << "no accounts-changed after a phase that broke off";
  EXPECT_EQ(value<std::int64_t>("SELECT last_synced_at FROM accounts WHERE id = 1"), kNow)
      << "the first account's sync stays recorded";
  // Accounts 2 and 3 were never reached and stay NULL.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM accounts WHERE last_synced_at IS NULL"), 2);
}

TEST_F(AccountDueTest, FailedRecordCountsAsAFailedSyncAndThePhaseGoesOn) {
  add_account(1, "a", std::nullopt);
  add_account(2, "b", std::nullopt);
  // Denies only updates of last_synced_at, so the syncs succeed and just their record fails.
  deny(SQLITE_UPDATE, "accounts", "last_synced_at");
  std::vector<std::int64_t> order;
  auto failed = account_refresh::sync_due_accounts(
      app_, *state_, false,
      [&](const lib::AppState&, std::int64_t id) -> Result<account::SyncReport> {
        order.push_back(id);
        return account::SyncReport{};
      });
  ASSERT_TRUE(failed.ok()) << failed.error().text();
  // Both syncs returned a report, yet both count as failed because their success could not be
  // written down. The event is still sent, unlike after a failed read of the queue.
  EXPECT_EQ(*failed, 2u);
  EXPECT_EQ(order, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(app_.names(), std::vector<std::string>{"accounts-changed"});
}

TEST_F(RefreshLoopTest, StartupPreloadReportsZerosWhenSwitchedOff) {
  // This test stores no setting, so the preload counts as switched off. The log is read without
  // waiting: the event must be out before the call returns.
  lib::startup_preload(app_);
  ASSERT_EQ(app_.log().size(), 1u);
  EXPECT_EQ(app_.log()[0].first, "preload:done");
  EXPECT_EQ(app_.log()[0].second, R"({"total":0,"downloaded":0,"cached":0,"failed":0})");
}

}  // namespace

}  // namespace app_lib_refresh_loop_test
