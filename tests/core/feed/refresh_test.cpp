/*
 * Runs complete feed refreshes against a local HTTP server and a test database, then checks the
 * outcome, the stored feed row, the articles and the requests the server saw. A test registers its
 * paths, starts the server, subscribes and refreshes, often presetting columns so that a reset or
 * a kept value can be told apart. Derived fixtures serve feeds that change between refreshes, to
 * follow articles as they arrive. Other tests deny single database writes, to show which steps
 * stay and what is recorded when a later one fails.
 */
#include "core/feed/refresh.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "core/http/http.h"
#include "core/json/record.h"
#include "core/store/feeds.h"
#include "core/store/rules.h"
#include "core/util/util.h"
#include "tests/core/store/open_store.h"
#include "tests/support/http_server.h"

namespace core_feed_refresh_test {

namespace {

using feed::refresh::Fetched;
using feed::refresh::NotModified;
using feed::refresh::RefreshOutcome;
using testing_support::LocalHttpServer;

// Item n gets the guid `gn`, so serving the same feed twice yields the same identities. Nothing is
// escaped, so titles and addresses must be valid XML text as given. Without a site the channel
// link is empty.
std::string rss(const std::string& title, int items, const std::string& site = "") {
  std::string body = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + title +
                     "</title><link>" + site + "</link>";
  for (int i = 1; i <= items; ++i) {
    const std::string n = std::to_string(i);
    body += "<item><guid>g" + n + "</guid><title>item " + n + "</title><link>http://127.0.0.1/a/" +
            n + "</link><description>text " + n + "</description></item>";
  }
  return body + "</channel></rss>";
}

// Items g1..g{count} titled as given, each linking to {base}/story/{n}.
std::string rss_linked(const std::string& base, const std::vector<std::string>& titles) {
  std::string body = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>News</title>";
  for (std::size_t i = 0; i < titles.size(); ++i) {
    // Counts from 1, so the guid, the story path and the teaser of one item share a number: the
    // first title belongs to `g1` and `/story/1`.
    const std::string n = std::to_string(i + 1);
    body += "<item><guid>g" + n + "</guid><title>" + titles[i] + "</title><link>" + base +
            "/story/" + n + "</link><description>teaser " + n + "</description></item>";
  }
  return body + "</channel></rss>";
}

// A page that is no feed itself but announces one, which is what feed discovery looks for.
std::string feed_link(const std::string& href) {
  return "<html><head><link rel=\"alternate\" type=\"application/rss+xml\" href=\"" + href +
         "\"></head><body>blog</body></html>";
}

// Gives each test a store, a local server and one HTTP client that its refreshes share. Paths are
// registered before the server starts, and subscriptions are made after, because their address
// comes from the running server.
class RefreshFeedTest : public testing_support::OpenStore {
 protected:
  void SetUp() override {
    // Clears the proxy so that requests go straight to the local server.
    http::set_proxy_url(std::nullopt);
    auto client = feed::fetch::new_shared_client();
    // A fatal failure in SetUp keeps the test body from running, so tests may use the client
    // without checking it.
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client).value());
  }

  void serve(const std::string& path, int status, std::string body, std::string type,
             httplib::Headers headers = {}) {
    // Captures by value, because the handler runs long after this call has returned and its
    // arguments are gone.
    server_.server().Get(path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      for (const auto& [name, value] : headers) res.set_header(name.c_str(), value);
      res.set_content(body, type.c_str());
    });
  }

  // A subscription to `path` on the server; with an icon unless asked, so
  // that only the feed's own requests reach the server.
  store::Feed subscribe(const std::string& path, bool with_icon = true) {
    auto feed = store::feeds::insert(pool(), server_.url(path), std::nullopt);
    EXPECT_TRUE(feed.ok()) << feed.error().text();
    // Any icon that is not null will do: it keeps the icon search from adding requests that would
    // upset the hit counts.
    if (with_icon) sql("UPDATE feeds SET icon = 'data:,' WHERE id = ?", feed->id);
    // Reads the row again, so the returned feed includes the icon just written.
    return row(feed->id);
  }

  store::Feed row(std::int64_t id) {
    auto feed = store::feeds::get(pool(), id);
    EXPECT_TRUE(feed.ok() && feed->has_value());
    // The failure is already recorded above; an empty feed is returned so that nothing
    // dereferences a missing row.
    return feed.ok() && *feed ? **feed : store::Feed{};
  }

  Result<RefreshOutcome> refresh(std::int64_t id, feed::refresh::Options options = {}) {
    // Loads the row afresh each time, so validators and failure counts set through `sql` are what
    // the refresh works with.
    return feed::refresh::refresh_feed(pool(), *client_, row(id), options);
  }

  std::int64_t articles(std::int64_t feed_id) {
    return value<std::int64_t>("SELECT COUNT(*) FROM articles WHERE feed_id = ?", feed_id);
  }

  // Declared before the client, so it is destroyed after it.
  LocalHttpServer server_;
  std::optional<feed::fetch::SharedHttpClient> client_;
};

