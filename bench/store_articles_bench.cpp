// The article store over a generated database: 200 feeds and (by default) 200,000 articles
// with text of everyday size. TL_BENCH_ARTICLES sets another article count (the CTest
// smoke run uses a small one). The file is generated on first use and kept in /tmp under
// a name holding the generator version and the count, or under TL_BENCH_DB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/store/articles.h"
#include "core/store/store.h"

namespace {

namespace fs = std::filesystem;
namespace articles = store::articles;

constexpr const char* kGeneratorVersion = "v1";
constexpr std::int64_t kFeeds = 200;
constexpr std::int64_t kFeedsPerFolder = 10;  // so a folder holds 1/20 of the articles

std::int64_t article_count() {
  const char* text = std::getenv("TL_BENCH_ARTICLES");
  if (text == nullptr) return 200'000;
  const std::int64_t n = std::strtoll(text, nullptr, 10);
  return n > 0 ? n : 200'000;
}

std::string prose(std::size_t size) {
  static const std::string kWords =
      "the quick survey of distributed systems shows that consensus remains hard while "
      "storage engines keep improving and readers want fast feeds with clean typography ";
  std::string out;
  while (out.size() < size) out += kWords;
  out.resize(size);
  return out;
}

void check(const Result<void>& r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
    std::abort();
  }
}
template <class T>
T check(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
    std::abort();
  }
  return std::move(r).value();
}

// Feeds 1..200, ten to a folder; about 70% of the articles read, 5% starred, 1% pinned,
// half with a list image. Text sizes: title ~60, summary ~240, plain text ~1,200 and
// HTML ~2,500 bytes.
void generate(const fs::path& path, std::int64_t count) {
  store::Pool pool = check(store::open(path), "open");
  {
    auto tx = check(pool.begin(store::db::TxMode::Immediate), "begin");
    check(store::db::execute(*tx,
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                             " WHERE i < ?) INSERT INTO folders (id, name, created_at)"
                             " SELECT i, 'Folder ' || i, 1 FROM n",
                             kFeeds / kFeedsPerFolder),
          "folders");
    check(
        store::db::execute(*tx,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                           " WHERE i < ?) INSERT INTO feeds (id, url, title, site_url, created_at,"
                           " folder_id) SELECT i, 'https://site' || i || '.example/feed.xml',"
                           " 'Site number ' || i, 'https://site' || i || '.example/', 1,"
                           " (i - 1) / ? + 1 FROM n",
                           kFeeds, kFeedsPerFolder),
        "feeds");
    const std::string text = prose(4000);
    check(store::db::execute(
              *tx,
              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1)"
              " INSERT INTO articles (feed_id, guid, link, title, author, published_at,"
              " content_html, content_text, summary, read, starred, pinned, created_at, image_url,"
              " last_read_at)"
              " SELECT 1 + i % ?2, 'guid-' || i, 'https://site' || (1 + i % ?2) || '.example/p/' "
              "|| i,"
              " 'Article ' || i || ': ' || substr(?3, 1 + i % 97, 50), 'Author ' || (i % 37),"
              " 1700000000 - i * 60,"
              " '<article><h1>' || i || '</h1><p>' || substr(?3, 1 + i % 89, 1200) || '</p><p>'"
              " || substr(?3, 1 + i % 83, 1250) || '</p></article>',"
              " substr(?3, 1 + i % 89, 1200), substr(?3, 1 + i % 61, 240),"
              " (i % 10) < 7, (i % 20) = 0, (i % 100) = 0, 1700000000,"
              " CASE WHEN i % 2 = 0 THEN 'https://cdn.example/' || i || '.jpg' END,"
              " CASE WHEN (i % 10) < 7 THEN 1700000000 - i END FROM n",
              count, kFeeds, text),
          "articles");
    check(tx.commit(), "commit");
  }  // the connection goes back before the pool closes
  pool.close();
}

