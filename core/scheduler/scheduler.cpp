/*
 * Picks the feeds whose refresh is due and runs them as concurrent runtime tasks. The thread that
 * calls the pass owns all the bookkeeping: it spawns tasks, then pops outcomes from a queue it
 * shares with them, refilling the freed slot before it totals and reports each outcome. Tasks
 * touch only that queue, so the counters need no lock. The loop ends because a spawned task puts
 * one outcome in the queue, whether it ran or was dropped.
 */
#include "core/scheduler/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "core/store/search_index.h"
#include "core/store/sync_schedule.h"
#include "core/util/util.h"

namespace scheduler {
namespace {

constexpr std::int64_t kBackoffBase = 60;
// Bounds the shift itself, so a huge failure count cannot shift past the width of the integer; 60
// << 14 is 983040, already above the cap.
constexpr std::int64_t kBackoffMaxShift = 14;
constexpr std::int64_t kBackoffCap = 86400;

// Two operands can overflow only when their signs agree, so the sign of `b` alone tells which end
// of the range to return.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

using Finished = std::pair<std::int64_t, feed::refresh::RefreshOutcome>;

// The refreshes of one pass that have ended and not yet been taken.
struct FinishedQueue {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<Finished> items;  // Guarded by mu

  void push(Finished item) {
    {
      std::lock_guard lock(mu);
      items.push_back(std::move(item));
    }
    ready.notify_one();
  }

  Finished pop() {
    runtime::BlockingRegion waiting;
    std::unique_lock lock(mu);
    // The predicate is tested before sleeping, so an item pushed earlier is not missed, and a
    // spurious wake-up goes back to waiting.
    ready.wait(lock, [&] { return !items.empty(); });
    Finished item = std::move(items.front());
    items.pop_front();
    return item;
  }
};

// One feed's refresh as a runtime task. It always reports: a task the runtime
// drops unrun (at shutdown) reports a failure from its destructor, so the pass
// never waits for it forever.
class RefreshTask {
 public:
  RefreshTask(std::shared_ptr<FinishedQueue> queue, store::Pool pool,
              feed::fetch::SharedHttpClient client, store::Feed feed,
              feed::refresh::Options options)
      : queue_(std::move(queue)),
        pool_(std::move(pool)),
        client_(std::move(client)),
        feed_(std::move(feed)),
        options_(options) {}
  // Moving empties the source's `queue_`, which keeps the destructor of a moved-from task from
  // reporting a second time.
  RefreshTask(RefreshTask&&) noexcept = default;
  RefreshTask& operator=(RefreshTask&&) = delete;
  ~RefreshTask() {
    if (queue_) {
      queue_->push({feed_.id, feed::refresh::outcome_of(Error::net("refresh cancelled"))});
    }
  }

  void operator()() {
    runtime::BlockingRegion transfers;
    auto result = feed::refresh::refresh_feed(pool_, client_, feed_, options_);
    // Clearing `queue_` first silences the destructor, while the temporary pointer keeps the queue
    // alive until the push returns.
    std::exchange(queue_, nullptr)->push({feed_.id, feed::refresh::outcome_of(result)});
  }

 private:
  std::shared_ptr<FinishedQueue> queue_;  // null once reported or moved from
  store::Pool pool_;
  feed::fetch::SharedHttpClient client_;
  store::Feed feed_;
  feed::refresh::Options options_;
};

}  // namespace

std::int64_t backoff_seconds(std::int64_t fail_count) {
  if (fail_count <= 0) return 0;
  // Three failures give 60 << 3 = 480; eleven give 122880, cut to 86400.
  return std::min(kBackoffBase << std::min(fail_count, kBackoffMaxShift), kBackoffCap);
}

bool is_due(const store::Feed& feed, std::int64_t now,
            std::optional<std::int64_t> global_interval) {
  if (feed.muted) return false;
  if (!feed.last_fetched_at) return true;
  const std::int64_t interval =
      global_interval && !feed.is_system ? *global_interval : feed.refresh_interval;
  // Last fetched at 1000 with interval 3600 and two failures: 1000 + 3600 + 240, so due from 4840
  // on.
  const std::int64_t due_at = saturating_add(saturating_add(*feed.last_fetched_at, interval),
                                             backoff_seconds(feed.fail_count));
  // Without this check a saturated sum would count as due when `now` is the maximum too.
  if (due_at == std::numeric_limits<std::int64_t>::max()) return false;
  return now >= due_at;
}

std::vector<store::Feed> filter_due_feeds(std::vector<store::Feed> feeds, std::int64_t now,
                                          std::optional<std::int64_t> global_interval) {
  std::erase_if(feeds, [&](const store::Feed& f) { return !is_due(f, now, global_interval); });
  return feeds;
}

Result<std::vector<store::Feed>> list_due_feeds(const store::Pool& pool) {
  auto feeds = TRY(store::feeds::list_refreshable_feeds(pool));
  const std::int64_t now = util::unix_now();
  const auto interval = TRY(store::sync_schedule::load_refresh_interval(pool));
  return filter_due_feeds(std::move(feeds), now, interval);
}

Result<RefreshSummary> run_refresh_pass(runtime::Runtime& rt, const store::Pool& pool,
                                        const feed::fetch::SharedHttpClient& client, bool force,
                                        const FeedDoneCallback& on_feed_done,
                                        const feed::refresh::Options& options,
                                        store::search_index::Indexer* indexer) {
  std::vector<store::Feed> feeds =
      TRY(force ? store::feeds::list_refreshable_feeds(pool) : list_due_feeds(pool));
  RefreshSummary summary;
  summary.total = feeds.size();

  // Shared ownership, because the last task may still be inside `push` when the pass has taken its
  // item and returned.
  auto queue = std::make_shared<FinishedQueue>();
  std::size_t next = 0;
  std::size_t running = 0;
  auto start_more = [&] {
    while (running < kMaxConcurrentRefreshes && next < feeds.size()) {
      rt.spawn(RefreshTask(queue, pool, client, std::move(feeds[next++]), options));
      ++running;
    }
  };
  // The index catches up behind the refreshes' writes, not on this thread: waiting for it here
  // left finished refreshes uncollected and their slots idle.
  std::optional<store::search_index::Indexer::BusyScope> busy;
  if (indexer) busy.emplace(*indexer);
  start_more();
  while (running > 0) {
    Finished finished = queue->pop();
    --running;
    // Refilled before the callback runs, so a slow callback does not leave the slot idle.
    start_more();
    if (const auto* fetched = std::get_if<feed::refresh::Fetched>(&finished.second)) {
      summary.new_articles += fetched->new_articles;
      if (indexer && fetched->new_articles > 0) indexer->nudge();
    } else if (std::holds_alternative<feed::refresh::Failed>(finished.second)) {
      ++summary.failed;
    }
    // The move comes last because `fetched` points into `finished.second`.
    if (on_feed_done) on_feed_done(FeedDoneEvent{finished.first, std::move(finished.second)});
  }
  if (!indexer) (void)store::search_index::catch_up(pool);
  return summary;
}

}  // namespace scheduler