TEST_F(RefreshFeedTest, NotModifiedKeepsValidatorsAndResetsFailures) {
  server_.server().Get("/feed.xml", [](const httplib::Request& req, httplib::Response& res) {
    // Answers 304 only when both stored validators arrive exactly. If either is missing the reply
    // is a full feed titled `changed` with one article, which the title and article checks below
    // would reveal.
    const bool matches = req.get_header_value("If-None-Match") == "\"v1\"" &&
                         req.get_header_value("If-Modified-Since") == "Mon, 01 Jan 2024";
    res.status = matches ? 304 : 200;
    if (!matches) res.set_content(rss("changed", 1), "application/rss+xml");
  });
  server_.start();
  const store::Feed feed = subscribe("/feed.xml");
  // Starts at three failures, so the zero expected later can only come from a reset.
  sql("UPDATE feeds SET etag = '\"v1\"', last_modified = 'Mon, 01 Jan 2024', fail_count = 3"
      " WHERE id = ?",
      feed.id);

  auto outcome = refresh(feed.id);
  ASSERT_TRUE(outcome.ok()) << outcome.error().text();
  EXPECT_EQ(*outcome, RefreshOutcome(NotModified{}));
  const store::Feed after = row(feed.id);
  EXPECT_EQ(after.etag, "\"v1\"");
  EXPECT_EQ(after.last_modified, "Mon, 01 Jan 2024");
  EXPECT_EQ(after.fail_count, 0);
  EXPECT_TRUE(after.last_fetched_at.has_value());
  // A 304 carries no feed, so the title stays as the subscription left it.
  EXPECT_EQ(after.title, "");
  EXPECT_EQ(articles(feed.id), 0);
}

TEST_F(RefreshFeedTest, EveryFailedFetchIsRecordedAndStoresNothingElse) {
  serve("/broken.xml", 500, "oops", "text/plain");
  serve("/plain.txt", 200, "just words, no markup", "text/plain");
  server_.start();
  const store::Feed broken = subscribe("/broken.xml");
  sql("UPDATE feeds SET etag = 'keep' WHERE id = ?", broken.id);

  // Two rounds show that the count rises by one per failure and is not merely set to 1. The
  // validator must survive both, since the failed reply says nothing about the feed.
  for (std::int64_t expected = 1; expected <= 2; ++expected) {
    auto outcome = refresh(broken.id);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().is_http_status());
    EXPECT_EQ(outcome.error().status(), 500);
    const store::Feed after = row(broken.id);
    EXPECT_EQ(after.fail_count, expected);
    EXPECT_TRUE(after.last_fetched_at.has_value());
    EXPECT_EQ(after.etag, "keep");
  }

  const store::Feed plain = subscribe("/plain.txt");
  // Forgets earlier requests, so the count below belongs to this refresh alone.
  server_.clear_hits();
  auto outcome = refresh(plain.id);
  ASSERT_FALSE(outcome.ok());
  // The download itself succeeds here. It is the body that cannot be read as a feed, and this
  // still counts as a failed fetch.
  EXPECT_TRUE(outcome.error().is(error::Kind::FeedParse));
  EXPECT_EQ(row(plain.id).fail_count, 1);
  EXPECT_EQ(server_.hits().size(), 1u) << "no discovery for a body that is no web page";
}

