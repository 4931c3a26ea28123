#include "core/store/search_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/store/articles.h"
#include "core/store/feeds.h"
#include "core/store/search.h"
#include "core/store/store.h"
#include "core/store/write_gate.h"
#include "tests/core/store/open_store.h"

namespace core_store_search_index_test {

namespace {

namespace articles = store::articles;
namespace search_index = store::search_index;
using Ids = std::vector<std::int64_t>;

class SearchIndexTest : public testing_support::OpenStore {
 public:  // the case table's steps call these through a SearchIndexTest&
  using OpenStore::pool;
  using OpenStore::sql;
  using OpenStore::value;

  std::int64_t add_feed(const std::string& url) {
    auto feed = store::feeds::insert(pool(), url, std::nullopt);
    EXPECT_TRUE(feed.ok()) << feed.error().text();
    return feed.ok() ? feed->id : 0;
  }

  Ids store_articles(std::int64_t feed, const std::vector<std::string>& words) {
    std::vector<articles::NewArticle> batch;
    for (const std::string& word : words) {
      articles::NewArticle e;
      e.guid = "g-" + word;
      e.title = "Title " + word;
      e.content_text = "body with " + word + " inside";
      batch.push_back(std::move(e));
    }
    auto ids = articles::upsert_fetched(pool(), feed, batch);
    EXPECT_TRUE(ids.ok()) << ids.error().text();
    return ids.ok() ? *ids : Ids{};
  }

  // What the index itself holds, without catching up.
  Ids indexed(const std::string& word) {
    auto ids = store::pool::query_all(
        pool(), "SELECT rowid FROM articles_fts WHERE articles_fts MATCH ? ORDER BY rowid",
        store::db::column<std::int64_t>("rowid"), "\"" + word + "\"");
    EXPECT_TRUE(ids.ok()) << ids.error().text();
    return ids.ok() ? *ids : Ids{};
  }

  std::int64_t pending() {
    auto n = search_index::pending_count(pool());
    EXPECT_TRUE(n.ok()) << n.error().text();
    return n.ok() ? *n : -1;
  }

  std::int64_t catch_up() {
    auto n = search_index::catch_up(pool());
    EXPECT_TRUE(n.ok()) << n.error().text();
    return n.ok() ? *n : -1;
  }

