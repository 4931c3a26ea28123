// The account phase of a refresh: the remote reader accounts that are due,
// synced one after another in name order, each under its own lock from the
// process-wide map that every sync of an account goes through. Any thread but
// the event loop; calls block while their syncs run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "app/lib/state.h"
#include "core/account/sync.h"
#include "core/error/error.h"
#include "core/runtime/runtime.h"
#include "core/store/accounts.h"
#include "shell/shell.h"

namespace account_refresh {

// Seconds between syncs of an account when `feed_refresh_interval` is unset.
inline constexpr std::int64_t kDefaultSyncInterval = 300;

// One sync pass of an account (login, upload of queued changes, subscriptions,
// items) with its report.
using SyncAccount =
    std::function<Result<account::SyncReport>(const lib::AppState&, std::int64_t account_id)>;
Result<account::SyncReport> sync_remote_account(const lib::AppState& state,
                                                std::int64_t account_id);

// The process-wide map from account id to the lock that serialises its syncs.
runtime::KeyedLocks<std::int64_t>& sync_locks();

// Whether an account is due: forced, changes queued, never synced, or
// now - last_synced_at >= interval.
bool is_due(const store::accounts::Account& account, std::size_t pending_states, std::int64_t now,
            std::int64_t interval, bool force);

// Under the account's lock: runs `sync`, then records the outcome on the row
// (last_error NULL and last_synced_at now on success; the fixed failure text
// and last_synced_at kept on failure). Returns the sync's result, or Db when
// the record fails.
Result<account::SyncReport> sync_and_record(const lib::AppState& state, std::int64_t account_id,
                                            const SyncAccount& sync = sync_remote_account);

// Syncs every due account in list order and emits "accounts-changed" once
// after the last when any sync was attempted. Returns the number of failed
// syncs. A store failure while listing the accounts, reading the interval or
// reading an account's queued changes ends the phase with Db, before any
// later account and without the event.
Result<std::uint64_t> sync_due_accounts(shell::App& app, const lib::AppState& state, bool force,
                                        const SyncAccount& sync = sync_remote_account);

}  // namespace account_refresh