TEST_F(RefreshFeedTest, FetchedFeedStoresTitleArticlesAndItsValidators) {
  // The feed is sent as `text/html` on purpose: the body decides that it is a feed, not the
  // declared type.
  serve("/feed.xml", 200, rss("Blog", 2, "http://127.0.0.1/site"), "text/html",
        {{"ETag", "\"e2\""}, {"Last-Modified", "Tue, 02 Jan 2024"}});
  server_.start();
  const store::Feed feed = subscribe("/feed.xml");
  // Presets a failure count and an old validator, to show that a success clears the one and
  // replaces the other.
  sql("UPDATE feeds SET fail_count = 4, etag = 'old' WHERE id = ?", feed.id);

  auto first = refresh(feed.id);
  ASSERT_TRUE(first.ok()) << first.error().text();
  // Compares the outcome in its JSON form, which fixes the names `kind` and `new_articles`.
  EXPECT_EQ(json::to_json(*first), R"({"kind":"fetched","new_articles":2})");
  store::Feed after = row(feed.id);
  EXPECT_EQ(after.title, "Blog");
  EXPECT_EQ(after.site_url, "http://127.0.0.1/site");
  EXPECT_EQ(after.etag, "\"e2\"");
  EXPECT_EQ(after.last_modified, "Tue, 02 Jan 2024");
  EXPECT_EQ(after.fail_count, 0);
  EXPECT_EQ(after.url, feed.url);

  auto second = refresh(feed.id);
  ASSERT_TRUE(second.ok());
  // The handler always answers 200 with the same body, so zero new articles means the guids `g1`
  // and `g2` were recognised, not that the server reported no change.
  EXPECT_EQ(*second, RefreshOutcome(Fetched{0}));
  EXPECT_EQ(articles(feed.id), 2);
}

TEST_F(RefreshFeedTest, RedirectKeepsTheAddressAndClearsItsValidators) {
  server_.server().Get("/old.xml", [](const httplib::Request&, httplib::Response& res) {
    // `set_redirect` sends a 302 unless told otherwise, a temporary move, which is no reason to
    // change the subscribed address.
    res.set_redirect("/new.xml");
  });
  serve("/new.xml", 200, rss("Moved", 1), "application/rss+xml");
  server_.start();
  const store::Feed feed = subscribe("/old.xml");
  sql("UPDATE feeds SET etag = 'stale', last_modified = 'stale' WHERE id = ?", feed.id);

  ASSERT_TRUE(refresh(feed.id).ok());
  const store::Feed after = row(feed.id);
  // The address stays that of the subscription. The validators are null because the preset ones
  // were dropped and the redirect's target sends none of its own.
  EXPECT_EQ(after.url, feed.url);
  EXPECT_EQ(after.etag, std::nullopt);
  EXPECT_EQ(after.last_modified, std::nullopt);

  // The announcements feed's row is never moved, nor its validators cleared.
  sql("UPDATE feeds SET is_system = 1, etag = 'stale' WHERE id = ?", feed.id);
  ASSERT_TRUE(refresh(feed.id).ok());
  EXPECT_EQ(row(feed.id).etag, "stale");
}

TEST_F(RefreshFeedTest, WebPageTakesOverTheDiscoveredFeedAddress) {
  // The page and the feed carry different ETags, so the stored value shows whose was kept. It must
  // be the feed's, because the next refresh asks the feed's address.
  serve("/blog", 200, feed_link("/feed.xml"), "text/html", {{"ETag", "\"page\""}});
  serve("/feed.xml", 200, rss("Found", 3), "application/rss+xml", {{"ETag", "\"feed\""}});
  server_.start();
  const store::Feed blog = subscribe("/blog");

  auto outcome = refresh(blog.id);
  ASSERT_TRUE(outcome.ok()) << outcome.error().text();
  EXPECT_EQ(*outcome, RefreshOutcome(Fetched{3}));
  const store::Feed after = row(blog.id);
  // The row now points at the discovered feed, so later refreshes need not go through the page.
  EXPECT_EQ(after.url, server_.url("/feed.xml"));
  EXPECT_EQ(after.etag, "\"feed\"");
}

TEST_F(RefreshFeedTest, DiscoveredFeedOfAnotherSubscriptionFailsWithFeedExists) {
  serve("/blog", 200, feed_link("/feed.xml"), "text/html");
  serve("/feed.xml", 200, rss("Found", 3), "application/rss+xml");
  server_.start();
  const store::Feed blog = subscribe("/blog");
  // Already holds the address that discovery will find, so moving the blog's row there would make
  // two subscriptions to one feed.
  const store::Feed other = subscribe("/feed.xml");

  auto outcome = refresh(blog.id);
  ASSERT_FALSE(outcome.ok());
  // The message names the address that is already subscribed, not the page that led to it.
  EXPECT_EQ(error::error_message(outcome.error()), "订阅源已存在: " + other.url);
  const store::Feed after = row(blog.id);
  // The refused move leaves the row where it was: address, title and articles are untouched, and
  // the attempt counts as one failure.
  EXPECT_EQ(after.url, blog.url);
  EXPECT_EQ(after.fail_count, 1);
  EXPECT_TRUE(after.last_fetched_at.has_value());
  EXPECT_EQ(after.title, "");
  EXPECT_EQ(articles(blog.id), 0);
}

