/*
 * Answers refreshes the user asks for, of one feed or of everything. For one feed, the stored row
 * picks the path: an e-book needs no work, an account's feed goes through its account's sync, and
 * another feed is fetched directly. The full refresh runs the feed pass, then the account sync,
 * and merges their failures into one summary, which gives way to an explanation when the disk is
 * full or the store refuses writes.
 */
#include "app/commands/refresh.h"

#include <string>

#include "app/commands/feeds.h"
#include "app/lib/account_refresh.h"
#include "app/lib/refresh_loop.h"
#include "app/lib/state.h"
#include "core/backup/proof.h"
#include "core/feed/refresh.h"
#include "core/store/feeds.h"
#include "shell/shell.h"

namespace commands::refresh {

using lib::Invocation;
using lib::Outcome;
using lib::dispatch::Mode;

void register_refresh_commands(lib::CommandTable& table) {
  table.add("refresh_feed_cmd", Mode::Task, [](Invocation& inv) {
    const auto feed_id = ARG(inv.arg<std::int64_t>("feedId"));
    const lib::AppState& state = *inv.context().state;
    shell::App& app = inv.context().app;
    auto found = store::feeds::get(state.store, feed_id);
    if (!found.ok()) return Outcome::error(found.error());
    if (!*found) return Outcome::failure("订阅源不存在: " + std::to_string(feed_id));
    const store::Feed& feed = **found;
    if (feed.url.starts_with("ebook://")) return Outcome::value(std::string("电子书无需刷新"));
    // The whole account is synced, not this feed alone, so the number answered, as in
    // account_synced:12, counts the sync's articles.
    if (feed.account_id) {
      auto synced = account_refresh::sync_and_record(state, *feed.account_id);
      if (!synced.ok()) return Outcome::error(synced.error());
      app.emit("accounts-changed", "null");
      return Outcome::value("account_synced:" + std::to_string(synced->articles));
    }
    // No due rule and no mute here: the user asked for this feed now.
    auto outcome =
        feed::refresh::refresh_feed(state.store, state.http, feed, lib::with_icon_queue(state, {}));
    if (!outcome.ok())
      return Outcome::failure(commands::feeds::fetch_failure_text(outcome.error()));
    // Sent for an unchanged feed too; a failed fetch has already returned without it.
    app.emit("refresh:feed-done", "null");
    if (const auto* fetched = std::get_if<feed::refresh::Fetched>(&*outcome))
      return Outcome::value("fetched:" + std::to_string(fetched->new_articles));
    return Outcome::value(std::string("not_modified"));
  });

  table.add("refresh_all", Mode::Task, [](Invocation& inv) {
    const lib::AppState& state = *inv.context().state;
    shell::App& app = inv.context().app;
    std::optional<std::string> disk_full;
    auto summary = lib::run_refresh_pass(app, state, /*force=*/true, {}, &disk_full);
    if (!summary.ok()) return Outcome::error(summary.error());
    // Runs after the feed pass, so an error here replaces the summary although the feeds have
    // already been processed.
    auto failed_syncs = account_refresh::sync_due_accounts(app, state, /*force=*/true);
    if (!failed_syncs.ok()) return Outcome::error(failed_syncs.error());
    // Failed accounts raise failed but not total: 3 failed feeds of 3 and 1 failed account give 4
    // against 3, hence the >= below.
    summary->failed += *failed_syncs;
    // A full disk fails every feed alike: the answer names it, not a bare count.
    if (disk_full)
      return Outcome::failure("刷新未完成：" + std::to_string(summary->failed) + " 个订阅源失败，" +
                              *disk_full);
    // Every feed failed: when the store itself cannot take an article, that
    // one cause is the answer, not a count.
    if (summary->total > 0 && summary->failed >= summary->total) {
      // If the probe can write, the store is not the cause and the plain summary is answered.
      if (auto probed = backup::proof::probe_writes(state.store); !probed.ok())
        return Outcome::failure("刷新未完成：" + std::to_string(summary->failed) +
                                " 个订阅源全部失败，数据库无法写入文章：" +
                                error::error_message(probed.error()));
    }
    return Outcome::value(*summary);
  });
}

}  // namespace commands::refresh
