#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "core/store/db.h"
#include "core/store/feeds.h"
#include "core/store/store.h"

namespace {

namespace fs = std::filesystem;
namespace db = store::db;

// Bump when the generated data or the schema changes, so a stale cache is not reused.
constexpr const char* kCacheFile = "/tmp/tessaloom-bench-store-feeds-v1.db";
constexpr int kFeeds = 200;
constexpr int kArticles = 200'000;

template <class T>
void check(const Result<T>& r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
    std::abort();
  }
}

// Words of Latin and Chinese filler; texts are cut from it at random offsets.
std::string make_corpus(std::mt19937_64& rng) {
  const char* words[] = {"lorem",  "ipsum",   "dolor",  "sit",  "amet", "feed",
                         "reader", "release", "update", "新闻", "科技", "发布",
                         "版本",   "性能",    "数据库", "the",  "of"};
  std::string corpus;
  while (corpus.size() < (1 << 20)) {
    corpus += words[rng() % std::size(words)];
    corpus += ' ';
  }
  return corpus;
}

std::string cut(const std::string& corpus, std::mt19937_64& rng, std::size_t length) {
  std::size_t start = rng() % (corpus.size() - length - 8);
  while ((static_cast<unsigned char>(corpus[start]) & 0xC0) == 0x80) ++start;  // scalar start
  std::size_t end = start + length;
  while (end < corpus.size() && (static_cast<unsigned char>(corpus[end]) & 0xC0) == 0x80) ++end;
  return corpus.substr(start, end - start);
}

