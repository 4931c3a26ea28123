// The article store over a generated database: 200 feeds and (by default) 200,000 articles
// with text of everyday size, a third of them in Chinese. TL_BENCH_ARTICLES sets another article
// count (the CTest smoke run uses a small one). The file is generated on first use and kept in /tmp
// under a name holding the generator version and the count, or under TL_BENCH_DB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/store_support.h"
#include "core/store/articles.h"
#include "core/store/search.h"
#include "core/store/search_index.h"
#include "core/store/store.h"

namespace {

namespace fs = std::filesystem;
namespace articles = store::articles;

constexpr const char* kGeneratorVersion = "v3";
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

using bench_support::check;

// Words for generated text, drawn by rank (word n about 1/n as often as the first): function
// words first, then a long tail of made-up words among which the real words of the queries sit
// at ranks where such words sit in news text (the most common of them in about a tenth of the
// articles). Chinese articles draw from Chinese words built the same way. A fixed generator
// keeps every run's file alike.
class TextMaker {
 public:
  TextMaker() {
    english_ = {"the",  "of", "and",  "to",  "a",   "in", "is",   "that",  "for", "it",
                "with", "as", "was",  "on",  "be",  "by", "at",   "this",  "are", "from",
                "or",   "an", "have", "not", "but", "we", "they", "which", "you", "has"};
    const char* syllables[] = {"ka", "lo", "mi",  "ren", "tu",  "sa",  "vel", "or",  "an", "pri",
                               "do", "ne", "qui", "ta",  "ber", "gon", "li",  "mar", "os", "te"};
    for (int i = 0; english_.size() < 6000; ++i) {
      std::string w;
      for (int n = i, parts = 2 + i % 3; parts > 0; --parts, n /= 20) w += syllables[n % 20];
      english_.push_back(w);
    }
    plant(english_, 150, 97,
          {"system",  "data",   "storage", "engine",   "distributed", "network",  "reader",
           "release", "update", "feature", "design",   "performance", "security", "project",
           "version", "model",  "server",  "query",    "index",       "search",   "cloud",
           "memory",  "kernel", "browser", "language", "compiler",    "database", "typography"});

    chinese_ = {"的",   "了",   "在",   "是",   "和",   "我们", "他们", "今天", "已经", "可以",
                "这个", "一个", "没有", "就是", "还是", "因为", "所以", "但是", "如果", "自己"};
    const std::string hanzi =
        "中国人民大会家学生工作时间经济发展社会主义问题部分国家地方政府企业市场技术研究历史文化"
        "教育关系世界重要情况知识方法条件环境基础活动组织力量能力方面意义结果过程质量标准原则规"
        "定制度计划影响作用特点变化水平地区城市农村产业工业农业设备资源信息生产生活";
    std::vector<std::string> chars;
    for (std::size_t at = 0; at < hanzi.size(); at += 3) chars.push_back(hanzi.substr(at, 3));
    for (std::size_t i = 0; chinese_.size() < 4000; ++i) {
      chinese_.push_back(chars[i % chars.size()] +
                         chars[(i / chars.size() + 7 * i) % chars.size()] +
                         (i % 3 == 0 ? chars[(i / 3) % chars.size()] : std::string()));
    }
    plant(chinese_, 30, 61,
          {"新闻",     "人工智能", "数据库",   "开源",   "模型",     "芯片",     "手机",
           "政策",     "科技",     "公司",     "发布",   "医疗",     "气候",     "能源",
           "电动车",   "机器人",   "算法",     "隐私",   "互联网",   "软件",     "游戏",
           "电影",     "足球",     "地铁",     "股票",   "银行",     "创业",     "服务器",
           "云计算",   "操作系统", "编程语言", "浏览器", "搜索引擎", "社交媒体", "深度学习",
           "神经网络", "量子计算", "自动驾驶"});

    for (const auto* words : {&english_, &chinese_}) {
      std::vector<double>& cumulative = words == &english_ ? english_rank_ : chinese_rank_;
      double total = 0;
      for (std::size_t r = 0; r < words->size(); ++r) cumulative.push_back(total += 1.0 / (r + 1));
    }
  }

  // About `bytes` bytes of text; Chinese text carries a Latin acronym now and then.
  std::string text(std::size_t bytes, bool chinese) {
    std::string out;
    while (out.size() < bytes) {
      if (chinese) {
        out += next() % 16 == 0 ? (next() % 2 ? "AI" : "GPU") : pick(chinese_, chinese_rank_);
        if (next() % 9 == 0) out += next() % 3 ? "，" : "。";
      } else {
        if (!out.empty()) out += ' ';
        out += pick(english_, english_rank_);
      }
    }
    return out;
  }

