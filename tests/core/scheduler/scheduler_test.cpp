#include "core/scheduler/scheduler.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/http/http.h"
#include "core/json/record.h"
#include "core/store/feeds.h"
#include "core/store/search.h"
#include "core/store/search_index.h"
#include "core/util/util.h"
#include "tests/core/store/open_store.h"
#include "tests/support/http_server.h"

namespace core_scheduler_scheduler_test {

namespace {

using scheduler::FeedDoneEvent;
using scheduler::RefreshSummary;
using testing_support::LocalHttpServer;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(DueRuleTest, BackoffDoublesFromTwoMinutesUpToOneDay) {
  const std::pair<std::int64_t, std::int64_t> table[] = {
      {kMin, 0},   {-1, 0},     {0, 0},      {1, 120},    {2, 240},    {3, 480},
      {10, 61440}, {11, 86400}, {14, 86400}, {15, 86400}, {40, 86400}, {kMax, 86400},
  };
  for (const auto& [fails, seconds] : table) {
    EXPECT_EQ(scheduler::backoff_seconds(fails), seconds) << "fail_count " << fails;
  }
}

TEST(DueRuleTest, DueAtTheBoundaryAndNeverThroughOverflow) {
  const std::int64_t now = 1'700'000'000;
  struct Row {
    const char* name;
    std::optional<std::int64_t> last_fetched_at;
    std::int64_t own_interval;
    std::int64_t fail_count;
    bool is_system;
    bool muted;
    std::optional<std::int64_t> global;
    bool due;
  } rows[] = {
      {"never fetched", std::nullopt, 1800, 40, false, false, std::nullopt, true},
      {"muted, never fetched", std::nullopt, 1800, 0, false, true, std::nullopt, false},
      {"one second early", now - 1799, 1800, 0, false, false, std::nullopt, false},
      {"at the interval", now - 1800, 1800, 0, false, false, std::nullopt, true},
      {"global overrides own", now - 600, 86400, 0, false, false, 600, true},
      {"system keeps its own", now - 600, 86400, 0, true, false, 600, false},
      {"back-off of 3 not over", now - 1800 - 479, 1800, 3, false, false, std::nullopt, false},
      {"back-off of 3 over", now - 1800 - 480, 1800, 3, false, false, std::nullopt, true},
      {"huge interval", now, kMax, 0, false, false, std::nullopt, false},
      {"sum past the range", kMax - 10, 1800, 1, false, false, std::nullopt, false},
      {"huge negative interval", now, kMin, 0, false, false, std::nullopt, true},
  };
  for (const Row& row : rows) {
    store::Feed feed;
    feed.last_fetched_at = row.last_fetched_at;
    feed.refresh_interval = row.own_interval;
    feed.fail_count = row.fail_count;
    feed.is_system = row.is_system;
    feed.muted = row.muted;
    EXPECT_EQ(scheduler::is_due(feed, now, row.global), row.due) << row.name;
  }
  // The sum saturates even when the clock itself stands at the top.
  store::Feed far;
  far.last_fetched_at = kMax - 10;
  far.refresh_interval = 1800;
  EXPECT_FALSE(scheduler::is_due(far, kMax, std::nullopt));
}

TEST(DueRuleTest, FilterKeepsInputOrder) {
  std::vector<store::Feed> feeds(4);
  for (std::int64_t i = 0; i < 4; ++i) {
    feeds[i].id = 10 - i;
    feeds[i].refresh_interval = 1800;
    if (i == 1) feeds[i].last_fetched_at = 1000;  // fetched just now
  }
  const auto due = scheduler::filter_due_feeds(feeds, 1000, std::nullopt);
  std::vector<std::int64_t> ids;
  for (const auto& f : due) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{10, 8, 7}));
}

std::string rss(const std::string& key, int items) {
  std::string body =
      "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + key + "</title>";
  for (int i = 1; i <= items; ++i) {
    body += "<item><guid>" + key + "-" + std::to_string(i) + "</guid><title>t</title></item>";
  }
  return body + "</channel></rss>";
}

