/*
 * Connects the scheduler's feed pass to the interface's events and drives it periodically.
 * refresh_loop runs the feed pass, then the account phase, using the state published at that
 * moment. run_refresh_pass adds the event callback and the icon queue to the scheduler's pass.
 */
#include "app/lib/refresh_loop.h"

#include "core/json/record.h"
#include "core/preload/preload.h"

namespace lib {

Result<scheduler::RefreshSummary> run_refresh_pass(shell::App& app, const AppState& state,
                                                   bool force,
                                                   const feed::refresh::Options& options,
                                                   std::optional<std::string>* disk_full) {
  return scheduler::run_refresh_pass(
      state.runtime, state.store, state.http, force,
      [&app, disk_full](const scheduler::FeedDoneEvent& done) {
        const auto* failed = std::get_if<feed::refresh::Failed>(&done.outcome);
        // Once a text is stored, later failures leave it alone.
        if (disk_full && !*disk_full && failed &&
            failed->error.find(error::kDiskFullText) != std::string::npos)
          *disk_full = failed->error;
        app.emit("refresh:feed-done", json::to_json(done));
      },
      with_icon_queue(state, options), state.indexer.get());
}

feed::refresh::Options with_icon_queue(const AppState& state, feed::refresh::Options options) {
  // A sink the caller has already set is kept.
  if (state.icons && !options.defer_icon_search) options.defer_icon_search = state.icons->sink();
  return options;
}

void refresh_loop(shell::App& app, const RefreshLoopOptions& options) {
  const std::shared_ptr<AppState> first = app.state<AppState>();
  if (!first) return;
  runtime::Runtime& rt = first->runtime;  // outlives every state and this loop
  // A true result ends the loop; the wait comes first, so nothing is refreshed at once on start.
  while (!rt.sleep_for(options.period, options.stop)) {
    // Fetched anew each round, so a replaced state is picked up; the pointer keeps it alive until
    // the round ends.
    const std::shared_ptr<AppState> state = app.state<AppState>();
    if (!state) continue;
    // A failed pass is remembered only to hold back the idle event; the account phase runs either
    // way.
    const bool fed = run_refresh_pass(app, *state, false, options.refresh).ok();
    (void)account_refresh::sync_due_accounts(app, *state, false, options.sync);
    if (fed) app.emit("refresh:idle", "null");
  }
}

void startup_preload(shell::App& app) {
  std::shared_ptr<AppState> state = app.state<AppState>();
  if (!state) return;
  auto progress = preload::preload_unread(state->store, state->http);
  if (progress.ok()) app.emit("preload:done", json::to_json(*progress));
}

}  // namespace lib