// Writes 200 feeds and 200,000 articles in one transaction. The full-text triggers are
// set aside meanwhile (the sidebar query never reads the index) and put back after.
void generate(const fs::path& path) {
  {
    auto pool = store::open(path);
    check(pool, "open");
  }
  db::OpenOptions options;
  options.wal = false;
  auto conn_result = db::Connection::open(path.string(), options);
  check(conn_result, "connect");
  db::Connection& conn = *conn_result;
  // A throw-away file until it is renamed into place: no journal, no syncs.
  check(conn.exec_script("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF"), "pragmas");
  auto triggers = db::query_all(
      conn,
      "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'articles_fts_%'",
      [](const db::Row& row) -> Result<std::pair<std::string, std::string>> {
        return std::pair(TRY(row.get<std::string>("name")), TRY(row.get<std::string>("sql")));
      });
  check(triggers, "triggers");
  for (const auto& [name, sql] : *triggers)
    check(conn.exec_script("DROP TRIGGER " + name), "drop trigger");

  std::mt19937_64 rng(42);
  const std::string corpus = make_corpus(rng);
  {
    auto tx = db::Transaction::begin(conn, db::TxMode::Immediate);
    check(tx, "begin");
    for (int f = 1; f <= kFeeds; ++f) {
      check(db::execute(conn,
                        "INSERT INTO feeds (id, url, title, site_url, created_at, sort_order,"
                        " pinned) VALUES (?, ?, ?, ?, ?, ?, ?)",
                        f, "https://site" + std::to_string(f) + ".example/feed.xml",
                        cut(corpus, rng, 24), "https://site" + std::to_string(f) + ".example/",
                        1'600'000'000 + f, f % 17, f % 50 == 0),
            "feed");
    }
    auto insert = conn.prepare(
        "INSERT INTO articles (feed_id, guid, link, title, author, published_at, content_html,"
        " content_text, summary, read, starred, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?,"
        " ?, ?, ?)");
    check(insert, "prepare");
    for (int a = 0; a < kArticles; ++a) {
      // Skewed: low feed ids get far more articles, as busy news feeds do.
      const int feed = 1 + static_cast<int>((rng() % kFeeds) * (rng() % kFeeds) / kFeeds);
      const std::string guid =
          "https://site" + std::to_string(feed) + ".example/p/" + std::to_string(a);
      const std::int64_t published = 1'650'000'000 + a * 60;
      insert->reset();
      check(
          insert->bind_all(feed, guid, guid, cut(corpus, rng, 60), cut(corpus, rng, 12), published,
                           "<p>" + cut(corpus, rng, 900) + "</p>", cut(corpus, rng, 450),
                           cut(corpus, rng, 160), rng() % 10 < 7, rng() % 50 == 0, published),
          "bind");
      check(insert->run(), "article");
    }
    check(tx->commit(), "commit");
  }
  for (const auto& [name, sql] : *triggers) check(conn.exec_script(sql), "restore trigger");
  check(conn.exec_script("PRAGMA journal_mode = WAL"), "wal");
}

// The generated database, made on first use only (the smoke run of other benchmarks
// does not pay for it) and reused from /tmp by later runs.
const store::Pool& bench_pool() {
  static const store::Pool pool = [] {
    if (!fs::exists(kCacheFile)) {
      const auto started = std::chrono::steady_clock::now();
      const fs::path staging = std::string(kCacheFile) + ".tmp" + std::to_string(::getpid());
      generate(staging);
      fs::rename(staging, kCacheFile);
      for (const char* suffix : {"-wal", "-shm"}) fs::remove(staging.string() + suffix);
      std::fprintf(
          stderr, "generated %d feeds and %d articles in %.1f s\n", kFeeds, kArticles,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    auto pool = store::open(fs::path(kCacheFile));
    check(pool, "open cache");
    return *pool;
  }();
  return pool;
}

// The feed list with its counts, of a library of `feeds` feeds.
void time_feed_list(benchmark::State& state, const store::Pool& pool, std::size_t feeds) {
  for (auto _ : state) {
    auto list = store::feeds::list_with_counts(pool);
    if (!list.ok() || list->size() != feeds) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
}

void BM_FeedListWithCounts(benchmark::State& state) { time_feed_list(state, bench_pool(), kFeeds); }
BENCHMARK(BM_FeedListWithCounts)->Unit(benchmark::kMillisecond);

// Peer: the same counts in one grouped pass over the (feed_id, read) index, no feed rows.
void BM_GroupedCountsPeer(benchmark::State& state) {
  const store::Pool& pool = bench_pool();
  for (auto _ : state) {
    auto counts = store::pool::query_all(
        pool,
        "SELECT feed_id, SUM(read = 0) AS unread, COUNT(*) AS total FROM articles"
        " GROUP BY feed_id",
        db::column<std::int64_t>("total"));
    if (!counts.ok()) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_GroupedCountsPeer)->Unit(benchmark::kMillisecond);

// A subscription list as large as an OPML import may make it, without
// articles: the feed list's cost per feed, beside a plain SELECT of the same
// rows. TL_BENCH_MANY_FEEDS sets the count (10,000 by default).
int many_feeds_count() {
  const char* set = std::getenv("TL_BENCH_MANY_FEEDS");
  return set != nullptr ? std::atoi(set) : 10'000;
}

const store::Pool& many_feeds_pool() {
  // Removed at exit, after the pool below (made later, so destroyed first).
  struct ScratchDir {
    fs::path path =
        fs::temp_directory_path() / ("tessaloom-bench-many-feeds-" + std::to_string(::getpid()));
    ScratchDir() { fs::create_directories(path); }
    ~ScratchDir() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  };
  static const ScratchDir dir;
  static const store::Pool pool = [] {
    auto opened = store::open(dir.path / "many.db");
    check(opened, "open");
    auto conn = opened->acquire();
    check(conn, "connect");
    auto tx = db::Transaction::begin(**conn, db::TxMode::Immediate);
    check(tx, "begin");
    for (int f = 1; f <= many_feeds_count(); ++f) {
      const std::string url = "https://site" + std::to_string(f) + ".example/feed.xml";
      check(db::execute(**conn, "INSERT INTO feeds (url, created_at) VALUES (?, ?)", url,
                        1'600'000'000 + f),
            "feed");
    }
    check(tx->commit(), "commit");
    return *opened;
  }();
  return pool;
}

void BM_FeedListManyFeeds(benchmark::State& state) {
  time_feed_list(state, many_feeds_pool(), std::size_t(many_feeds_count()));
  state.counters["feeds"] = many_feeds_count();
}
BENCHMARK(BM_FeedListManyFeeds)->Unit(benchmark::kMillisecond);

// Peer: the same feed rows by a plain SELECT, decoded the same way, no counts.
void BM_PlainFeedSelectPeer(benchmark::State& state) {
  const store::Pool& pool = many_feeds_pool();
  for (auto _ : state) {
    auto rows = store::pool::query_all(pool, "SELECT * FROM feeds", store::feeds::decode_feed);
    if (!rows.ok() || rows->size() != std::size_t(many_feeds_count()))
      state.SkipWithError("select failed");
    benchmark::DoNotOptimize(rows);
  }
  state.counters["feeds"] = many_feeds_count();
}
BENCHMARK(BM_PlainFeedSelectPeer)->Unit(benchmark::kMillisecond);

}  // namespace