TEST_F(RefreshFeedTest, ProbeStalledPastTheDeadlineFailsAndDropsTheConnection) {
  serve("/blog", 200, feed_link("/stall.xml"), "text/html");
  // Written by a server thread and read by the test, hence atomic.
  std::atomic<bool> closed{false};
  server_.server().Get("/stall.xml", [&](const httplib::Request&, httplib::Response& res) {
    // Trickles white space until a write fails: the client has hung up.
    res.set_chunked_content_provider("application/rss+xml",
                                     [&](std::size_t, httplib::DataSink& sink) {
                                       // 3,000 writes with a pause of 10 ms each last at least 30
                                       // seconds, far beyond the deadline of 300 ms, so the client
                                       // has to be the one that ends it.
                                       for (int i = 0; i < 3000; ++i) {
                                         if (!sink.write(" ", 1)) break;
                                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                       }
                                       closed = true;
                                       // Returning false ends the response, whichever way the loop
                                       // was left.
                                       return false;
                                     });
  });
  server_.start();
  const store::Feed blog = subscribe("/blog");

  feed::refresh::Options options;
  // Shortened so that the test need not sit through the default deadline.
  options.discovery_deadline = std::chrono::milliseconds(300);
  auto outcome = refresh(blog.id, options);
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().is(error::Kind::FeedDiscovery));
  EXPECT_EQ(row(blog.id).fail_count, 1);
  // Polls because the server notices the hang-up only at a later write. The limit of 20 seconds is
  // shorter than the full trickle of 30, so a connection left open shows up as a failure here
  // instead of passing once the loop has run its course.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!closed && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed) << "the stalled candidate's connection stayed open";
}

TEST_F(RefreshFeedTest, StoreFailureAfterTheFetchIsNotRecorded) {
  serve("/feed.xml", 200, rss("Titled", 2), "application/rss+xml", {{"ETag", "\"new\""}});
  server_.start();
  const store::Feed feed = subscribe("/feed.xml");
  sql("UPDATE feeds SET fail_count = 2 WHERE id = ?", feed.id);
  // Lets the download and the title update through and fails the first article insert, so the
  // error falls in the middle of storing.
  deny(SQLITE_INSERT, "articles");

  auto outcome = refresh(feed.id);
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().is_db());
  const store::Feed after = row(feed.id);
  // The failure count is neither raised nor reset: the feed was fetched properly, and the fault
  // lies with the database.
  EXPECT_EQ(after.fail_count, 2);
  EXPECT_EQ(after.last_fetched_at, std::nullopt);
  // The new validator must not be stored. With it, the next request could be answered with 304 and
  // the articles that were not written would be missed.
  EXPECT_EQ(after.etag, std::nullopt);
  EXPECT_EQ(after.title, "Titled") << "the title step before the failure stays";
}

// Serves /feed.xml with the first `shown` of `titles`, and /story/{n} as an article page.
class ArrivalTest : public RefreshFeedTest {
 protected:
  void SetUp() override {
    RefreshFeedTest::SetUp();
    server_.server().Get("/feed.xml", [this](const httplib::Request&, httplib::Response& res) {
      // Runs on a server thread and reads `shown_` per request, so raising it between refreshes
      // publishes more items. It must not exceed the number of titles, or the range would run past
      // the end.
      std::vector<std::string> now(titles_.begin(), titles_.begin() + shown_.load());
      res.set_content(rss_linked(base_, now), "application/rss+xml");
    });
    server_.server().Get(
        R"(/story/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
          // The captured digits of the path, so one handler serves a page for every story.
          const std::string n = req.matches[1];
          res.set_content("<html><body><article><h1>Story " + n + "</h1><p>The whole of story " +
                              n + ", as the site tells it.</p></article></body></html>",
                          "text/html");
        });
    server_.start();
    // The port is known only once the server has started. The feed handler reads this when a
    // request comes in, so setting it after registration is in time.
    base_ = server_.url("");
    // The item links add `/story/` themselves; a slash left here would double it and miss the
    // handler's pattern.
    if (base_.ends_with('/')) base_.pop_back();
  }

  // The state of one article as a single value, so a test compares all of it at once and an
  // unexpected flag shows up too.
  struct Flags {
    std::int64_t read, starred, pinned, fetched;
    bool full;  // content_text holds the page's text
    bool operator==(const Flags&) const = default;
  };
  // Looks an article up by guid alone, which suffices because each test of this fixture has a
  // single feed.
  Flags flags(const std::string& guid) {
    auto get = [&](const std::string& what) {
      // A placeholder cannot stand for a column, so the expression is joined into the query; only
      // the guid is bound.
      return value<std::int64_t>("SELECT " + what + " FROM articles WHERE guid = ?", guid);
    };
    // The order must follow the fields of the struct. The last query asks for words that appear in
    // the story page but not in the feed's teaser, so it tells which of the two was stored.
    return {get("read"), get("starred"), get("pinned"), get("fulltext_fetched"),
            get("instr(content_text, 'The whole of story') > 0") == 1};
  }

  std::vector<std::string> titles_;
  // Atomic because the test raises it while the server thread may be reading.
  std::atomic<std::size_t> shown_{0};
  std::string base_;
};

