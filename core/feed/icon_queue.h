// Site icon searches off the refresh's path. A refresh that finds its feed due for an icon hands
// the search here and goes on storing its articles, so a slow name lookup or a dead site holds
// none of a pass's refresh slots. A few threads work the searches off in the order they came; a
// feed already waiting or being searched is not queued again. Each icon found is stored, then
// reported through the callback on the queue's thread. Any thread may enqueue; the destructor
// must not run on one of the queue's threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "core/feed/fetch.h"
#include "core/feed/refresh.h"
#include "core/json/record.h"
#include "core/runtime/work_queue.h"
#include "core/store/pool.h"

namespace feed::icon_queue {

// Searches running at once, at most.
inline constexpr int kSearchers = 4;

// The payload of "refresh:icon": a feed's icon was stored after its refresh had ended.
struct IconFoundEvent {
  std::int64_t feed_id = 0;
  bool operator==(const IconFoundEvent&) const = default;
};

// Called with the feed's id once its icon is stored; never after the destructor has begun.
using OnIcon = std::function<void(std::int64_t feed_id)>;

class IconQueue {
 public:
  IconQueue(store::Pool pool, fetch::SharedHttpClient client, OnIcon on_icon,
            int searchers = kSearchers);
  // Ends the requests in flight and drops the searches still waiting. Those feeds keep no icon
  // and no new back-off, so their next refresh searches again.
  ~IconQueue();
  IconQueue(const IconQueue&) = delete;
  IconQueue& operator=(const IconQueue&) = delete;

  // Queues `search` unless its feed waits or is being searched already. The search is skipped
  // when the feed has an icon or is gone by the time its turn comes.
  void enqueue(refresh::IconSearch search);
  // The refresh option that hands every due search to this queue; it must not outlive it.
  std::function<void(refresh::IconSearch)> sink();
  // Blocks until no search waits or runs. For benchmarks and tests.
  void wait_idle();

 private:
  void run(const refresh::IconSearch& search);
  // The feed's search is over (or never started): it may be queued again.
  void finish(std::int64_t feed_id);

  // Constant after construction
  const store::Pool pool_;
  const fetch::SharedHttpClient client_;
  const OnIcon on_icon_;

  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable idle_;
  std::unordered_set<std::int64_t> queued_;  // Guarded by mu_: feeds waiting or being searched
  // Held while reporting, so that the destructor's stop waits for a report under way.
  std::mutex report_mu_;
  runtime::WorkQueue workers_;  // last: its destructor joins the threads first
};

}  // namespace feed::icon_queue

template <>
struct json::Record<feed::icon_queue::IconFoundEvent> {
  static constexpr std::string_view name = "IconFoundEvent";
  static constexpr auto members =
      std::make_tuple(json::required("feed_id", &feed::icon_queue::IconFoundEvent::feed_id));
};