const store::Pool& bench_pool() {
  static const std::optional<store::Pool> pool = [] {
    const std::int64_t count = article_count();
    // TL_BENCH_DB names a private copy: opening a file adds the list indexes to it, which would
    // change the figures of runs of older builds sharing the cached one.
    const char* own = std::getenv("TL_BENCH_DB");
    const fs::path path =
        own != nullptr && *own != '\0'
            ? fs::path(own)
            : fs::temp_directory_path() / ("tessaloom_bench_articles_" +
                                           std::string(kGeneratorVersion) + "_" +
                                           std::to_string(count) + ".db");
    if (!fs::exists(path)) {
      const auto started = std::chrono::steady_clock::now();
      const fs::path partial = path.string() + ".partial";
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(partial.string() + suffix);
      generate(partial, count);
      fs::rename(partial, path);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      std::fprintf(stderr, "generated %lld articles in %lld ms: %s\n",
                   static_cast<long long>(count), static_cast<long long>(ms.count()), path.c_str());
    }
    return std::optional<store::Pool>(check(store::open(path), "open"));
  }();
  return *pool;
}

void BM_ListPageAll(benchmark::State& state) {
  const store::Pool& pool = bench_pool();
  for (auto _ : state) {
    auto page = check(articles::list_articles(pool, {}, 50, 0), "list");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListPageAll)->Unit(benchmark::kMillisecond);

void BM_ListPageOneFeed(benchmark::State& state) {
  const store::Pool& pool = bench_pool();
  articles::ArticleScope scope;
  scope.feed_id = 17;
  for (auto _ : state) {
    auto page = check(articles::list_articles(pool, scope, 50, 0), "list");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListPageOneFeed)->Unit(benchmark::kMicrosecond);

// One folder: a twentieth of the articles, 10,000 at the default size, all unread.
void BM_MarkFolderRead(benchmark::State& state) {
  const store::Pool& pool = bench_pool();
  articles::ArticleScope scope;
  scope.folder_id = 3;
  std::uint64_t marked = 0;
  for (auto _ : state) {
    state.PauseTiming();
    check(store::pool::execute(pool,
                               "UPDATE articles SET read = 0 WHERE feed_id IN"
                               " (SELECT id FROM feeds WHERE folder_id = ?)",
                               *scope.folder_id),
          "reset");
    state.ResumeTiming();
    marked = check(articles::mark_scope_read(pool, scope), "mark");
  }
  state.counters["articles"] = static_cast<double>(marked);
}
BENCHMARK(BM_MarkFolderRead)->Unit(benchmark::kMillisecond);

// A refresh that brings 100 new entries into one feed.
void BM_UpsertBatchOf100(benchmark::State& state) {
  const store::Pool& pool = bench_pool();
  const std::string html = "<p>" + prose(2500) + "</p>";
  const std::string text = prose(1200);
  const std::string summary = prose(240);
  static std::int64_t serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<articles::NewArticle> batch(100);
    for (auto& e : batch) {
      const std::string n = std::to_string(++serial);
      e.guid = "bench-new-" + n;
      e.link = "https://site5.example/new/" + n;
      e.title = "New article " + n;
      e.author = "Author";
      e.published_at = 1800000000;
      e.content_html = html;
      e.content_text = text;
      e.summary = summary;
      e.image_url = "https://cdn.example/new/" + n + ".jpg";
    }
    state.ResumeTiming();
    auto ids = check(articles::upsert_fetched(pool, 5, batch), "upsert");
    if (ids.size() != batch.size()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * 100);
  // Keep the cached file as generated.
  check(store::pool::execute(pool, "DELETE FROM articles WHERE guid LIKE 'bench-new-%'"),
        "clean up");
}
BENCHMARK(BM_UpsertBatchOf100)->Unit(benchmark::kMillisecond);

// Scopes by the one field they set (designated initializers would warn about the rest).
articles::ArticleScope feed_scope(std::int64_t id) {
  articles::ArticleScope s;
  s.feed_id = id;
  return s;
}
articles::ArticleScope folder_scope(std::int64_t id) {
  articles::ArticleScope s;
  s.folder_id = id;
  return s;
}
articles::ArticleScope flag_scope(bool articles::ArticleScope::*flag) {
  articles::ArticleScope s;
  s.*flag = true;
  return s;
}
articles::ArticleScope local_since_scope(std::int64_t since) {
  articles::ArticleScope s;
  s.local_only = true;
  s.since = since;
  return s;
}

// Per-call latency: each iteration is timed on its own, and the run reports the median and the
// 99th percentile of those times beside the mean.
template <class Call>
void timed_calls(benchmark::State& state, Call&& once) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    once();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                          started)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// The interface's pages of 100 rows: page 1 and page 100 (offset 9,900) of each kind of scope.
void BM_ListPage(benchmark::State& state, articles::ArticleScope scope, std::int64_t page) {
  const store::Pool& pool = bench_pool();
  std::size_t rows = 0;
  timed_calls(state, [&] {
    auto got = check(articles::list_articles(pool, scope, 100, (page - 1) * 100), "list");
    rows = got.size();
    benchmark::DoNotOptimize(got);
  });
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK_CAPTURE(BM_ListPage, all_p1, articles::ArticleScope{}, 1);
BENCHMARK_CAPTURE(BM_ListPage, all_p100, articles::ArticleScope{}, 100);
BENCHMARK_CAPTURE(BM_ListPage, feed_p1, feed_scope(17), 1);
BENCHMARK_CAPTURE(BM_ListPage, feed_p100, feed_scope(17), 100);
BENCHMARK_CAPTURE(BM_ListPage, folder_p1, folder_scope(3), 1);
BENCHMARK_CAPTURE(BM_ListPage, folder_p100, folder_scope(3), 100);
BENCHMARK_CAPTURE(BM_ListPage, unread_p1, flag_scope(&articles::ArticleScope::unread), 1);
BENCHMARK_CAPTURE(BM_ListPage, unread_p100, flag_scope(&articles::ArticleScope::unread), 100);
BENCHMARK_CAPTURE(BM_ListPage, starred_p1, flag_scope(&articles::ArticleScope::starred), 1);
BENCHMARK_CAPTURE(BM_ListPage, starred_p100, flag_scope(&articles::ArticleScope::starred), 100);
BENCHMARK_CAPTURE(BM_ListPage, recent_p1, flag_scope(&articles::ArticleScope::recent), 1);
BENCHMARK_CAPTURE(BM_ListPage, all_oldest_first_p1, flag_scope(&articles::ArticleScope::sort_asc), 1);

void BM_CountScopeUnread(benchmark::State& state, articles::ArticleScope scope) {
  const store::Pool& pool = bench_pool();
  std::uint64_t n = 0;
  timed_calls(state, [&] { n = check(articles::count_scope_unread(pool, scope), "count"); });
  state.counters["unread"] = static_cast<double>(n);
}
BENCHMARK_CAPTURE(BM_CountScopeUnread, all, articles::ArticleScope{});
// What the interface asks for: the unread articles of the last day (here: of the newest
// fifth of the generated times), local feeds only.
BENCHMARK_CAPTURE(BM_CountScopeUnread, local_since,
                  local_since_scope(1700000000 - 2'400'000));
BENCHMARK_CAPTURE(BM_CountScopeUnread, folder, folder_scope(3));

// The peer: a plain substring scan of every article's title and text, the cost of any query the
// indexes cannot serve.
void BM_LikeFullScan(benchmark::State& state) {
  const store::Pool& pool = bench_pool();
  std::int64_t n = 0;
  timed_calls(state, [&] {
    n = check(store::pool::query_value<std::int64_t>(
                  pool,
                  "SELECT COUNT(*) FROM articles WHERE title LIKE '%typography%'"
                  " OR content_text LIKE '%zebra%'"),
              "scan");
  });
  state.counters["matches"] = static_cast<double>(n);
}
BENCHMARK(BM_LikeFullScan)->Unit(benchmark::kMillisecond);

}  // namespace