  void expect_index_matches_table() {
    EXPECT_TRUE(store::pool::execute(pool(),
                                     "INSERT INTO articles_fts (articles_fts, rank) VALUES"
                                     " ('integrity-check', 1)")
                    .ok());
  }
};

// A search neither waits for the index nor writes: it looks through the waiting rows itself.
TEST_F(SearchIndexTest, StoredArticlesWaitForTheIndexButTheSearchFindsThemAtOnce) {
  const std::int64_t feed = add_feed("https://a.example/feed");
  const Ids ids = store_articles(feed, {"alphaword", "betaword"});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(pending(), 2);
  EXPECT_EQ(indexed("alphaword"), Ids{});

  auto hits = articles::search_articles(pool(), "ALPHAword ith", {}, 100);
  ASSERT_TRUE(hits.ok()) << hits.error().text();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, ids[0]);
  EXPECT_EQ((*hits)[0].snippet, "body w<mark>ith</mark> <mark>alphaword</mark> inside");
  EXPECT_EQ(pending(), 2);
  EXPECT_EQ(catch_up(), 2);
  expect_index_matches_table();
}

// In a wide scope a common word's page is ranked from the index's best candidates alone: it
// must be the full ranking's page, ties in the same order, where the scope leaves out some of
// the best (a book's chapters) or too many of them, with short words beside the long one.
TEST_F(SearchIndexTest, ACommonWordsPageFromTheBestCandidatesIsTheFullRankingsPage) {
  const std::int64_t feed = add_feed("https://a.example/feed");
  const std::int64_t book = add_feed("ebook://book");
  std::vector<articles::NewArticle> batch;
  for (int i = 0; i < 120; ++i) {
    articles::NewArticle e;
    e.guid = "n-" + std::to_string(i);
    e.title = "Note " + std::to_string(i % 7);
    // Few distinct counts and lengths: many hits tie.
    for (int k = 0; k <= i % 3; ++k) e.content_text += "common ";
    e.content_text += std::string(10 * (i % 2), 'x') + (i % 5 == 0 ? " ab" : "");
    batch.push_back(std::move(e));
  }
  ASSERT_TRUE(articles::upsert_fetched(pool(), feed, batch).ok());
  std::vector<articles::NewArticle> chapters;
  for (int i = 0; i < 30; ++i) {
    articles::NewArticle e;
    e.guid = "c-" + std::to_string(i);
    e.content_text = "common common common common";
    chapters.push_back(std::move(e));
  }
  ASSERT_TRUE(articles::upsert_fetched(pool(), book, chapters).ok());
  catch_up();
  const auto full_ranking = [&](std::string_view query, const articles::ArticleScope& scope,
                                std::int64_t limit) {
    const auto plan = articles::detail::plan_search(query);
    auto hits = store::pool::query_all(
        pool(), articles::detail::kFulltextSearchSql, articles::decode_article_search_item,
        plan->match, limit, scope.feed_id, scope.unread, scope.starred, scope.tag, scope.folder_id,
        scope.recent, scope.account_id, scope.local_only, scope.since, plan->others);
    EXPECT_TRUE(hits.ok()) << hits.error().text();
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& hit : hits.value_or({})) out.emplace_back(hit.id, hit.snippet);
    return out;
  };
  articles::ArticleScope local;
  local.local_only = true;
  // The raw statement leaves the short words unmarked: "x" is compared by id.
  const struct {
    const char* query;
    std::size_t hits;
    bool same_snippets;
  } queries[] = {{"common", 120, true}, {"common x", 60, false}};
  for (const std::int64_t limit : {1, 7, 10, 40, 100}) {
    for (const auto& q : queries) {
      for (const articles::ArticleScope& scope : {articles::ArticleScope{}, local}) {
        SCOPED_TRACE(testing::Message() << q.query << " " << limit << " " << scope.local_only);
        auto hits = articles::search_articles(pool(), q.query, scope, limit);
        ASSERT_TRUE(hits.ok()) << hits.error().text();
        auto want = full_ranking(q.query, scope, limit);
        std::vector<std::pair<std::int64_t, std::string>> got;
        for (std::size_t i = 0; i < hits->size(); ++i) {
          got.emplace_back((*hits)[i].id, q.same_snippets ? (*hits)[i].snippet : "");
          if (!q.same_snippets && i < want.size()) want[i].second.clear();
        }
        EXPECT_EQ(got.size(), std::min<std::size_t>(static_cast<std::size_t>(limit), q.hits));
        EXPECT_EQ(got, want);
      }
    }
  }
}

// Hits among the waiting rows come first, newest first, then the index's by relevance; each
// row once, whichever part holds it, in the scope, up to the limit.
TEST_F(SearchIndexTest, ASearchJoinsTheWaitingRowsToTheIndexsHits) {
  const std::int64_t feed = add_feed("https://a.example/feed");
  const std::int64_t other = add_feed("https://b.example/feed");
  const Ids old_ids = store_articles(feed, {"shared one", "shared two"});
  catch_up();
  const Ids new_ids = store_articles(feed, {"shared three", "shared four"});
  const Ids elsewhere = store_articles(other, {"shared five"});
  ASSERT_EQ(pending(), 3);
  const auto ids_of = [&](std::string_view query, const articles::ArticleScope& scope,
                          std::int64_t limit) {
    auto hits = articles::search_articles(pool(), query, scope, limit);
    EXPECT_TRUE(hits.ok()) << hits.error().text();
    Ids out;
    if (hits.ok())
      for (const auto& hit : *hits) out.push_back(hit.id);
    return out;
  };
  const Ids waiting_first = {elsewhere[0], new_ids[1], new_ids[0]};
  Ids all = ids_of("shared", {}, 100);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(Ids(all.begin(), all.begin() + 3), waiting_first);
  EXPECT_EQ((std::set<std::int64_t>{all[3], all[4]}),
            (std::set<std::int64_t>{old_ids[0], old_ids[1]}));
  EXPECT_EQ(ids_of("shared", {}, 2), Ids(waiting_first.begin(), waiting_first.begin() + 2));
  articles::ArticleScope in_feed;
  in_feed.feed_id = feed;
  EXPECT_EQ(ids_of("shared fo", in_feed, 100), Ids{new_ids[1]});
  EXPECT_EQ(ids_of("Title shared", in_feed, 100).size(), 4u);
  // Once the index holds everything the same rows come, by relevance alone.
  catch_up();
  all = ids_of("shared", {}, 100);
  EXPECT_EQ(std::set<std::int64_t>(all.begin(), all.end()).size(), 5u);
  EXPECT_EQ(ids_of("shared fo", in_feed, 100), Ids{new_ids[1]});
}