// Requests to /gated/* wait until a ticket lets one of them (any) or a
// named path go; the server counts how many wait at once.
class Gate {
 public:
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return tickets_ > 0 || opened_.count(req.path) > 0; });
    if (opened_.count(req.path) == 0) --tickets_;
    --in_flight_;
    finished_.push_back(req.path);
    changed_.notify_all();
    lock.unlock();
    res.set_content(rss(req.path, 2), "application/rss+xml");
  }
  void let_one_go() {
    std::lock_guard lock(mu_);
    ++tickets_;
    changed_.notify_all();
  }
  void open(const std::string& path) {
    std::lock_guard lock(mu_);
    opened_.insert(path);
    changed_.notify_all();
  }
  bool wait_for_waiting(std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return in_flight_ >= count; });
  }
  std::size_t max_in_flight() {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }
  std::vector<std::string> finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t in_flight_ = 0;          // Guarded by mu_
  std::size_t max_in_flight_ = 0;      // Guarded by mu_
  std::size_t tickets_ = 0;            // Guarded by mu_
  std::set<std::string> opened_;       // Guarded by mu_
  std::vector<std::string> finished_;  // Guarded by mu_
};

// The feed-done reports of one pass, as they come.
class Reports {
 public:
  scheduler::FeedDoneCallback callback() {
    return [this](const FeedDoneEvent& event) {
      std::lock_guard lock(mu_);
      events_.push_back(event);
      added_.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mu_);
    return added_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() >= count; });
  }
  std::vector<FeedDoneEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable added_;
  std::vector<FeedDoneEvent> events_;  // Guarded by mu_
};

class RefreshPassTest : public testing_support::OpenStore {
 protected:
  void SetUp() override {
    http::set_proxy_url(std::nullopt);
    auto client = feed::fetch::new_shared_client();
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client).value());
    // More handler threads than a pass may use, so a ninth request would show.
    server_.server().new_task_queue = [] { return new httplib::ThreadPool(40); };
    server_.server().Get(
        R"(/gated/.*)",
        [this](const httplib::Request& req, httplib::Response& res) { gate_.handle(req, res); });
  }

  // A local feed at `path`, with an icon so the pass makes only feed requests.
  std::int64_t subscribe(const std::string& path) {
    auto feed = store::feeds::insert(pool(), server_.url(path), std::nullopt);
    EXPECT_TRUE(feed.ok()) << feed.error().text();
    sql("UPDATE feeds SET icon = 'data:,' WHERE id = ?", feed->id);
    paths_[feed->id] = path;
    return feed->id;
  }

  std::future<Result<RefreshSummary>> start_pass(bool force, Reports& reports) {
    return std::async(std::launch::async, [this, force, &reports] {
      return scheduler::run_refresh_pass(rt_, pool(), *client_, force, reports.callback());
    });
  }

  Result<RefreshSummary> pass(bool force, Reports& reports) {
    return scheduler::run_refresh_pass(rt_, pool(), *client_, force, reports.callback());
  }

  std::vector<std::string> reported_paths(Reports& reports) {
    std::vector<std::string> out;
    for (const auto& e : reports.events()) out.push_back(paths_[e.feed_id]);
    return out;
  }

  runtime::Runtime rt_;
  Gate gate_;
  LocalHttpServer server_;
  std::optional<feed::fetch::SharedHttpClient> client_;
  std::map<std::int64_t, std::string> paths_;
};

