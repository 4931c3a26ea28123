// A heavy reader's library: 1,000 feeds and (by default) 200,000 articles of the feed farm's text
// (about 2 KB each), every one unread and in the full-text index. Each figure stands beside its
// peer in the same run: the common word's search beside a plain substring scan, the unread count
// of everything beside a bare COUNT(*), marking everything read beside one plain UPDATE, and the
// write-ahead log's size once each has settled. TL_BENCH_SCALE_ARTICLES sets another article
// count (the CTest smoke run uses a small one). The file is generated once into a directory of
// its own under the temporary directory, named by the generator version and the count, and is
// left unread after each run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "bench/store_support.h"
#include "core/store/articles.h"
#include "core/store/search.h"
#include "core/store/search_index.h"
#include "core/store/store.h"

namespace {

namespace fs = std::filesystem;
namespace articles = store::articles;

constexpr const char* kGeneratorVersion = "v2";
constexpr std::int64_t kFeeds = 1000;
// In every article of the farm's text, several times over.
constexpr const char* kCommonWord = "which";

std::int64_t scale_article_count() {
  const char* text = std::getenv("TL_BENCH_SCALE_ARTICLES");
  const std::int64_t n = text == nullptr ? 0 : std::strtoll(text, nullptr, 10);
  return n > 0 ? n : 200'000;
}

using bench_support::check;

fs::path scale_dir() {
  return fs::temp_directory_path() / ("tessaloom_bench_scale_" + std::string(kGeneratorVersion) +
                                      "_" + std::to_string(scale_article_count()));
}

// Feeds 1..1000 with the same number of articles each, newest first by id as a refresh stores
// them, a publication time an hour apart within a feed; then the index catches up.
void generate(const fs::path& path, std::int64_t count) {
  store::Pool pool = check(store::open(path), "open");
  {
    auto tx = check(pool.begin(store::db::TxMode::Immediate), "begin");
    check(store::db::execute(*tx,
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                             " WHERE i < ?) INSERT INTO feeds (id, url, title, site_url,"
                             " created_at) SELECT i, 'http://farm.invalid/feed/' || i || '.xml',"
                             " 'Farm feed ' || i, 'http://farm.invalid/site/' || i, 1 FROM n",
                             kFeeds),
          "feeds");
    check(tx.commit(), "commit feeds");
  }
  const std::int64_t per_feed = (count + kFeeds - 1) / kFeeds;
  std::int64_t stored = 0;
  for (std::int64_t feed = 1; feed <= kFeeds && stored < count; ++feed) {
    std::vector<articles::NewArticle> batch;
    for (std::int64_t i = 0; i < per_feed && stored + i < count; ++i)
      batch.push_back(bench_support::farm_article(feed, i, "http://farm.invalid/site/"));
    stored += static_cast<std::int64_t>(
        check(articles::upsert_fetched(pool, feed, batch), "store").size());
  }
  check(store::search_index::catch_up(pool), "index");
  pool.close();
}

const store::Pool& scale_pool() {
  static const std::optional<store::Pool> pool = [] {
    const fs::path dir = scale_dir();
    const fs::path path = dir / "velthorn.db";
    if (!fs::exists(path)) {
      const auto started = std::chrono::steady_clock::now();
      const fs::path partial = dir.string() + ".partial";
      fs::remove_all(partial);
      fs::create_directories(partial);
      generate(partial / "velthorn.db", scale_article_count());
      fs::remove_all(dir);
      fs::rename(partial, dir);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      std::fprintf(stderr, "generated %lld articles over %lld feeds in %lld ms: %s\n",
                   static_cast<long long>(scale_article_count()), static_cast<long long>(kFeeds),
                   static_cast<long long>(ms.count()), path.c_str());
    }
    return std::optional<store::Pool>(check(store::open(path), "open"));
  }();
  return *pool;
}

double log_mib() {
  std::error_code ec;
  const auto bytes = fs::file_size(scale_dir() / "velthorn.db-wal", ec);
  return ec ? 0.0 : static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The log once the pool's thread has copied it back and emptied what it could (a few seconds at
// most), as it is at rest.
double settled_log_mib() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (log_mib() * 1024 * 1024 > static_cast<double>(store::kLogLimitBytes) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return log_mib();
}

void set_all_unread(const store::Pool& pool) {
  check(store::pool::execute(pool, "UPDATE articles SET read = 0 WHERE read = 1"), "reset");
  check(store::pool::execute(pool, "PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

void BM_ScaleSearchCommonWord(benchmark::State& state) {
  const store::Pool& pool = scale_pool();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto got = check(articles::search_articles(pool, kCommonWord, {}, 100), "search");
    rows = got.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ScaleSearchCommonWord)->Unit(benchmark::kMillisecond);

// The peer: one plain substring scan of every title and text.
void BM_ScaleSearchLikeScan(benchmark::State& state) {
  const store::Pool& pool = scale_pool();
  std::int64_t n = 0;
  for (auto _ : state) n = bench_support::like_scan_count(pool, kCommonWord);
  state.counters["matches"] = static_cast<double>(n);
}
BENCHMARK(BM_ScaleSearchLikeScan)->Unit(benchmark::kMillisecond);

void BM_ScaleCountUnreadAll(benchmark::State& state) {
  const store::Pool& pool = scale_pool();
  std::uint64_t n = 0;
  for (auto _ : state) n = check(articles::count_scope_unread(pool, {}), "count");
  state.counters["unread"] = static_cast<double>(n);
}
BENCHMARK(BM_ScaleCountUnreadAll)->Unit(benchmark::kMillisecond);

// The peer: a bare count of the unread rows, without the scope's clauses or the feeds.
void BM_ScaleBareCount(benchmark::State& state) {
  const store::Pool& pool = scale_pool();
  std::int64_t n = 0;
  for (auto _ : state) {
    n = check(store::pool::query_value<std::int64_t>(
                  pool, "SELECT COUNT(*) FROM articles WHERE read = 0"),
              "count");
  }
  state.counters["unread"] = static_cast<double>(n);
}
BENCHMARK(BM_ScaleBareCount)->Unit(benchmark::kMillisecond);

// Everything marked read, each iteration from everything unread; then the log as it stays.
template <class Mark>
void mark_everything(benchmark::State& state, Mark&& mark) {
  const store::Pool& pool = scale_pool();
  std::int64_t marked = 0;
  double peak_mib = 0;
  double rest_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    set_all_unread(pool);
    state.ResumeTiming();
    marked = mark(pool);
    state.PauseTiming();
    peak_mib = log_mib();
    rest_mib = settled_log_mib();
    state.ResumeTiming();
  }
  set_all_unread(pool);
  state.counters["articles"] = static_cast<double>(marked);
  state.counters["log_after_mib"] = peak_mib;
  state.counters["log_at_rest_mib"] = rest_mib;
}

void BM_ScaleMarkEverythingRead(benchmark::State& state) {
  mark_everything(state, [](const store::Pool& pool) {
    return static_cast<std::int64_t>(check(articles::mark_scope_read(pool, {}), "mark"));
  });
}
BENCHMARK(BM_ScaleMarkEverythingRead)->Unit(benchmark::kMillisecond)->Iterations(2);

// The peer: one UPDATE of every unread row, no scope and no pending states.
void BM_ScaleSingleUpdate(benchmark::State& state) {
  mark_everything(state, [](const store::Pool& pool) {
    return check(store::pool::execute(pool, "UPDATE articles SET read = 1 WHERE read = 0"),
                 "update");
  });
}
BENCHMARK(BM_ScaleSingleUpdate)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
