/*
 * Checks how a feed's icon is searched for in the background, after the refresh that asked for it
 * has returned. A refresh hands the search to the queue through its sink; the queue then loads the
 * site page and the favicon from a local server, stores the icon in the feed's row and calls back
 * with the feed id. The favicon handler blocks on a gate, so a test chooses when a search may
 * finish. serve_site() has to run before subscribe(), which builds the feed address from the
 * running server.
 */
#include "core/feed/icon_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http/http.h"
#include "core/store/feeds.h"
#include "tests/core/store/open_store.h"
#include "tests/support/http_server.h"

namespace core_feed_icon_queue_test {

namespace {

using feed::icon_queue::IconQueue;
using feed::refresh::Fetched;
using feed::refresh::RefreshOutcome;
using namespace std::chrono_literals;

// Eight signature bytes and 24 zero bytes, so an icon is accepted here on its leading bytes, not
// on a decodable picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');

// A one-shot gate the server's handlers wait on, with a deadline so that a test whose code
// never opens it fails instead of hanging.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // True when opened before the deadline.
  bool wait(std::chrono::milliseconds deadline = 10s) {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping and again on each wake-up, so a gate opened earlier
    // lets the caller straight through and a spurious wake-up does not.
    return changed_.wait_for(lock, deadline, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
};

class IconQueueTest : public testing_support::OpenStore {
 protected:
  void SetUp() override {
    http::set_proxy_url(std::nullopt);
    auto client = feed::fetch::new_shared_client();
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client).value());
  }

  // A feed whose site page has no icon link, so its icon is the favicon; the favicon is held
  // until `favicon_gate_` opens, and then answered as `favicon_status`.
  void serve_site() {
    server_.server().Get("/feed.xml", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Site</title>"
          "<link>" +
              server_.url("/site/") +
              "</link><item><guid>g1</guid>"
              "<title>one</title></item></channel></rss>",
          "application/rss+xml");
    });
    server_.server().Get("/site/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><head><title>no icon link</title></head></html>", "text/html");
    });
    server_.server().Get("/favicon.ico", [this](const httplib::Request&, httplib::Response& res) {
      favicon_asked_.open();
      // Recorded because the handler answers in both cases: when the gate was opened and when the
      // ten-second deadline ran out.
      favicon_opened_in_time_ = favicon_gate_.wait();
      // Set only after the wait, so false means that the favicon has not been answered yet.
      favicon_answered_ = true;
      res.status = favicon_status_;
      if (favicon_status_ == 200) res.set_content(kPng, "image/png");
    });
    server_.start();
  }

  store::Feed subscribe() {
    auto feed = store::feeds::insert(pool(), server_.url("/feed.xml"), std::nullopt);
    EXPECT_TRUE(feed.ok());
    // EXPECT_TRUE records a failed insert but does not stop the test, so id 0 is used rather than
    // reading a missing value.
    return row(feed.ok() ? feed->id : 0);
  }

  store::Feed row(std::int64_t id) {
    auto feed = store::feeds::get(pool(), id);
    EXPECT_TRUE(feed.ok() && feed->has_value());
    return feed.ok() && *feed ? **feed : store::Feed{};
  }

  std::unique_ptr<IconQueue> make_queue() {
    // Appends under the mutex that reported() also takes, because the queue may call this while
    // the test goes on. The callback captures the fixture, so the queue must not outlive it; each
    // test holds the queue in a local variable.
    return std::make_unique<IconQueue>(pool(), *client_, [this](std::int64_t feed_id) {
      std::lock_guard lock(reported_mu_);
      reported_.push_back(feed_id);
    });
  }

  Result<RefreshOutcome> refresh(const store::Feed& feed, IconQueue& queue) {
    feed::refresh::Options options;
    options.defer_icon_search = queue.sink();
    return feed::refresh::refresh_feed(pool(), *client_, feed, options);
  }

  std::vector<std::int64_t> reported() {
    std::lock_guard lock(reported_mu_);
    return reported_;
  }

  testing_support::LocalHttpServer server_;
  std::optional<feed::fetch::SharedHttpClient> client_;
  Gate favicon_gate_;
  std::atomic<int> favicon_status_{200};
  Gate favicon_asked_;
  std::atomic<bool> favicon_answered_{false};
  std::atomic<bool> favicon_opened_in_time_{false};
  std::mutex reported_mu_;
  std::vector<std::int64_t> reported_;
};