 private:
  // Puts `words` at ranks first, first + step, ... of the vocabulary.
  static void plant(std::vector<std::string>& vocabulary, std::size_t first, std::size_t step,
                    std::initializer_list<const char*> words) {
    std::size_t rank = first;
    for (const char* w : words) {
      vocabulary[rank] = w;
      rank += step;
    }
  }

  std::uint64_t next() { return rng_(); }
  const std::string& pick(const std::vector<std::string>& words,
                          const std::vector<double>& cumulative) {
    const double at = static_cast<double>(next() >> 11) / 9007199254740992.0 * cumulative.back();
    const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), at);
    return words[std::min<std::size_t>(it - cumulative.begin(), words.size() - 1)];
  }

  std::mt19937_64 rng_{20240607};
  std::vector<std::string> english_, chinese_;
  std::vector<double> english_rank_, chinese_rank_;
};

// Words planted in a few articles each, for the rare queries.
constexpr const char* kRarePlants[] = {"zebrafish", "琵琶", "敦煌壁画"};
constexpr std::int64_t kRareEvery = 20'000;

// Feeds 1..200, ten to a folder; about 70% of the articles read, 5% starred, 1% pinned,
// half with a list image, every third article in Chinese. Text sizes: title ~60, summary ~240,
// plain text ~1,200 and HTML ~2,500 bytes.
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
    store::db::Statement insert =
        check(tx->prepare(
                  "INSERT INTO articles (feed_id, guid, link, title, author, published_at,"
                  " content_html, content_text, summary, read, starred, pinned, created_at,"
                  " image_url, last_read_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
              "prepare");
    TextMaker maker;
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t feed = 1 + i % kFeeds;
      const bool chinese = i % 3 == 0;
      const std::string n = std::to_string(i);
      std::string text = maker.text(1200, chinese);
      if (i % kRareEvery == 7) {
        for (const char* plant : kRarePlants) text += std::string(chinese ? "" : " ") + plant;
      }
      const std::string html = "<article><h1>" + n + "</h1><p>" + text + "</p><p>" +
                               maker.text(1250, chinese) + "</p></article>";
      const bool read = (i % 10) < 7;
      insert.reset();
      check(insert.bind_all(
                feed, "guid-" + n, "https://site" + std::to_string(feed) + ".example/p/" + n,
                "Article " + n + ": " + maker.text(48, chinese), "Author " + std::to_string(i % 37),
                1700000000 - i * 60, html, text, maker.text(240, chinese), read, i % 20 == 0,
                i % 100 == 0, 1700000000,
                i % 2 == 0 ? std::optional<std::string>("https://cdn.example/" + n + ".jpg")
                           : std::nullopt,
                read ? std::optional<std::int64_t>(1700000000 - i) : std::nullopt),
            "bind");
      check(insert.run(), "insert");
    }
    check(tx.commit(), "commit");
  }  // the connection goes back before the pool closes
  pool.close();
}

fs::path bench_db_path() {
  const std::int64_t count = article_count();
  // TL_BENCH_DB names a private copy: opening a file adds the list indexes to it, which would
  // change the figures of runs of older builds sharing the cached one.
  const char* own = std::getenv("TL_BENCH_DB");
  return own != nullptr && *own != '\0'
             ? fs::path(own)
             : fs::temp_directory_path() /
                   ("tessaloom_bench_articles_" + std::string(kGeneratorVersion) + "_" +
                    std::to_string(count) + ".db");
}