// Writes to articles before and after the index caught up with them: once it has, the index
// holds exactly the table as last written.
TEST_F(SearchIndexTest, EveryInterleavingOfWritesEndsWithTheIndexEqualToTheTable) {
  struct Case {
    const char* name;
    std::function<void(SearchIndexTest&, const Ids&)> step;  // on rows a, b, c; b indexed
    std::vector<std::pair<std::string, Ids>> expect;         // word -> rows holding it
  };
  const Case cases[] = {
      {"retitle a waiting row",
       [](SearchIndexTest& t, const Ids& ids) {
         t.sql("UPDATE articles SET title = 'renamed' WHERE id = ?", ids[2]);
       },
       {{"renamed", {2}}, {"Title cword", {}}}},
      {"delete a waiting row",
       [](SearchIndexTest& t, const Ids& ids) {
         t.sql("DELETE FROM articles WHERE id = ?", ids[2]);
       },
       {{"cword", {}}, {"bword", {1}}}},
      {"delete the newest indexed row, then store one that takes its id",
       [](SearchIndexTest& t, const Ids& ids) {
         t.sql("DELETE FROM articles WHERE id >= ?", ids[1]);
         const Ids again =
             t.store_articles(t.value<std::int64_t>("SELECT id FROM feeds"), {"dword"});
         ASSERT_EQ(again, Ids{ids[1]});
       },
       {{"bword", {}}, {"dword", {1}}, {"aword", {0}}}},
      {"retitle an indexed row and mark it read",
       [](SearchIndexTest& t, const Ids& ids) {
         t.sql("UPDATE articles SET title = 'fresher', read = 1 WHERE id = ?", ids[1]);
       },
       {{"fresher", {1}}, {"Title bword", {}}, {"cword", {2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM feeds");
    const std::int64_t feed = add_feed("https://a.example/feed");
    Ids ids = store_articles(feed, {"aword", "bword"});
    catch_up();
    const Ids more = store_articles(feed, {"cword"});
    ids.insert(ids.end(), more.begin(), more.end());
    ASSERT_EQ(ids.size(), 3u);
    c.step(*this, ids);
    catch_up();
    EXPECT_EQ(pending(), 0);
    for (const auto& [word, rows] : c.expect) {
      SCOPED_TRACE(word);
      Ids want;
      for (const std::int64_t row : rows) want.push_back(ids[row]);
      EXPECT_EQ(indexed(word), want);
    }
    expect_index_matches_table();
  }
}

TEST_F(SearchIndexTest, BacklogLeftAtTheEndOfARunIsIndexedAfterTheNextOpen) {
  const std::int64_t feed = add_feed("https://a.example/feed");
  const Ids ids = store_articles(feed, {"keptword"});
  pool().close();  // ends before the index caught up

  auto reopened = store::open(dir_.path() / "velthorn.db");
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  EXPECT_EQ(search_index::pending_count(*reopened).value_or(-1), 1);
  EXPECT_EQ(search_index::catch_up(*reopened).value_or(-1), 1);
  auto hits = articles::search_articles(*reopened, "keptword", {}, 100);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, ids[0]);
  reopened->close();
}

TEST_F(SearchIndexTest, LostWatermarkRebuildsTheIndexAtOpen) {
  const std::int64_t feed = add_feed("https://a.example/feed");
  store_articles(feed, {"firstword"});
  catch_up();
  store_articles(feed, {"secondword"});
  sql("DELETE FROM settings WHERE key = ?", search_index::kWatermarkKey);
  pool().close();

  auto reopened = store::open(dir_.path() / "velthorn.db");
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  EXPECT_EQ(search_index::pending_count(*reopened).value_or(-1), 0);
  for (const char* word : {"firstword", "secondword"}) {
    SCOPED_TRACE(word);
    auto hits = articles::search_articles(*reopened, word, {}, 100);
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ(hits->size(), 1u);
  }
  EXPECT_TRUE(store::pool::execute(*reopened,
                                   "INSERT INTO articles_fts (articles_fts, rank) VALUES"
                                   " ('integrity-check', 1)")
                  .ok());
  reopened->close();
}

TEST_F(SearchIndexTest, IndexerTakesInTheWholeBacklogAfterOneNudge) {
  const std::int64_t feed = add_feed("https://a.example/feed");
  std::vector<std::string> words;
  // More than one transaction of either size.
  for (std::int64_t i = 0; i < search_index::kIdleBatch + 7; ++i)
    words.push_back("w" + std::to_string(i) + "x");
  const Ids ids = store_articles(feed, words);
  ASSERT_EQ(ids.size(), words.size());

  search_index::Indexer indexer(pool());
  {
    const search_index::Indexer::BusyScope busy(indexer);
    indexer.nudge();
    indexer.wait_idle();
  }
  indexer.wait_idle();
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(indexed(words.back()), Ids{ids.back()});
  EXPECT_EQ(indexed(words.front()), Ids{ids.front()});
  expect_index_matches_table();
}

// Each catch-up transaction leaves a segment that the index merges only once a level holds many;
// once it has caught up, the indexer (at idle) and catch_up() merge them down to a few, and a
// search finds the same rows in the same order with the same excerpts.
TEST_F(SearchIndexTest, CatchingUpMergesTheSegmentsItLeft) {
  const std::int64_t feed = add_feed("https://a.example/feed");
  const auto segments = [&] {
    return value<std::int64_t>("SELECT COUNT(DISTINCT segid) FROM articles_fts_idx");
  };
  const auto results = [&] {
    auto hits = articles::search_articles(pool(), "body with", {}, 100);
    EXPECT_TRUE(hits.ok()) << hits.error().text();
    std::vector<std::pair<std::int64_t, std::string>> out;
    if (hits.ok())
      for (const auto& hit : *hits) out.emplace_back(hit.id, hit.snippet);
    return out;
  };
  const struct {
    const char* name;
    std::function<void(SearchIndexTest&)> catch_up;
  } ways[] = {
      {"indexer",
       [](SearchIndexTest& t) {
         search_index::Indexer indexer(t.pool());
         indexer.nudge();
         indexer.wait_idle();
       }},
      {"catch_up", [](SearchIndexTest& t) { t.catch_up(); }},
  };
  std::int64_t stored = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    std::vector<std::string> words;
    for (int i = 0; i < store::detail::kFulltextAutomerge / 2; ++i)
      words.push_back(std::string(way.name) + std::to_string(i) + "x");
    const Ids ids = store_articles(feed, words);
    ASSERT_EQ(ids.size(), words.size());
    const std::int64_t merged_before = segments();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto rows = search_index::index_batch(pool(), 1, store::write_gate::Priority::Bulk);
      ASSERT_TRUE(rows.ok()) << rows.error().text();
    }
    stored += static_cast<std::int64_t>(ids.size());
    ASSERT_EQ(segments(), merged_before + static_cast<std::int64_t>(ids.size()));
    const auto before = results();
    ASSERT_EQ(static_cast<std::int64_t>(before.size()), stored);

    // One row more, so that there is a catch-up to follow.
    const Ids last = store_articles(feed, {std::string(way.name) + "last"});
    ++stored;
    way.catch_up(*this);
    EXPECT_EQ(pending(), 0);
    EXPECT_LE(segments(), 2);
    auto after = results();
    ASSERT_EQ(after.size(), before.size() + 1);
    after.erase(std::find_if(after.begin(), after.end(),
                             [&](const auto& hit) { return hit.first == last.at(0); }));
    EXPECT_EQ(after, before);
    expect_index_matches_table();
  }
}

// Long texts make each row costly to index: the indexer's transactions shrink to what fits its
// hold, so a command's write meanwhile waits for about one row's indexing, not for a batch.
TEST_F(SearchIndexTest, ConcurrentWriteWaitsForAboutOneLongRowOfIndexing) {
  const std::int64_t feed = add_feed("https://a.example/feed");
  constexpr int kRows = 24;
  std::vector<articles::NewArticle> batch;
  for (int i = 0; i < kRows + 2; ++i) {
    articles::NewArticle e;
    e.guid = "long-" + std::to_string(i);
    e.title = "Long " + std::to_string(i);
    for (int w = 0; e.content_text.size() < 256 * 1024; ++w)
      e.content_text += "w" + std::to_string(i * 100000 + w) + " ";
    batch.push_back(std::move(e));
  }
  ASSERT_EQ(articles::upsert_fetched(pool(), feed, batch).value_or(Ids{}).size(), batch.size());
  // Two rows on their own warm the indexer up.
  for (int i = 0; i < 2; ++i) {
    auto rows = search_index::index_batch(pool(), 1, store::write_gate::Priority::Bulk);
    ASSERT_EQ(rows.value_or(-1), 1);
  }

  std::atomic<bool> done = false;
  std::chrono::nanoseconds longest_wait{0};
  int writes = 0;
  std::thread probe([&] {
    while (!done.load()) {
      const auto started = std::chrono::steady_clock::now();
      ASSERT_TRUE(articles::set_starred(pool(), -1, true).ok());
      longest_wait = std::max(longest_wait, std::chrono::steady_clock::now() - started);
      ++writes;
    }
  });
  const auto indexing_started = std::chrono::steady_clock::now();
  {
    search_index::Indexer indexer(pool());
    indexer.nudge();
    indexer.wait_idle();
  }
  // The reference is the whole catch-up, timed under the same load as the probe: one batch of
  // all the rows holds the probe for nearly all of it, a row at a time for a 24th of it, and
  // half of it leaves room for a stalled disk.
  const auto indexing = std::chrono::steady_clock::now() - indexing_started;
  done = true;
  probe.join();
  EXPECT_EQ(pending(), 0);
  EXPECT_GT(writes, kRows) << "the probe wrote while the rows were indexed";
  EXPECT_LT(longest_wait, indexing / 2)
      << "catch-up: " << std::chrono::duration<double, std::milli>(indexing).count() << " ms";
  expect_index_matches_table();
}

// The store closes while the indexer is inside a transaction or about to start one: the close
// waits for the transaction, the indexer stops, and the next open finds the rest still waiting.
TEST_F(SearchIndexTest, ClosingTheStoreUnderConcurrentIndexingLosesNothing) {
  const std::int64_t feed = add_feed("https://a.example/feed");
  std::vector<std::string> words;
  for (std::int64_t i = 0; i < 3 * search_index::kIdleBatch; ++i)
    words.push_back("c" + std::to_string(i) + "z");
  const Ids ids = store_articles(feed, words);
  {
    search_index::Indexer indexer(pool());
    indexer.nudge();
    pool().close();
    indexer.wait_idle();
    indexer.nudge();  // on a closed store: fails quietly
    indexer.wait_idle();
  }

  auto reopened = store::open(dir_.path() / "velthorn.db");
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  const std::int64_t waiting = search_index::pending_count(*reopened).value_or(-1);
  EXPECT_GE(waiting, 0);
  EXPECT_EQ(search_index::catch_up(*reopened).value_or(-1), waiting);
  auto hits = articles::search_articles(*reopened, words.back(), {}, 100);
  ASSERT_TRUE(hits.ok()) << hits.error().text();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, ids.back());
  EXPECT_TRUE(store::pool::execute(*reopened,
                                   "INSERT INTO articles_fts (articles_fts, rank) VALUES"
                                   " ('integrity-check', 1)")
                  .ok());
  reopened->close();
}

}  // namespace

}  // namespace core_store_search_index_test
