#include "core/feed/icon_queue.h"

#include <optional>
#include <utility>

#include "core/store/feeds.h"

namespace feed::icon_queue {

IconQueue::IconQueue(store::Pool pool, fetch::SharedHttpClient client, OnIcon on_icon,
                     int searchers)
    : pool_(std::move(pool)),
      client_(std::move(client)),
      on_icon_(std::move(on_icon)),
      workers_(searchers) {}

IconQueue::~IconQueue() {
  {
    std::lock_guard lock(report_mu_);
    stopping_ = true;
  }
  // workers_ goes first, as the last member: the waiting searches see the stop and return, the
  // running ones end their requests within a poll.
}

void IconQueue::enqueue(refresh::IconSearch search) {
  if (stopping_) return;
  {
    std::lock_guard lock(mu_);
    if (!queued_.insert(search.feed_id).second) return;
  }
  const std::int64_t feed_id = search.feed_id;
  const bool posted = workers_.post([this, search = std::move(search)] {
    run(search);
    finish(search.feed_id);
  });
  // No thread could start: the next refresh tries again.
  if (!posted) finish(feed_id);
}

void IconQueue::finish(std::int64_t feed_id) {
  std::lock_guard lock(mu_);
  queued_.erase(feed_id);
  if (queued_.empty()) idle_.notify_all();
}

std::function<void(refresh::IconSearch)> IconQueue::sink() {
  return [this](refresh::IconSearch search) { enqueue(std::move(search)); };
}

void IconQueue::wait_idle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return queued_.empty(); });
}

void IconQueue::run(const refresh::IconSearch& search) {
  if (stopping_) return;
  // The refresh that queued this has ended: another may have stored an icon since, or the
  // feed may be gone.
  auto feed = store::feeds::get(pool_, search.feed_id);
  if (!feed.ok() || !*feed || (*feed)->icon) return;
  const auto cancelled = [this] { return stopping_.load(); };
  auto stored = refresh::run_icon_search(pool_, client_, search, cancelled);
  if (!stored.ok() || !*stored) return;
  std::lock_guard lock(report_mu_);
  if (!stopping_ && on_icon_) on_icon_(search.feed_id);
}

}  // namespace feed::icon_queue