TEST_F(IconQueueTest, RefreshEndsBeforeItsIconIsFoundThenTheIconIsStoredAndReported) {
  serve_site();
  const store::Feed feed = subscribe();
  auto queue = make_queue();

  auto outcome = refresh(feed, *queue);
  ASSERT_TRUE(outcome.ok()) << outcome.error().text();
  // Fetched{1} matches the single item, g1, in the served feed.
  EXPECT_EQ(*outcome, RefreshOutcome(Fetched{1}));
  // The favicon is still held: the refresh did not wait for it.
  EXPECT_FALSE(favicon_answered_);
  EXPECT_FALSE(row(feed.id).icon.has_value());

  favicon_gate_.open();
  queue->wait_idle();
  EXPECT_TRUE(favicon_opened_in_time_);
  const std::optional<std::string> icon = row(feed.id).icon;
  ASSERT_TRUE(icon.has_value());
  EXPECT_TRUE(icon->starts_with("data:image/png;base64,")) << *icon;
  EXPECT_EQ(reported(), std::vector<std::int64_t>{feed.id});
}

TEST_F(IconQueueTest, FeedWaitingForItsSearchIsNotQueuedTwice) {
  serve_site();
  const store::Feed feed = subscribe();
  auto queue = make_queue();

  ASSERT_TRUE(refresh(feed, *queue).ok());
  ASSERT_TRUE(refresh(feed, *queue).ok());
  favicon_gate_.open();
  queue->wait_idle();
  // The first search cannot finish while the favicon is held, so the second refresh meets a feed
  // still pending. One load of the site page shows that its request was dropped.
  EXPECT_EQ(server_.hit_count("/site/"), 1u);
  EXPECT_EQ(reported(), std::vector<std::int64_t>{feed.id});
}

TEST_F(IconQueueTest, SearchThatFindsNoneBacksOffAndReportsNothing) {
  favicon_status_ = 404;
  // Opened before the server starts; a gate stays open, so the 404 is given without waiting.
  favicon_gate_.open();
  serve_site();
  const store::Feed feed = subscribe();
  auto queue = make_queue();

  ASSERT_TRUE(refresh(feed, *queue).ok());
  queue->wait_idle();
  EXPECT_FALSE(row(feed.id).icon.has_value());
  const auto retry = store::feeds::icon_retry(pool(), feed.id, feed.url);
  ASSERT_TRUE(retry.ok() && retry->has_value());
  EXPECT_EQ((*retry)->misses, 1);
  EXPECT_TRUE(reported().empty());
}

TEST_F(IconQueueTest, FeedThatGotAnIconMeanwhileIsNotSearched) {
  serve_site();
  const store::Feed feed = subscribe();
  auto queue = make_queue();
  sql("UPDATE feeds SET icon = 'data:,' WHERE id = ?", feed.id);

  // Enqueued directly, when the row already has an icon. The queue has to look at the stored row
  // before fetching: not even the site page is requested.
  queue->enqueue({feed.id, feed.url, std::nullopt, server_.url("/site/"), std::nullopt});
  queue->wait_idle();
  EXPECT_TRUE(server_.hits().empty());
  EXPECT_TRUE(reported().empty());
}

TEST_F(IconQueueTest, DestroyingTheQueueEndsASearchInFlightWithoutABackOff) {
  serve_site();
  const store::Feed feed = subscribe();
  auto queue = make_queue();
  ASSERT_TRUE(refresh(feed, *queue).ok());
  // Without this wait the queue could be destroyed before the search reached the server, and no
  // request would be in flight.
  ASSERT_TRUE(favicon_asked_.wait()) << "the search never asked for the favicon";

  // Has to return while the favicon is held. A destructor that waited for the answer would come
  // back with favicon_answered_ already true.
  queue.reset();
  // The queue is gone while the server still holds the answer.
  EXPECT_FALSE(favicon_answered_);
  favicon_gate_.open();
  EXPECT_FALSE(row(feed.id).icon.has_value());
  const auto retry = store::feeds::icon_retry(pool(), feed.id, feed.url);
  ASSERT_TRUE(retry.ok());
  // A search cut short is not a miss: a 404 leaves a record with one miss, this leaves none.
  EXPECT_FALSE(retry->has_value());
  EXPECT_TRUE(reported().empty());
}

}  // namespace

}  // namespace core_feed_icon_queue_test
