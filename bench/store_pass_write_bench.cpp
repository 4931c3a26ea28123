// The store writes of a cold refresh pass: every feed's fetch of new articles
// stored with one upsert_fetched call into a fresh database, so the full-text
// index grows from empty as it does at a first start. The items have the farm's
// text (about 2 KB each). The refreshes store their articles unindexed and the index then
// catches up; the counters give both parts per article. TL_BENCH_PASS_FEEDS sets the feed count
// (200 by default; the CTest smoke run uses a small one).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/store_support.h"
#include "core/store/articles.h"
#include "core/store/search_index.h"
#include "core/store/store.h"

namespace {

namespace fs = std::filesystem;
namespace articles = store::articles;

constexpr std::int64_t kItemsPerFeed = 50;

std::int64_t pass_feed_count() {
  const char *text = std::getenv("TL_BENCH_PASS_FEEDS");
  const std::int64_t n = text == nullptr ? 0 : std::strtoll(text, nullptr, 10);
  return n > 0 ? n : 200;
}

using bench_support::check;

std::vector<std::vector<articles::NewArticle>> make_fetches(std::int64_t feeds) {
  std::vector<std::vector<articles::NewArticle>> out(static_cast<std::size_t>(feeds));
  for (std::int64_t f = 0; f < feeds; ++f) {
    for (std::int64_t i = 0; i < kItemsPerFeed; ++i)
      out[static_cast<std::size_t>(f)].push_back(
          bench_support::farm_article(f, i, "http://farm.invalid/"));
  }
  return out;
}

struct FreshStore {
  fs::path dir;
  std::optional<store::Pool> pool;
  explicit FreshStore(std::int64_t feeds) {
    dir = fs::temp_directory_path() /
          ("tessaloom_bench_pass_" + std::to_string(::getpid()) + "_" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    pool.emplace(check(store::open(dir / "velthorn.db"), "open"));
    check(store::pool::execute(*pool,
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                               " WHERE i < ?) INSERT INTO feeds (id, url, title, created_at)"
                               " SELECT i, 'http://127.0.0.1/feed/' || i || '.xml', '', 1 FROM n",
                               feeds),
          "feeds");
  }
  ~FreshStore() {
    pool->close();
    fs::remove_all(dir);
  }
};

// Arg 0: the full-text index at SQLite's default merge settings, the peer of
// Arg 1: the index as store::open leaves it.
void BM_ColdPassWrite(benchmark::State &state) {
  const bool sqlite_defaults = state.range(0) == 0;
  const std::int64_t feeds = pass_feed_count();
  const auto fetches = make_fetches(feeds);
  double longest_ms = 0;
  double upsert_s = 0;
  double index_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      FreshStore fresh(feeds);
      if (sqlite_defaults) {
        check(store::pool::execute(*fresh.pool,
                                   "INSERT INTO articles_fts (articles_fts, rank) VALUES"
                                   " ('automerge', 4), ('crisismerge', 16)"),
              "defaults");
      }
      state.ResumeTiming();
      const auto pass_started = std::chrono::steady_clock::now();
      for (std::int64_t f = 0; f < feeds; ++f) {
        const auto started = std::chrono::steady_clock::now();
        const auto ids = check(
            articles::upsert_fetched(*fresh.pool, f + 1, fetches[static_cast<std::size_t>(f)]),
            "upsert");
        longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(
                                              std::chrono::steady_clock::now() - started)
                                              .count());
        if (ids.size() != static_cast<std::size_t>(kItemsPerFeed)) std::abort();
      }
      const auto stored = std::chrono::steady_clock::now();
      // The index's catch-up, as the pass runs it beside and after the refreshes.
      if (check(store::search_index::catch_up(*fresh.pool), "index") != feeds * kItemsPerFeed)
        std::abort();
      const auto indexed = std::chrono::steady_clock::now();
      upsert_s += std::chrono::duration<double>(stored - pass_started).count();
      index_s += std::chrono::duration<double>(indexed - stored).count();
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * feeds * kItemsPerFeed);
  state.counters["longest_upsert_ms"] = longest_ms;
  state.counters["us_per_article"] = benchmark::Counter(
      static_cast<double>(state.iterations() * feeds * kItemsPerFeed),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::OneK::kIs1000);
  const double articles_total = static_cast<double>(state.iterations() * feeds * kItemsPerFeed);
  state.counters["upsert_us_per_article"] = upsert_s * 1e6 / articles_total;
  state.counters["index_us_per_article"] = index_s * 1e6 / articles_total;
}
BENCHMARK(BM_ColdPassWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The indexes store::open adds for the list and search queries, each updated by every new row.
constexpr const char *kQueryIndexes[] = {
    "idx_articles_list_feed",     "idx_articles_list_unread",   "idx_articles_list_starred",
    "idx_articles_list_recent",   "idx_articles_unread_scope",  "idx_articles_search_scope",
    "idx_articles_search_unread", "idx_articles_search_newest", "idx_articles_search_title"};

// The same fetches stored by eight threads at once, as the refresh pass's eight slots do, so
// batches that wait for the writer are committed together. Index catch-up not included.
// Arg 1: the store as opened; Arg 0, its peer: without the query indexes, which gives their cost.
void BM_ColdPassWriteEightSlots(benchmark::State &state) {
  const bool query_indexes = state.range(0) == 1;
  const std::int64_t feeds = pass_feed_count();
  const auto fetches = make_fetches(feeds);
  for (auto _ : state) {
    state.PauseTiming();
    {
      FreshStore fresh(feeds);
      if (!query_indexes) {
        for (const char *name : kQueryIndexes)
          check(store::pool::execute(*fresh.pool, std::string("DROP INDEX ") + name), "drop");
      }
      state.ResumeTiming();
      std::vector<std::thread> slots;
      for (std::int64_t t = 0; t < 8; ++t) {
        slots.emplace_back([&, t] {
          for (std::int64_t f = t; f < feeds; f += 8) {
            const auto ids = check(
                articles::upsert_fetched(*fresh.pool, f + 1, fetches[static_cast<std::size_t>(f)]),
                "upsert");
            if (ids.size() != static_cast<std::size_t>(kItemsPerFeed)) std::abort();
          }
        });
      }
      for (std::thread &slot : slots) slot.join();
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.counters["upsert_us_per_article"] = benchmark::Counter(
      static_cast<double>(state.iterations() * feeds * kItemsPerFeed),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::OneK::kIs1000);
}
BENCHMARK(BM_ColdPassWriteEightSlots)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Write calls of this process so far ("syscw" of /proc/self/io): SQLite writes every log frame and
// every page it copies back with calls of its own, so their count per article is the pages it
// wrote for it (twice per log frame: header and page).
double write_calls() {
  std::FILE *io = std::fopen("/proc/self/io", "r");
  if (io == nullptr) return 0;
  char key[64];
  unsigned long long value = 0;
  double calls = 0;
  while (std::fscanf(io, "%63s %llu", key, &value) == 2) {
    if (std::string(key) == "syscw:") calls = static_cast<double>(value);
  }
  std::fclose(io);
  return calls;
}

// The store's cost per article: each feed's fetch stored with its own upsert_fetched call, one
// after another, as `refresh_farm --split` measures it. Arg 0, its peer: the same rows by a plain
// INSERT per row, one transaction per feed, into the same schema (every index and trigger the
// store has), on a connection of the same pool, at the store's synchronous = NORMAL.
void BM_StoreArticles(benchmark::State &state) {
  const bool plain = state.range(0) == 0;
  const std::int64_t feeds = pass_feed_count();
  const auto fetches = make_fetches(feeds);
  double calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      FreshStore fresh(feeds);
      const double calls_before = write_calls();
      state.ResumeTiming();
      if (plain) {
        for (std::int64_t f = 0; f < feeds; ++f) {
          // Borrowed for each feed as the store borrows it, so the pool's thread copies the log
          // back meanwhile with the connection left idle; the store's batches commit at NORMAL.
          auto conn = check(fresh.pool->acquire(), "acquire");
          check(conn->exec_script("PRAGMA synchronous = NORMAL"), "sync");
          check(conn->exec_script("BEGIN IMMEDIATE"), "begin");
          auto insert =
              check(conn->prepare(
                        "INSERT INTO articles (feed_id, guid, link, title, author, published_at,"
                        " content_html, content_text, summary, image_url, image_header,"
                        " created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                    "prepare");
          for (const articles::NewArticle &e : fetches[static_cast<std::size_t>(f)]) {
            insert.reset();
            check(insert.bind_all(f + 1, e.guid, e.link, e.title, e.author, e.published_at,
                                  e.content_html, e.content_text, e.summary, e.image_url,
                                  e.image_header, 1),
                  "bind");
            check(insert.run(), "insert");
          }
          check(conn->exec_script("COMMIT"), "commit");
        }
      } else {
        for (std::int64_t f = 0; f < feeds; ++f) {
          const auto ids = check(
              articles::upsert_fetched(*fresh.pool, f + 1, fetches[static_cast<std::size_t>(f)]),
              "upsert");
          if (ids.size() != static_cast<std::size_t>(kItemsPerFeed)) std::abort();
        }
      }
      state.PauseTiming();
      calls += write_calls() - calls_before;
    }
    state.ResumeTiming();
  }
  const double stored = static_cast<double>(state.iterations() * feeds * kItemsPerFeed);
  state.counters["us_per_article"] =
      benchmark::Counter(stored, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                         benchmark::Counter::OneK::kIs1000);
  state.counters["write_calls_per_article"] = calls / stored;
}
BENCHMARK(BM_StoreArticles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The index taking in a cold pass's articles, in MB of title and text a second: Arg 1, the
// store's catch-up; Arg 0, its peer: one INSERT ... SELECT of the same rows into a plain trigram
// table of the same two columns, in one transaction, at SQLite's default settings.
void BM_IndexArticles(benchmark::State &state) {
  const bool plain = state.range(0) == 0;
  const std::int64_t feeds = pass_feed_count();
  const auto fetches = make_fetches(feeds);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      FreshStore fresh(feeds);
      for (std::int64_t f = 0; f < feeds; ++f)
        check(articles::upsert_fetched(*fresh.pool, f + 1, fetches[static_cast<std::size_t>(f)]),
              "upsert");
      check(store::pool::execute(*fresh.pool,
                                 "CREATE VIRTUAL TABLE plain_fts USING fts5(title, content_text,"
                                 " tokenize='trigram')"),
            "plain table");
      bytes += check(store::pool::query_value<std::int64_t>(
                         *fresh.pool,
                         "SELECT sum(length(CAST(title AS BLOB)) + length(CAST(content_text AS"
                         " BLOB))) FROM articles"),
                     "bytes");
      state.ResumeTiming();
      if (plain) {
        auto conn = check(fresh.pool->acquire(), "acquire");
        check(conn->exec_script("BEGIN IMMEDIATE; INSERT INTO plain_fts (rowid, title,"
                                " content_text) SELECT id, title, content_text FROM articles;"
                                " COMMIT"),
              "plain index");
      } else if (check(store::search_index::catch_up(*fresh.pool), "index") !=
                 feeds * kItemsPerFeed) {
        std::abort();
      }
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_IndexArticles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