TEST_F(ArrivalTest, RulesActOnArticlesWhenTheyArriveAndNeverAgain) {
  // One rule for each action, all matching on part of the title.
  for (const auto& [pattern, action] :
       {std::pair{"sale", "mark_read"}, {"big", "star"}, {"pin", "pin"}}) {
    auto added = store::rules::add(pool(), "title", "contains", pattern, action, 0);
    ASSERT_TRUE(added.ok()) << added.error().text();
  }
  // The first title matches both `sale` and `big` despite its capitals, so `g1` ends up read and
  // starred. The second is pinned, the third matches nothing, and the fourth is held back for the
  // second refresh.
  titles_ = {"Big SALE today", "pin this", "plain news", "another sale"};
  shown_ = 3;
  const store::Feed feed = subscribe("/feed.xml");

  auto first = refresh(feed.id);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, RefreshOutcome(Fetched{3}));
  EXPECT_EQ(flags("g1"), (Flags{1, 1, 0, 0, false}));
  EXPECT_EQ(flags("g2"), (Flags{0, 0, 1, 0, false}));
  EXPECT_EQ(flags("g3"), (Flags{0, 0, 0, 0, false}));

  // The reader undoes the rules; a later refresh acts only on what is new.
  sql("UPDATE articles SET read = 0, starred = 0, pinned = 0");
  // Publishes the fourth item while the first three are still in the feed, so the rules could
  // reach them again if they looked at more than new articles.
  shown_ = 4;
  auto second = refresh(feed.id);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, RefreshOutcome(Fetched{1}));
  for (const char* guid : {"g1", "g2", "g3"}) {
    SCOPED_TRACE(guid);
    EXPECT_EQ(flags(guid), (Flags{0, 0, 0, 0, false}));
  }
  // The rule for `sale` still works, which shows that the zeros above come from age and not from
  // rules that stopped.
  EXPECT_EQ(flags("g4"), (Flags{1, 0, 0, 0, false}));
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM account_pending_states"), 0)
      << "a local feed queues nothing for a server";
}

TEST_F(ArrivalTest, FullTextFeedFetchesThePagesOfItsNewArticlesOnly) {
  titles_ = {"one", "two", "three"};
  shown_ = 2;
  const store::Feed full = subscribe("/feed.xml");
  // Set before the first refresh, so the first two articles already arrive in full text mode.
  ASSERT_TRUE(store::feeds::set_parse_mode(pool(), full.id, "fulltext").ok());

  auto first = refresh(full.id);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, RefreshOutcome(Fetched{2}));
  // Both the fetched mark and the page's text are expected, as the mark alone would not prove that
  // the text was stored.
  EXPECT_EQ(flags("g1"), (Flags{0, 0, 0, 1, true}));
  EXPECT_EQ(flags("g2"), (Flags{0, 0, 0, 1, true}));
  EXPECT_EQ(row(full.id).fail_count, 0);

  // Only the new article's page is asked for; the stored ones keep their text.
  sql("UPDATE articles SET content_text = 'kept', fulltext_fetched = 0 WHERE guid = 'g1'");
  server_.clear_hits();
  // Adds one story while the feed still lists the two that are stored.
  shown_ = 3;
  auto second = refresh(full.id);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, RefreshOutcome(Fetched{1}));
  EXPECT_EQ(flags("g3"), (Flags{0, 0, 0, 1, true}));
  EXPECT_EQ(value<std::string>("SELECT content_text FROM articles WHERE guid = 'g1'"), "kept");
  // Two requests are due, the feed and the page of story 3, so this waits for both before the
  // counts are read.
  server_.wait_for_hits(2);
  EXPECT_EQ(server_.hit_count("/story/3"), 1u);
  EXPECT_EQ(server_.hit_count("/story/1") + server_.hit_count("/story/2"), 0u);
}