TEST_F(RefreshPassTest, TwentyDueFeedsNeverHaveMoreThanEightInFlight) {
  server_.start();
  for (int i = 0; i < 20; ++i) subscribe("/gated/" + std::to_string(i));
  Reports reports;
  auto running = start_pass(false, reports);
  ASSERT_TRUE(gate_.wait_for_waiting(8));
  // Nothing is released yet, so a ninth request could only come from a pass over its limit;
  // this wait ends early only when that fault is there.
  EXPECT_FALSE(gate_.wait_for_waiting(9, std::chrono::milliseconds(300)));

  for (std::size_t done = 0; done < 20; ++done) {
    ASSERT_TRUE(gate_.wait_for_waiting(std::min<std::size_t>(8, 20 - done)));
    gate_.let_one_go();
    // The next one goes only once this one is reported, so reports and
    // server answers share one order.
    ASSERT_TRUE(reports.wait_for(done + 1));
  }
  auto summary = running.get();
  ASSERT_TRUE(summary.ok()) << summary.error().text();
  EXPECT_EQ(*summary, (RefreshSummary{20, 0, 40}));
  EXPECT_EQ(gate_.max_in_flight(), 8u);
  EXPECT_EQ(reported_paths(reports), gate_.finished());
}

TEST_F(RefreshPassTest, ReportsComeInFinishingOrder) {
  server_.start();
  for (const char* path : {"/gated/a", "/gated/b", "/gated/c"}) subscribe(path);
  Reports reports;
  auto running = start_pass(true, reports);
  ASSERT_TRUE(gate_.wait_for_waiting(3));

  const std::vector<std::string> order = {"/gated/c", "/gated/a", "/gated/b"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    gate_.open(order[i]);
    ASSERT_TRUE(reports.wait_for(i + 1));
  }
  ASSERT_TRUE(running.get().ok());
  EXPECT_EQ(reported_paths(reports), order);
}

TEST_F(RefreshPassTest, SummaryTotalsEachOutcome) {
  server_.server().Get("/same.xml",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
  server_.server().Get("/broken.xml",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  server_.server().Get("/three.xml", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(rss("three", 3), "application/rss+xml");
  });
  server_.start();
  const std::int64_t same = subscribe("/same.xml");
  const std::int64_t broken = subscribe("/broken.xml");
  const std::int64_t three = subscribe("/three.xml");

  Reports reports;
  auto summary = pass(true, reports);
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(json::to_json(*summary), R"({"total":3,"failed":1,"new_articles":3})");
  std::map<std::int64_t, std::string> payloads;
  for (const auto& e : reports.events()) payloads[e.feed_id] = json::to_json(e);
  EXPECT_EQ(payloads[same],
            "{\"feed_id\":" + std::to_string(same) + R"(,"outcome":{"kind":"not_modified"}})");
  EXPECT_EQ(payloads[broken], "{\"feed_id\":" + std::to_string(broken) +
                                  R"(,"outcome":{"kind":"failed","error":"HTTP 状态异常: 500"}})");
  EXPECT_EQ(payloads[three], "{\"feed_id\":" + std::to_string(three) +
                                 R"(,"outcome":{"kind":"fetched","new_articles":3}})");

  // Only the failure is due again on an unforced pass, and not before its back-off.
  Reports again;
  summary = pass(false, again);
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(*summary, (RefreshSummary{0, 0, 0}));
  EXPECT_TRUE(again.events().empty());
}

TEST_F(RefreshPassTest, OnlyLocalUnmutedNonBookFeedsTakePart) {
  server_.start();
  const std::int64_t plain = subscribe("/plain.xml");
  sql("INSERT INTO accounts (id, kind, name, endpoint, created_at) VALUES (1, 'miniflux', 'm',"
      " 'http://127.0.0.1:1', 0)");
  const std::int64_t remote = subscribe("/remote.xml");
  sql("UPDATE feeds SET account_id = 1 WHERE id = ?", remote);
  const std::int64_t muted = subscribe("/muted.xml");
  sql("UPDATE feeds SET muted = 1 WHERE id = ?", muted);
  sql("INSERT INTO feeds (url, created_at) VALUES ('EBOOK://epub/abc', 0)");

  auto listed = store::feeds::list_refreshable_feeds(pool());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, plain);
}

TEST_F(RefreshPassTest, EmptyPassReportsNothing) {
  Reports reports;
  auto summary = pass(true, reports);
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(json::to_json(*summary), R"({"total":0,"failed":0,"new_articles":0})");
  EXPECT_TRUE(reports.events().empty());
}

