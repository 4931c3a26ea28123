// The application's side of refreshing: a pass that reports each feed to the
// interface, the background loop that runs an unforced pass and the account
// phase every minute, and the start-up preload task. Both tasks take AppState
// from the application, which the set-up step publishes before spawning them.
#pragma once

#include <chrono>

#include "app/lib/account_refresh.h"
#include "app/lib/state.h"
#include "core/error/error.h"
#include "core/feed/refresh.h"
#include "core/runtime/runtime.h"
#include "core/scheduler/scheduler.h"
#include "shell/shell.h"

namespace lib {

struct RefreshLoopOptions {
  // The wait before the first pass and after each pass ends.
  runtime::Clock::duration period = std::chrono::seconds(60);
  feed::refresh::Options refresh;
  account_refresh::SyncAccount sync = account_refresh::sync_remote_account;
  // Ends the loop at its next wait; so does the runtime's shutdown.
  runtime::CancelFlag stop;
};

// scheduler::run_refresh_pass on the state's store and client, emitting
// "refresh:feed-done" with each FeedDoneEvent as the feed finishes. The icon
// searches go to the state's icon queue, when it has one. `disk_full`, when
// given, gets the first failure that names a full disk.
Result<scheduler::RefreshSummary> run_refresh_pass(shell::App& app, const AppState& state,
                                                   bool force,
                                                   const feed::refresh::Options& options = {},
                                                   std::optional<std::string>* disk_full = nullptr);

// `options` with the icon searches handed to the state's icon queue, when it has one.
feed::refresh::Options with_icon_queue(const AppState& state, feed::refresh::Options options);

// The background loop, forever: wait, unforced pass, account phase, then
// "refresh:idle" when the pass succeeded. Passes never overlap: each wait
// starts when the previous pass has ended.
void refresh_loop(shell::App& app, const RefreshLoopOptions& options = {});

// The start-up preload: preload::preload_unread, then "preload:done" with its
// counts on success; nothing on failure.
void startup_preload(shell::App& app);

}  // namespace lib