TEST_F(ArrivalTest, SummaryFeedAsksForNoPage) {
  titles_ = {"one", "two"};
  shown_ = 2;
  const store::Feed feed = subscribe("/feed.xml");
  // Relies on the mode a new subscription gets by default, so this is checked before it is used.
  ASSERT_EQ(row(feed.id).parse_mode, "summary");

  auto outcome = refresh(feed.id);
  ASSERT_TRUE(outcome.ok()) << outcome.error().text();
  EXPECT_EQ(*outcome, RefreshOutcome(Fetched{2}));
  // The last two flags stay clear: no page was fetched and the text does not come from one.
  EXPECT_EQ(flags("g1"), (Flags{0, 0, 0, 0, false}));
  EXPECT_EQ(flags("g2"), (Flags{0, 0, 0, 0, false}));
}

TEST_F(ArrivalTest, RuleStoreFailureEndsTheRefreshWithoutASuccessRecord) {
  ASSERT_TRUE(store::rules::add(pool(), "title", "contains", "one", "star", 0).ok());
  titles_ = {"one"};
  shown_ = 1;
  const store::Feed feed = subscribe("/feed.xml");
  sql("UPDATE feeds SET fail_count = 2 WHERE id = ?", feed.id);
  // Denies only changes to the `starred` column, so the article is inserted normally and the error
  // arises when the rule acts on it.
  deny(SQLITE_UPDATE, "articles", "starred");

  auto outcome = refresh(feed.id);
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().is_db()) << error::error_message(outcome.error());
  EXPECT_EQ(articles(feed.id), 1) << "the article written before the rules stays";
  // Still 2: a database error is not counted against the feed, and the reset that a finished
  // refresh would bring is not reached.
  EXPECT_EQ(row(feed.id).fail_count, 2);
  EXPECT_EQ(row(feed.id).last_fetched_at, std::nullopt);
}

TEST_F(RefreshFeedTest, FailingFailureRecordReplacesTheFetchError) {
  serve("/broken.xml", 503, "", "text/plain");
  server_.start();
  const store::Feed feed = subscribe("/broken.xml");
  // The 503 has to be recorded as a failure, and this makes that very write fail.
  deny(SQLITE_UPDATE, "feeds", "fail_count");

  auto outcome = refresh(feed.id);
  // Two errors compete here, the HTTP status and the denied write, and the database error is the
  // one reported.
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().is_db()) << error::error_message(outcome.error());
}

TEST_F(RefreshFeedTest, IconIsSearchedOnlyWhileTheFeedHasNone) {
  // The eight signature bytes of a PNG and 24 zero bytes: enough to be taken for a PNG here,
  // though no complete image.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');
  server_.server().Get("/feed.xml", [this](const httplib::Request&, httplib::Response& res) {
    // Builds the site address inside the handler, at request time, because the port is not known
    // before the server starts.
    res.set_content(rss("Site", 1, server_.url("/site/")), "application/rss+xml");
  });
  // The page names no icon, so the search has to fall back to `/favicon.ico` at the root of the
  // host.
  serve("/site/", 200, "<html><head><title>no icon link</title></head></html>", "text/html");
  serve("/favicon.ico", 200, png, "image/png");
  server_.start();
  const store::Feed feed = subscribe("/feed.xml", /*with_icon=*/false);

  ASSERT_TRUE(refresh(feed.id).ok());
  const std::optional<std::string> icon = row(feed.id).icon;
  ASSERT_TRUE(icon.has_value());
  EXPECT_TRUE(icon->starts_with("data:image/png;base64,")) << *icon;

  server_.clear_hits();
  ASSERT_TRUE(refresh(feed.id).ok());
  // With an icon stored, the refresh makes one request, for the feed itself.
  EXPECT_EQ(server_.wait_for_hits(1).size(), 1u);
  EXPECT_EQ(server_.hit_count("/favicon.ico"), 0u);
}