TEST_F(RefreshPassTest, ListingFailureEndsThePassBeforeAnyRefresh) {
  server_.start();
  subscribe("/plain.xml");
  deny(SQLITE_READ, "feeds");
  Reports reports;
  auto summary = pass(true, reports);
  ASSERT_FALSE(summary.ok());
  EXPECT_TRUE(summary.error().is_db());
  EXPECT_TRUE(reports.events().empty());
  EXPECT_TRUE(server_.hits().empty());
}

TEST_F(RefreshPassTest, ConcurrentPassesStoreEachArticleOnce) {
  server_.server().Get(R"(/busy/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(rss(req.path, 10), "application/rss+xml");
  });
  server_.start();
  for (int i = 0; i < 6; ++i) subscribe("/busy/" + std::to_string(i));

  Reports first_reports, second_reports;
  auto first = start_pass(true, first_reports);
  auto second = start_pass(true, second_reports);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->total, 6u);
  EXPECT_EQ(b->total, 6u);
  EXPECT_EQ(a->failed + b->failed, 0u);
  EXPECT_EQ(a->new_articles + b->new_articles, 60u);
  EXPECT_EQ(first_reports.events().size(), 6u);
  EXPECT_EQ(second_reports.events().size(), 6u);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM articles"), 60);
}

// The refreshes store unindexed; the pass ends with the index caught up, in batches when many
// articles came in.
TEST_F(RefreshPassTest, PassEndsWithEveryNewArticleIndexed) {
  const int per_feed = static_cast<int>(store::search_index::kCatchUpBatch) / 4 + 1;
  for (int f = 0; f < 5; ++f) {
    const std::string path = "/big" + std::to_string(f) + ".xml";
    server_.server().Get(path, [f, per_feed](const httplib::Request&, httplib::Response& res) {
      res.set_content(rss("big" + std::to_string(f), per_feed), "application/rss+xml");
    });
  }
  server_.start();
  for (int f = 0; f < 5; ++f) subscribe("/big" + std::to_string(f) + ".xml");

  Reports reports;
  auto summary = pass(true, reports);
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->new_articles, static_cast<std::uint64_t>(5 * per_feed));
  EXPECT_EQ(store::search_index::pending_count(pool()).value_or(-1), 0);
  // One length record per indexed row.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM articles_fts_docsize"), 5 * per_feed);
}

