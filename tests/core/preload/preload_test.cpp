/*
 * Runs preload::preload_unread against a store and a local HTTP server. SetUp registers the pages
 * and inserts three feeds; each test then adds articles whose links point at a page that loads,
 * fails or changes a setting during the run. The returned progress is compared with the
 * fulltext_fetched marks left in the store or with the number of requests served. Settings are
 * read from the same store, so they must be set before run(), except where a test changes them
 * midway.
 */
#include "core/preload/preload.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "core/http/http.h"
#include "core/json/record.h"
#include "tests/core/store/open_store.h"
#include "tests/support/http_server.h"
#include "tests/support/paths.h"

namespace core_preload_preload_test {

namespace {

using preload::PreloadProgress;
using testing_support::LocalHttpServer;

// A file that cannot be opened gives an empty string and no test failure here, so a wrong name
// shows up only as an article without text.
std::string fixture(const std::string& name) {
  std::ifstream in(testing_support::fixtures_dir() + "/fulltext/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PreloadTest : public testing_support::OpenStore {
 protected:
  void SetUp() override {
    http::set_proxy_url(std::nullopt);
    auto client = feed::fetch::new_shared_client();
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client).value());
    server_.server().Get("/article", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(fixture("news_article.html"), "text/html");
    });
    server_.server().Get("/gone",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_.server().Get("/switch", [this](const httplib::Request&, httplib::Response& res) {
      // The user turns the preload off while the second article loads.
      if (++switch_hits_ == 2) set_setting("startup_preload_enabled", "0");
      res.set_content(fixture("news_article.html"), "text/html");
    });
    server_.start();
    sql("INSERT INTO feeds (id, url, created_at) VALUES (1, 'http://127.0.0.1/local', 0)");
    sql("INSERT INTO feeds (id, url, created_at, is_system) VALUES (2, 'http://127.0.0.1/news',"
        " 0, 1)");
    sql("INSERT INTO feeds (id, url, created_at) VALUES (3, 'ebook://epub/ab12', 0)");
  }

  void add_article(std::int64_t id, std::int64_t feed_id, std::optional<std::int64_t> published,
                   const std::string& path, bool fulltext_fetched = false) {
    sql("INSERT INTO articles (id, feed_id, guid, link, title, published_at, created_at,"
        " fulltext_fetched) VALUES (?, ?, ?, ?, 't', ?, 0, ?)",
        id, feed_id, "g" + std::to_string(id), server_.url(path), published,
        fulltext_fetched ? 1 : 0);
  }

  Result<PreloadProgress> run() { return preload::preload_unread(pool(), *client_); }

  // Atomic because the handler runs on a server thread while the test reads the count. Declared
  // before server_, it is destroyed after the server whose handlers use it.
  std::atomic<int> switch_hits_{0};
  LocalHttpServer server_;
  std::optional<feed::fetch::SharedHttpClient> client_;
};

TEST_F(PreloadTest, SwitchedOffReadsNoArticle) {
  add_article(1, 1, 100, "/article");
  // Only the exact text "1" switches the preload on, so "true" and " 1" count as off too.
  for (const char* setting : {"", "0", "true", " 1"}) {
    set_setting("startup_preload_enabled", setting);
    auto progress = run();
    ASSERT_TRUE(progress.ok());
    EXPECT_EQ(json::to_json(*progress), R"({"total":0,"downloaded":0,"cached":0,"failed":0})")
        << setting;
  }
  EXPECT_TRUE(server_.hits().empty());
}

TEST_F(PreloadTest, NewestUnreadCandidatesAreFetchedCountedAndFailuresTakenBack) {
  set_setting("startup_preload_enabled", "1");
  // The count is read as a number with an optional sign, so "+4" means four.
  set_setting("startup_preload_count", "+4");
  add_article(10, 1, 500, "/article");                             // newest: downloaded
  add_article(11, 1, 400, "/gone");                                // failed, mark taken back
  add_article(12, 1, 300, "/article", /*fulltext_fetched=*/true);  // cached
  add_article(13, 1, std::nullopt, "/article");                    // undated, after dated ones
  add_article(14, 1, std::nullopt, "/gone");                       // undated, higher id first
  add_article(20, 2, 900, "/article");                             // announcements: never
  add_article(30, 3, 900, "/article");                             // e-book: never
  add_article(15, 1, 800, "/article");
  sql("UPDATE articles SET read = 1 WHERE id = 15");  // read: never a candidate

  auto progress = run();
  ASSERT_TRUE(progress.ok()) << progress.error().text();
  // The order is 10, 11, 12 by date, then the undated 14 before 13. Four fit the count: 10 is
  // downloaded, 12 is cached, and 11 and 14 fail, which gives total 4, downloaded 1, cached 1,
  // failed 2.
  EXPECT_EQ(*progress, (PreloadProgress{4, 1, 1, 2}));
  EXPECT_EQ(value<std::int64_t>("SELECT fulltext_fetched FROM articles WHERE id = 10"), 1);
  EXPECT_EQ(value<std::int64_t>("SELECT fulltext_fetched FROM articles WHERE id = 11"), 0);
  EXPECT_EQ(value<std::int64_t>("SELECT fulltext_fetched FROM articles WHERE id = 14"), 0);
  EXPECT_EQ(value<std::int64_t>("SELECT fulltext_fetched FROM articles WHERE id = 13"), 0)
      << "fifth candidate, past the count";
}

TEST_F(PreloadTest, SwitchingOffDuringTheRunStopsBeforeTheNextCandidate) {
  set_setting("startup_preload_enabled", "1");
  for (std::int64_t id = 1; id <= 5; ++id) add_article(id, 1, 100 - id, "/switch");

  auto progress = run();
  ASSERT_TRUE(progress.ok()) << progress.error().text();
  // The total is fixed before the first download and stays 5. The second article still counts
  // because the switch is looked at between candidates, not during one.
  EXPECT_EQ(*progress, (PreloadProgress{5, 2, 0, 0}));
  EXPECT_EQ(switch_hits_.load(), 2);
}

TEST_F(PreloadTest, FailureToTakeBackTheMarkEndsTheRun) {
  set_setting("startup_preload_enabled", "1");
  add_article(10, 1, 500, "/gone");
  // On its own this article would just count as failed. With updates of its mark refused, the run
  // must return the database error instead of reporting progress.
  deny(SQLITE_UPDATE, "articles", "fulltext_fetched");
  auto progress = run();
  ASSERT_FALSE(progress.ok());
  EXPECT_TRUE(progress.error().is_db());
}

}  // namespace

}  // namespace core_preload_preload_test