TEST_F(RefreshFeedTest, IconSearchThatFindsNoneWaitsOutItsBackOff) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');
  // Switched by the test while the server runs, so that the same address first lacks an icon and
  // later has one.
  std::atomic<bool> has_favicon{false};
  server_.server().Get("/feed.xml", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(rss("Site", 1, server_.url("/site/")), "application/rss+xml");
  });
  serve("/site/", 200, "<html><head><title>no icon link</title></head></html>", "text/html");
  server_.server().Get("/favicon.ico", [&](const httplib::Request&, httplib::Response& res) {
    res.status = has_favicon ? 200 : 404;
    if (has_favicon) res.set_content(png, "image/png");
  });
  server_.start();
  const store::Feed feed = subscribe("/feed.xml", /*with_icon=*/false);

  // A missing icon does not fail the refresh; it only leaves a back-off record behind.
  ASSERT_TRUE(refresh(feed.id).ok());
  EXPECT_EQ(server_.hit_count("/favicon.ico"), 1u);
  EXPECT_FALSE(row(feed.id).icon.has_value());
  auto retry = store::feeds::icon_retry(pool(), feed.id, feed.url);
  ASSERT_TRUE(retry.ok() && retry->has_value());
  EXPECT_EQ((*retry)->misses, 1);
  // The retry time was set a moment before this line reads the clock, so five seconds of slack
  // keep a slow run from failing.
  EXPECT_GE((*retry)->retry_at, util::unix_now() + feed::refresh::kIconRetryFirstSeconds - 5);

  // Within the back-off the refresh fetches the feed and nothing else.
  server_.clear_hits();
  ASSERT_TRUE(refresh(feed.id).ok());
  EXPECT_EQ(server_.hits().size(), 1u);
  EXPECT_EQ(server_.hit_count("/feed.xml"), 1u);

  // Once it has run out the search runs again; finding the icon ends the back-off.
  ASSERT_TRUE(store::feeds::set_icon_retry(pool(), feed.id, feed.url, {1, 0}).ok());
  // The retry time just written lies long in the past, so nothing holds the search back, and this
  // time it will succeed.
  has_favicon = true;
  ASSERT_TRUE(refresh(feed.id).ok());
  EXPECT_TRUE(row(feed.id).icon.has_value());
  // The record must be gone, so that old misses do not lengthen a later wait.
  retry = store::feeds::icon_retry(pool(), feed.id, feed.url);
  ASSERT_TRUE(retry.ok());
  EXPECT_FALSE(retry->has_value());
}

TEST_F(RefreshFeedTest, SiteWhoseNameDoesNotResolveCostsOneLookupAndBacksOff) {
  server_.server().Get("/feed.xml", [](const httplib::Request&, httplib::Response& res) {
    // The top-level domain `.invalid` is reserved and never resolves, so the lookup fails without
    // depending on a real site.
    res.set_content(rss("Dead site", 2, "http://dead-site.invalid/blog/"), "application/rss+xml");
  });
  server_.start();
  const store::Feed feed = subscribe("/feed.xml", /*with_icon=*/false);

  auto outcome = refresh(feed.id);
  ASSERT_TRUE(outcome.ok()) << outcome.error().text();
  // The feed comes from the local server, so both its articles are stored even though its site
  // cannot be reached.
  EXPECT_EQ(*outcome, RefreshOutcome(Fetched{2}));
  EXPECT_FALSE(row(feed.id).icon.has_value());
  const auto retry = store::feeds::icon_retry(pool(), feed.id, feed.url);
  ASSERT_TRUE(retry.ok() && retry->has_value());
  // The page and the favicon belong to one search, so together they count as one miss.
  EXPECT_EQ((*retry)->misses, 1);
  // The page's failure is remembered, so the favicon fallback never reached the resolver.
  http::client::Request favicon;
  favicon.url = "http://dead-site.invalid/favicon.ico";
  http::client::FailureInfo info;
  // Asks directly for the address the fallback would use. `remembered` tells a failure recalled
  // from before from one found by a new attempt.
  EXPECT_FALSE(client_->current().send(favicon, &info).ok());
  EXPECT_TRUE(info.remembered);
}

// Notices without a guid that all link to the site's front page, newest first.
std::string notices(const std::vector<int>& numbers) {
  std::string body = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Notices</title>";
  for (int n : numbers) {
    // Dates rise with the number: notice 1 is dated 11 February and notice 5 the 15th. Title and
    // date set the notices apart, as their link and text are the same.
    const std::string day = std::to_string(10 + n);
    body += "<item><title>Notice " + std::to_string(n) +
            "</title><link>http://127.0.0.1/</link><pubDate>Mon, " + day +
            " Feb 2025 10:00:00 GMT</pubDate><description>text</description></item>";
  }
  return body + "</channel></rss>";
}

// Serves whatever body was published last, so a test can swap the whole feed between refreshes.
// The server is already running when the test body starts.
class SharedLinkRefreshTest : public RefreshFeedTest {
 protected:
  void SetUp() override {
    RefreshFeedTest::SetUp();
    server_.server().Get("/feed.xml", [this](const httplib::Request&, httplib::Response& res) {
      // Held while the body is copied into the response, because the test may publish a new one
      // from its own thread.
      std::lock_guard lock(mu_);
      res.set_content(body_, "application/rss+xml");
    });
    server_.start();
  }
  void publish(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }
  // Counts instead of checking for presence, so that a notice stored twice is noticed as well.
  std::int64_t titled(std::int64_t feed_id, const std::string& title) {
    return value<std::int64_t>("SELECT COUNT(*) FROM articles WHERE feed_id = ? AND title = ?",
                               feed_id, title);
  }