// With an indexer the pass leaves the index to it: a search straight after the pass still finds
// every article, and the indexer alone takes the whole backlog in.
TEST_F(RefreshPassTest, PassWithAnIndexerLeavesNoArticleUnfound) {
  constexpr int kFeeds = 4;
  const int per_feed = static_cast<int>(store::search_index::kBusyBatch) + 3;
  auto body = [per_feed](int f) {
    std::string xml = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>c</title>";
    for (int i = 0; i < per_feed; ++i) {
      const std::string key = "story" + std::to_string(f) + "n" + std::to_string(i) + "q";
      xml += "<item><guid>" + key + "</guid><title>" + key + "</title></item>";
    }
    return xml + "</channel></rss>";
  };
  for (int f = 0; f < kFeeds; ++f) {
    server_.server().Get("/many" + std::to_string(f) + ".xml",
                         [f, body](const httplib::Request&, httplib::Response& res) {
                           res.set_content(body(f), "application/rss+xml");
                         });
  }
  server_.start();
  for (int f = 0; f < kFeeds; ++f) subscribe("/many" + std::to_string(f) + ".xml");
  const int total = kFeeds * per_feed;

  for (const bool search_first : {true, false}) {
    SCOPED_TRACE(search_first ? "search right after the pass" : "indexer alone");
    sql("DELETE FROM articles");
    sql("UPDATE feeds SET etag = NULL, last_modified = NULL, last_fetched_at = NULL");
    store::search_index::Indexer indexer(pool());
    Reports reports;
    auto summary =
        scheduler::run_refresh_pass(rt_, pool(), *client_, true, reports.callback(), {}, &indexer);
    ASSERT_TRUE(summary.ok()) << summary.error().text();
    ASSERT_EQ(summary->new_articles, static_cast<std::uint64_t>(total));
    if (search_first) {
      for (const char* word : {"story0n0q", "story3n102q"}) {
        auto hits = store::articles::search_articles(pool(), word, {}, 10);
        ASSERT_TRUE(hits.ok()) << hits.error().text();
        EXPECT_EQ(hits->size(), 1u) << word;
      }
    }
    indexer.wait_idle();
    EXPECT_EQ(store::search_index::pending_count(pool()).value_or(-1), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM articles_fts_docsize"), total);
  }
}

// The test server's accept thread, held on purpose: an armed hold stops it at the next
// connection accepted until `burst` - 1 more wait in the listen queue (or kLimit passed), as a
// busy accept thread falls behind a burst of connects. A listener whose queue is shorter than the
// burst drops the SYNs past it, and each then comes again a second later. Counts the connections
// accepted.
class AcceptHold {
 public:
  static constexpr std::chrono::seconds kLimit{2};

  // The server's task queue and the options that note its listening socket; before start().
  void install(httplib::Server& server) {
    server.new_task_queue = [this] { return new Queue(*this); };
  }
  httplib::SocketOptions socket_options() {
    return [this](socket_t sock) {
      httplib::default_socket_options(sock);
      listening_ = sock;
    };
  }
  void arm(std::size_t burst) {
    deepest_ = 0;
    armed_ = burst;
  }
  std::size_t accepted() const { return accepted_; }
  // The most connections the last hold saw queued behind the one it held.
  std::size_t deepest() const { return deepest_; }

 private:
  class Queue final : public httplib::TaskQueue {
   public:
    explicit Queue(AcceptHold& hold) : hold_(hold) {}
    void enqueue(std::function<void()> fn) override {
      hold_.on_accept();
      pool_.enqueue(std::move(fn));
    }
    void shutdown() override { pool_.shutdown(); }

   private:
    AcceptHold& hold_;
    httplib::ThreadPool pool_{40};
  };

  // On the accept thread, before the connection it accepted is served.
  void on_accept() {
    ++accepted_;
    const std::size_t burst = armed_.exchange(0);
    if (burst == 0) return;
    // The kernel tells of no single queued connect: the queue is read each millisecond.
    const auto until = std::chrono::steady_clock::now() + kLimit;
    std::size_t depth = queued();
    while (depth + 1 < burst && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      depth = std::max(depth, queued());
    }
    deepest_ = depth;
  }
  // Connections the kernel completed and nobody accepted yet.
  std::size_t queued() const {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(listening_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
    return info.tcpi_unacked;  // on a listening socket: its accept queue
  }

  std::atomic<socket_t> listening_{INVALID_SOCKET};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> armed_{0};
  std::atomic<std::size_t> deepest_{0};
};

// Each pass starts with connects of its own, as many as it runs at once (a new client, so
// nothing pooled is reused): a listener that dropped some of them cost a whole second. Here the
// server's accept thread falls behind that burst every timed pass (held at its first connection
// until the rest wait in the listen queue), the case in which a listen backlog shorter than the
// burst dropped SYNs. The bound is relative: the same pass again on the same client, measured in
// the same round and so under the same load and checker, with no accept held, is the reference
// (about 120 ms against 270 under the address checker, 250 against 380 under the race checker,
// on a loaded machine); a pass that takes twice that and 0.3 s more waited for something it
// should not have (0.5 s for a plain build). An untimed pass over other feeds goes first: the
// process's first pass through the client, parser, sanitiser and store cost about 0.5 s under the
// race checker, once, in no reference. A machine loaded by other builds stretches a few rounds of
// eight by as much as a stall would, so the bound holds for at least half of them: a dropped
// connect stalls every round.
TEST_F(RefreshPassTest, PassesOverAFewNewFeedsEndWellUnderHalfASecond) {
  constexpr int kFeeds = 12;  // more than a pass runs at once
  constexpr std::size_t kBurst = std::min<std::size_t>(kFeeds, scheduler::kMaxConcurrentRefreshes);
  constexpr auto kSlack = std::chrono::milliseconds(300);
  server_.server().Get(R"(/fresh/\w+/\d+\.xml)",
                       [](const httplib::Request& req, httplib::Response& res) {
                         res.set_content(rss(req.path, 3), "application/rss+xml");
                       });
  AcceptHold hold;
  hold.install(server_.server());
  server_.start("127.0.0.1", hold.socket_options());
  {
    for (int f = 0; f < kFeeds; ++f) subscribe("/fresh/warm/" + std::to_string(f) + ".xml");
    auto client = feed::fetch::new_shared_client();
    ASSERT_TRUE(client.ok());
    Reports reports;
    auto warm = scheduler::run_refresh_pass(rt_, pool(), *client, false, reports.callback());
    ASSERT_TRUE(warm.ok()) << warm.error().text();
    ASSERT_EQ(warm->total, static_cast<std::uint64_t>(kFeeds));
  }
  using Clock = std::chrono::steady_clock;
  constexpr int kRounds = 8;
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::vector<Clock::duration> excess;  // each round's time past twice its reference
  std::vector<Clock::duration> took_by_round;
  std::string rounds;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("pass " + std::to_string(round));
    for (int f = 0; f < kFeeds; ++f) {
      subscribe("/fresh/" + std::to_string(round) + "/" + std::to_string(f) + ".xml");
    }
    auto client = feed::fetch::new_shared_client();
    ASSERT_TRUE(client.ok());
    Reports reports;
    const std::size_t accepted_before = hold.accepted();
    hold.arm(kBurst);
    const auto start = Clock::now();
    auto summary = scheduler::run_refresh_pass(rt_, pool(), *client, false, reports.callback());
    const auto took = Clock::now() - start;
    ASSERT_TRUE(summary.ok()) << summary.error().text();
    EXPECT_EQ(summary->total, static_cast<std::uint64_t>(kFeeds));
    EXPECT_EQ(summary->failed, 0u);
    const std::size_t connects = hold.accepted() - accepted_before;
    ASSERT_GE(connects, kBurst) << "the timed pass made its burst of connects";

    // The same twelve due again, on the connections the client kept; any it opens again, it
    // opens with no accept held.
    sql("UPDATE feeds SET etag = NULL, last_modified = NULL, last_fetched_at = NULL WHERE url "
        "LIKE '%/fresh/" +
        std::to_string(round) + "/%'");
    Reports again_reports;
    const std::size_t accepted_after = hold.accepted();
    const auto again_start = Clock::now();
    auto again = scheduler::run_refresh_pass(rt_, pool(), *client, false, again_reports.callback());
    const auto reference = Clock::now() - again_start;
    ASSERT_TRUE(again.ok()) << again.error().text();
    ASSERT_EQ(again->total, static_cast<std::uint64_t>(kFeeds)) << "the reference did the work";
    EXPECT_EQ(again->failed, 0u);
    excess.push_back(took - 2 * reference);
    took_by_round.push_back(took);
    rounds += " " + std::to_string(ms(took)) + "/" + std::to_string(ms(reference)) + " (" +
              std::to_string(hold.deepest() + 1) + " of " + std::to_string(connects) + "+" +
              std::to_string(hold.accepted() - accepted_after) + ")";
  }
  const auto lower_median = [](std::vector<Clock::duration> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2 - 1];
  };
  EXPECT_LT(lower_median(excess), kSlack)
      << "ms of the timed pass/its reference by round, with (connects in the listen queue at the "
         "held accept, of the timed pass's connects + the reference's):"
      << rounds;
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(lower_median(took_by_round), std::chrono::milliseconds(500)) << rounds;
#endif
}

}  // namespace

}  // namespace core_scheduler_scheduler_test
