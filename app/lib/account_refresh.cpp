/*
 * Picks the remote accounts that need a sync, runs those syncs in turn and writes each outcome to
 * the account's row. sync_due_accounts filters the stored accounts through is_due and hands the
 * due ones to sync_and_record. The last_synced_at written there is what is_due reads on the next
 * pass.
 */
#include "app/lib/account_refresh.h"

#include <string_view>

#include "app/commands/window.h"
#include "core/store/sync_schedule.h"
#include "core/util/util.h"

namespace account_refresh {
namespace {

constexpr std::string_view kSyncFailedText = "同步失败：请检查服务器地址、用户名和密码";

}  // namespace

Result<account::SyncReport> sync_remote_account(const lib::AppState& state,
                                                std::int64_t account_id) {
  return account::sync_remote_account(state.store, state.sealer, account_id);
}

runtime::KeyedLocks<std::int64_t>& sync_locks() {
  static runtime::KeyedLocks<std::int64_t> locks;
  return locks;
}

bool is_due(const store::accounts::Account& account, std::size_t pending_states, std::int64_t now,
            std::int64_t interval, bool force) {
  if (force || pending_states > 0 || !account.last_synced_at) return true;
  std::int64_t since = 0;
  // A last sync so far off that the difference overflows is treated as due.
  if (__builtin_sub_overflow(now, *account.last_synced_at, &since)) return true;
  // With an interval of 300, a sync at 1000 makes the account due from 1300 on.
  return since >= interval;
}

Result<account::SyncReport> sync_and_record(const lib::AppState& state, std::int64_t account_id,
                                            const SyncAccount& sync) {
  // Held until the function returns, so the row is written before another sync of this account can
  // start.
  runtime::AsyncLock::Guard guard = sync_locks().lock(account_id);
  Result<account::SyncReport> synced = sync(state, account_id);
  std::optional<std::string> last_error;
  if (!synced.ok()) last_error = std::string(kSyncFailedText);
  // A null last_error clears the stored text and also selects the new time. On failure the old
  // time stays, so an account due by age is still due on the next pass. If this write fails, its
  // error replaces the sync's result.
  TRY(store::pool::execute(state.store,
                           "UPDATE accounts SET last_error=?,last_synced_at=CASE WHEN ? IS NULL"
                           " THEN ? ELSE last_synced_at END WHERE id=?",
                           last_error, last_error, util::unix_now(), account_id));
  return synced;
}

Result<std::uint64_t> sync_due_accounts(shell::App& app, const lib::AppState& state, bool force,
                                        const SyncAccount& sync) {
  const auto accounts = TRY(store::accounts::list(state.store, state.sealer));
  const auto setting = TRY(store::sync_schedule::load_refresh_interval(state.store));
  const std::int64_t interval = setting.value_or(kDefaultSyncInterval);
  const std::int64_t now = util::unix_now();
  std::uint64_t failed = 0;
  bool synced = false;
  for (const store::accounts::Account& account : accounts) {
    const auto pending = TRY(store::accounts::list_pending_states(state.store, account.id));
    if (!is_due(account, pending.size(), now, interval, force)) continue;
    synced = true;
    // A failed sync is counted and the loop goes on, so one bad account does not hold up the next.
    if (!sync_and_record(state, account.id, sync).ok()) ++failed;
  }
  if (synced) commands::emit_accounts_changed(app);
  return failed;
}

}  // namespace account_refresh