const store::Pool& bench_pool() {
  static const std::optional<store::Pool> pool = [] {
    const std::int64_t count = article_count();
    const fs::path path = bench_db_path();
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

// Marks one folder read, a twentieth of the articles (10,000 at the default size), after
// `before` ran in the untimed part of each iteration.
template <class Before>
void mark_folder_read(benchmark::State& state, Before&& before) {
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
    // The reset's log is copied back here, not by the pool's thread during the timed mark.
    check(store::pool::execute(pool, "PRAGMA wal_checkpoint(PASSIVE)"), "checkpoint");
    before();
    state.ResumeTiming();
    marked = check(articles::mark_scope_read(pool, scope), "mark");
  }
  state.counters["articles"] = static_cast<double>(marked);
}

void BM_MarkFolderRead(benchmark::State& state) {
  mark_folder_read(state, [] {});
}
BENCHMARK(BM_MarkFolderRead)->Unit(benchmark::kMillisecond);

// The same mark right after another connection committed, as after a refresh: SQLite then drops
// the pooled connection's page cache and the mark reads its pages again (from the system's cache).
void BM_MarkFolderReadAfterAnotherWriter(benchmark::State& state) {
  bench_pool();
  auto other = check(store::db::Connection::open(bench_db_path().string()), "open");
  mark_folder_read(state, [&] {
    check(store::db::execute(other, "UPDATE feeds SET title = title WHERE id = 1"), "other write");
  });
}
BENCHMARK(BM_MarkFolderReadAfterAnotherWriter)->Unit(benchmark::kMillisecond);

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
articles::ArticleScope oldest_first(articles::ArticleScope s) {
  s.sort_asc = true;
  return s;
}
articles::ArticleScope local_since_scope(std::int64_t since) {
  articles::ArticleScope s;
  s.local_only = true;
  s.since = since;
  return s;
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Per-call latency: each iteration is timed on its own, and the run reports the median and the
// 99th percentile of those times beside the mean; the same of the calling thread's processor
// time (the statements run on it), which other load on the machine does not inflate.
template <class Call>
void timed_calls(benchmark::State& state, Call&& once) {
  std::vector<double> ms, cpu_ms;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const double cpu_started = thread_cpu_ms();
    once();
    cpu_ms.push_back(thread_cpu_ms() - cpu_started);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
  }
  if (ms.empty()) return;
  for (auto* times : {&ms, &cpu_ms}) std::sort(times->begin(), times->end());
  const std::size_t p99 = std::min(ms.size() - 1, ms.size() * 99 / 100);
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[p99];
  state.counters["cpu_p50_ms"] = cpu_ms[ms.size() / 2];
  state.counters["cpu_p99_ms"] = cpu_ms[p99];
}

// The interface's pages of 100 rows: page 1 and page 100 (offset 9,900) of each kind of scope;
// a feed holds 1,000 articles, so its deep page is its last, page 10.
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
BENCHMARK_CAPTURE(BM_ListPage, feed_p10_last, feed_scope(17), 10);
BENCHMARK_CAPTURE(BM_ListPage, folder_p1, folder_scope(3), 1);
BENCHMARK_CAPTURE(BM_ListPage, folder_p100, folder_scope(3), 100);
BENCHMARK_CAPTURE(BM_ListPage, unread_p1, flag_scope(&articles::ArticleScope::unread), 1);
BENCHMARK_CAPTURE(BM_ListPage, unread_p100, flag_scope(&articles::ArticleScope::unread), 100);
BENCHMARK_CAPTURE(BM_ListPage, starred_p1, flag_scope(&articles::ArticleScope::starred), 1);
BENCHMARK_CAPTURE(BM_ListPage, starred_p100, flag_scope(&articles::ArticleScope::starred), 100);
BENCHMARK_CAPTURE(BM_ListPage, recent_p1, flag_scope(&articles::ArticleScope::recent), 1);
BENCHMARK_CAPTURE(BM_ListPage, all_oldest_first_p1, flag_scope(&articles::ArticleScope::sort_asc),
                  1);
BENCHMARK_CAPTURE(BM_ListPage, all_oldest_first_p100, flag_scope(&articles::ArticleScope::sort_asc),
                  100);
BENCHMARK_CAPTURE(BM_ListPage, folder_oldest_first_p100, oldest_first(folder_scope(3)), 100);

void BM_CountScopeUnread(benchmark::State& state, articles::ArticleScope scope) {
  const store::Pool& pool = bench_pool();
  std::uint64_t n = 0;
  timed_calls(state, [&] { n = check(articles::count_scope_unread(pool, scope), "count"); });
  state.counters["unread"] = static_cast<double>(n);
}
BENCHMARK_CAPTURE(BM_CountScopeUnread, all, articles::ArticleScope{});
// What the interface asks for: the unread articles of the last day (here: of the newest
// fifth of the generated times), local feeds only.
BENCHMARK_CAPTURE(BM_CountScopeUnread, local_since, local_since_scope(1700000000 - 2'400'000));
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

// The search box's queries: rare and common words, several words, Chinese words of two, three
// and four characters, and short words beside long ones.
struct SearchQuery {
  const char* name;
  const char* text;
};
constexpr SearchQuery kSearchMix[] = {
    {"rare", "zebrafish"},
    {"common", "system"},
    {"three_words", "distributed storage engine"},
    {"zh2_common", "新闻"},
    {"zh2_rare", "琵琶"},
    {"zh3", "数据库"},
    {"zh4", "人工智能"},
    {"zh4_rare", "敦煌壁画"},
    {"short_and_long", "AI 人工智能"},
    {"short_words", "AI 新闻"},
    {"short_words_rare", "AI 琵琶"},
};

bool takes_fulltext(const char* query) {
  const auto plan = articles::detail::plan_search(query);
  return plan && plan->fulltext;
}

// The program's indexer beside the benchmark's store, nudged after each search as the search
// command does: the first search over a store the index has not caught up with answers from
// what it can look through in its time budget, and the index takes the rest in behind it.
store::search_index::Indexer& bench_indexer() {
  static store::search_index::Indexer indexer(bench_pool());
  return indexer;
}

void BM_SearchArticles(benchmark::State& state, const char* query) {
  const store::Pool& pool = bench_pool();
  std::size_t rows = 0;
  double first_ms = -1;
  timed_calls(state, [&] {
    const auto started = std::chrono::steady_clock::now();
    auto got = check(articles::search_articles(pool, query, {}, 100), "search");
    if (first_ms < 0)
      first_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count();
    bench_indexer().nudge();
    rows = got.size();
    benchmark::DoNotOptimize(got);
  });
  state.counters["rows"] = static_cast<double>(rows);
  // The first call of the process: over the whole backlog when the store was just generated.
  state.counters["first_ms"] = first_ms;
  state.SetLabel(takes_fulltext(query) ? "fulltext" : "substring");
}

// The peer of each query: one plain substring scan of every title and text, no index.
void BM_SearchLikeScan(benchmark::State& state, const char* query) {
  const store::Pool& pool = bench_pool();
  std::int64_t n = 0;
  timed_calls(state, [&] { n = bench_support::like_scan_count(pool, query); });
  state.counters["matches"] = static_cast<double>(n);
}

// The whole mix, one query per iteration in turn, for each path: the figures of a search box
// used with every kind of query.
void BM_SearchMix(benchmark::State& state, bool fulltext) {
  const store::Pool& pool = bench_pool();
  std::vector<const char*> queries;
  for (const SearchQuery& q : kSearchMix) {
    if (takes_fulltext(q.text) == fulltext) queries.push_back(q.text);
  }
  std::size_t next = 0;
  timed_calls(state, [&] {
    auto got =
        check(articles::search_articles(pool, queries[next++ % queries.size()], {}, 100), "search");
    benchmark::DoNotOptimize(got);
  });
}
// Whole rounds of the mix: 10 of the 7 full-text queries, 3 of the 4 substring ones.
BENCHMARK_CAPTURE(BM_SearchMix, fulltext, true)->Iterations(70);
BENCHMARK_CAPTURE(BM_SearchMix, substring, false)->Iterations(12);

void BM_SearchLikeMix(benchmark::State& state) {
  const store::Pool& pool = bench_pool();
  std::size_t next = 0;
  timed_calls(state, [&] {
    const std::string pattern =
        "%" + articles::escape_like(kSearchMix[next++ % std::size(kSearchMix)].text) + "%";
    auto n = check(store::pool::query_value<std::int64_t>(
                       pool,
                       "SELECT COUNT(*) FROM articles WHERE title LIKE ?1 ESCAPE '\\'"
                       " OR content_text LIKE ?1 ESCAPE '\\'",
                       pattern),
                   "scan");
    benchmark::DoNotOptimize(n);
  });
}
BENCHMARK(BM_SearchLikeMix)->Iterations(std::size(kSearchMix));

void BM_SearchTitles(benchmark::State& state, const char* query) {
  const store::Pool& pool = bench_pool();
  std::size_t rows = 0;
  timed_calls(state, [&] {
    auto got = check(articles::search_titles(pool, query, {}, 100), "search");
    rows = got.size();
    benchmark::DoNotOptimize(got);
  });
  state.counters["rows"] = static_cast<double>(rows);
}

// The peer of the title search: a plain substring scan of every title.
void BM_TitleLikeScan(benchmark::State& state, const char* query) {
  const store::Pool& pool = bench_pool();
  const std::string pattern = "%" + articles::escape_like(query) + "%";
  std::int64_t n = 0;
  timed_calls(state, [&] {
    n = check(store::pool::query_value<std::int64_t>(
                  pool, "SELECT COUNT(*) FROM articles WHERE title LIKE ?1 ESCAPE '\\'", pattern),
              "scan");
  });
  state.counters["matches"] = static_cast<double>(n);
}

const bool kSearchRegistered = [] {
  for (const SearchQuery& q : kSearchMix) {
    benchmark::RegisterBenchmark((std::string("BM_SearchArticles/") + q.name).c_str(),
                                 BM_SearchArticles, q.text);
    benchmark::RegisterBenchmark((std::string("BM_SearchLikeScan/") + q.name).c_str(),
                                 BM_SearchLikeScan, q.text);
  }
  for (const SearchQuery& q : {SearchQuery{"common", "system"}, SearchQuery{"rare", "zebrafish"},
                               SearchQuery{"zh2", "新闻"}, SearchQuery{"absent", "nowhere"}}) {
    benchmark::RegisterBenchmark((std::string("BM_SearchTitles/") + q.name).c_str(),
                                 BM_SearchTitles, q.text);
    benchmark::RegisterBenchmark((std::string("BM_TitleLikeScan/") + q.name).c_str(),
                                 BM_TitleLikeScan, q.text);
  }
  return true;
}();

}  // namespace
