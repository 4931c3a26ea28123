// Refresh passes: which local feeds are due (interval and back-off after
// failures), and one pass that refreshes them at most 8 at a time, reporting
// each feed as it finishes and totalling the pass. Passes are not serialised
// against each other. Any thread but the event loop; a pass blocks its caller
// until every refresh it started has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error/error.h"
#include "core/feed/fetch.h"
#include "core/feed/refresh.h"
#include "core/json/record.h"
#include "core/runtime/runtime.h"
#include "core/store/feeds.h"
#include "core/store/pool.h"
#include "core/store/search_index.h"

namespace scheduler {

// Refreshes of one pass unfinished at any moment, at most.
inline constexpr std::size_t kMaxConcurrentRefreshes = 8;

// The payload of "refresh:feed-done".
struct FeedDoneEvent {
  std::int64_t feed_id = 0;
  feed::refresh::RefreshOutcome outcome;
  bool operator==(const FeedDoneEvent&) const = default;
};

// The totals of one pass.
struct RefreshSummary {
  std::uint64_t total = 0;         // feeds the pass took
  std::uint64_t failed = 0;        // outcomes "failed"
  std::uint64_t new_articles = 0;  // summed over outcomes "fetched"
  bool operator==(const RefreshSummary&) const = default;
};

// Seconds added to the interval after `fail_count` consecutive failures:
// none for 0 or less, else 60 << min(fail_count, 14), at most 86400.
std::int64_t backoff_seconds(std::int64_t fail_count);

// Whether `feed` is due at `now`: never when muted; always when never
// fetched; else when now >= last_fetched_at + interval + back-off, where the
// interval is `global_interval` for non-system feeds when present and the
// feed's own otherwise. The sum saturates: one past the 64-bit range is
// never due, one below it always is.
bool is_due(const store::Feed& feed, std::int64_t now, std::optional<std::int64_t> global_interval);

// The due feeds of `feeds`, in input order. Pure.
std::vector<store::Feed> filter_due_feeds(std::vector<store::Feed> feeds, std::int64_t now,
                                          std::optional<std::int64_t> global_interval);

// The refreshable feeds that are due now under the `feed_refresh_interval`
// setting. Fails with Db.
Result<std::vector<store::Feed>> list_due_feeds(const store::Pool& pool);

// Called on the pass's own thread once per finished feed, in finishing order.
using FeedDoneCallback = std::function<void(const FeedDoneEvent&)>;

// One pass: every refreshable feed when `force`, else the due ones, each
// refreshed with feed::refresh::refresh_feed as a task of `rt` (at most
// kMaxConcurrentRefreshes unfinished). A failed feed is reported as
// Failed with its user text and never fails the pass. Fails with Db, before
// any refresh and any report, when the listing or the setting read fails.
// The refreshes store their articles unindexed. With an `indexer`, the pass
// nudges it as articles come in (its transactions kept small while the pass
// runs) and returns once the refreshes are stored, the index still catching
// up; without one, it runs store::search_index::catch_up on its own thread
// before it returns. A failure there only leaves the rows for the next search.
// `pool`, `client`, `rt` and `indexer` must outlive the call.
Result<RefreshSummary> run_refresh_pass(runtime::Runtime& rt, const store::Pool& pool,
                                        const feed::fetch::SharedHttpClient& client, bool force,
                                        const FeedDoneCallback& on_feed_done,
                                        const feed::refresh::Options& options = {},
                                        store::search_index::Indexer* indexer = nullptr);

}  // namespace scheduler

template <>
struct json::Record<scheduler::FeedDoneEvent> {
  static constexpr std::string_view name = "FeedDoneEvent";
  static constexpr auto members =
      std::make_tuple(json::required("feed_id", &scheduler::FeedDoneEvent::feed_id),
                      json::required("outcome", &scheduler::FeedDoneEvent::outcome));
};

template <>
struct json::Record<scheduler::RefreshSummary> {
  using S = scheduler::RefreshSummary;
  static constexpr std::string_view name = "RefreshSummary";
  static constexpr auto members =
      std::make_tuple(json::required("total", &S::total), json::required("failed", &S::failed),
                      json::required("new_articles", &S::new_articles));
};