  std::mutex mu_;
  std::string body_;  // guarded by mu_
};

TEST_F(SharedLinkRefreshTest, NoticesSharingALinkAreEachStoredOnce) {
  publish(notices({5, 4, 3, 2, 1}));
  const store::Feed feed = subscribe("/feed.xml");
  auto first = refresh(feed.id);
  ASSERT_TRUE(first.ok()) << first.error().text();
  // All five are stored although they have no guid and share one link, so the link alone cannot
  // have served as their identity.
  EXPECT_EQ(*first, RefreshOutcome(Fetched{5}));
  auto second = refresh(feed.id);
  ASSERT_TRUE(second.ok());
  // The identities made up for them must come out the same on a second read, or every refresh
  // would store the notices again.
  EXPECT_EQ(*second, RefreshOutcome(Fetched{0}));
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(titled(feed.id, "Notice " + std::to_string(n)), 1) << n;
  // Exactly one row may hold the bare link as its guid; the other four need something different.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM articles WHERE feed_id = ? AND guid = ?",
                                feed.id, "http://127.0.0.1/"),
            1)
      << "one of them keeps the link as its guid";
}

// The notice stored under the link alone, by a refresh before any other shared it, is
// still the one held there when newer ones arrive on top of it.
TEST_F(SharedLinkRefreshTest, ANoticeHeldUnderTheLinkStaysItselfWhenOthersArriveAboveIt) {
  // Alone in the feed, notice 1 has a link that nothing else shares, so it is stored under that
  // link.
  publish(notices({1}));
  const store::Feed feed = subscribe("/feed.xml");
  auto first = refresh(feed.id);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, RefreshOutcome(Fetched{1}));
  // Notice 1 is now last in the list. If the bare link went to the first item instead, notice 3
  // would be taken for the stored one and notice 1 would be stored again.
  publish(notices({3, 2, 1}));
  auto second = refresh(feed.id);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, RefreshOutcome(Fetched{2}));
  auto third = refresh(feed.id);
  ASSERT_TRUE(third.ok());
  // A third read of the same body adds nothing, so the mixture of old and new identities is
  // stable.
  EXPECT_EQ(*third, RefreshOutcome(Fetched{0}));
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(titled(feed.id, "Notice " + std::to_string(n)), 1) << n;
}

TEST(IconRetryDelay, DoublesFromAnHourToAWeek) {
  // The delay is 3,600 seconds doubled for each miss after the first: 3 misses give 3,600 × 4 =
  // 14,400, and 8 give 3,600 × 128 = 460,800. The ninth would give 921,600 and is cut to a week,
  // 604,800. No misses count as one, and 1,000 misses must reach the cap without overflowing.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 3600}, {1, 3600}, {2, 7200}, {3, 14400}, {8, 460800}, {9, 604800}, {1000, 604800}};
  for (const auto& [misses, seconds] : cases) {
    SCOPED_TRACE(misses);
    EXPECT_EQ(feed::refresh::icon_retry_delay(misses), seconds);
  }
}

// The back-off belongs to a feed and an address together, so a feed that has moved starts its icon
// search afresh. The server runs only to supply an address; nothing is refreshed.
TEST_F(RefreshFeedTest, IconBackOffWrittenForAnotherAddressCountsAsNone) {
  server_.start();
  const store::Feed feed = subscribe("/feed.xml", /*with_icon=*/false);
  ASSERT_TRUE(
      store::feeds::set_icon_retry(pool(), feed.id, "http://old.example/feed", {4, 99}).ok());
  auto retry = store::feeds::icon_retry(pool(), feed.id, feed.url);
  ASSERT_TRUE(retry.ok());
  EXPECT_FALSE(retry->has_value());
  // Asked for with the old address, the record is still there with both its numbers, so the empty
  // answer above came from the address and not from a lost write.
  retry = store::feeds::icon_retry(pool(), feed.id, "http://old.example/feed");
  ASSERT_TRUE(retry.ok() && retry->has_value());
  EXPECT_EQ(**retry, (store::feeds::IconRetry{4, 99}));
}

}  // namespace

}  // namespace core_feed_refresh_test
