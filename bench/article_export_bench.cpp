// The article export over a generated database of 10,000 articles of full-text size (about
// 9 KB of HTML and 4 KB of plain text each; TL_BENCH_ARTICLES, set by the CTest smoke run,
// lowers the count). Besides the time, each case reports the process's peak resident memory
// during the export and the archive's size. The peer is the same export with every article
// read at once before writing, as a plain "load the rows, then write" would do.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/check.h"
#include "core/export/export.h"
#include "core/store/store.h"
#include "core/util/atomic_file.h"
#include "core/zip/zip.h"

namespace {

namespace fs = std::filesystem;

// Part of the database's file name, so a file from an earlier run is used again as long as this
// stays the same. Change it with any change to what generate() writes, or the benchmarks go on
// measuring the old rows.
constexpr const char* kGeneratorVersion = "v1";
constexpr std::int64_t kFeeds = 50;

std::int64_t article_count() {
  const char* text = std::getenv("TL_BENCH_ARTICLES");
  const std::int64_t n = text == nullptr ? 0 : std::strtoll(text, nullptr, 10);
  // Only lowers the count: unset, unparsable, zero, negative and too large values all give 10,000,
  // while 200 gives 200.
  return n > 0 && n < 10'000 ? n : 10'000;
}

using bench_support::check;

// Word salad, so Deflate sees text about as compressible as prose.
std::string words(std::mt19937& random, std::size_t size) {
  // Built on the first call and then shared: 21 stems with 7 endings each give 147 words.
  static const std::vector<std::string> kVocabulary = [] {
    std::vector<std::string> v;
    const char* base[] = {"system", "reader", "feed",   "storage", "latency", "network",
                          "quorum", "index",  "update", "browser", "cache",   "garden",
                          "river",  "market", "policy", "science", "energy",  "vote",
                          "city",   "model",  "library"};
    for (const char* b : base)
      for (const char* suffix : {"", "s", "ing", "ed", "ly", "ness", "al"})
        v.push_back(std::string(b) + suffix);
    return v;
  }();
  std::string out;
  while (out.size() < size) {
    out += kVocabulary[random() % kVocabulary.size()];
    out += random() % 12 == 0 ? ". " : " ";
  }
  // The last word may run past the end, so the cut makes the result exactly `size` bytes.
  out.resize(size);
  return out;
}

// Fills a new database at `path` in one transaction, which spares a commit for each article.
void generate(const fs::path& path, std::int64_t count) {
  store::Pool pool = check(store::open(path), "open");
  {
    auto tx = check(pool.begin(store::db::TxMode::Immediate), "begin");
    // The feeds get the explicit ids 1 to kFeeds, so the article loop can compute a feed_id
    // without looking it up.
    check(store::db::execute(*tx,
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                             " WHERE i < ?) INSERT INTO feeds (id, url, title, created_at)"
                             " SELECT i, 'https://site' || i || '.example/feed.xml',"
                             " 'Site: number ' || i, 1 FROM n",
                             kFeeds),
          "feeds");
    // The fixed seed gives a regenerated database the same text, which keeps runs of one build
    // comparable.
    std::mt19937 random(42);
    for (std::int64_t i = 0; i < count; ++i) {
      std::string html = "<article><h1>Heading</h1>";
      for (int p = 0; p < 8; ++p)
        html += "<p>" + words(random, 1000) + " <a href=\"/p/" + std::to_string(p) +
                "\">link</a> <img src=\"https://cdn.example/" + std::to_string(i) + "/" +
                std::to_string(p) + ".jpg\" alt=\"figure\"></p>";
      html += "</article>";
      // Articles go round the feeds: i = 0 lands in feed 1, i = 49 in feed 50 and i = 50 in feed 1
      // again. Each is ten minutes older than the one before, and every tenth is starred.
      check(store::db::execute(
                *tx,
                "INSERT INTO articles (feed_id, guid, link, title, author, published_at,"
                " content_html, content_text, starred, created_at) VALUES (?, ?, ?, ?, ?, ?, ?,"
                " ?, ?, 1)",
                1 + i % kFeeds, "guid-" + std::to_string(i),
                "https://site.example/p/" + std::to_string(i),
                "Article " + std::to_string(i) + ": " + words(random, 50), "Author",
                1'700'000'000 - i * 600, html, words(random, 4000), i % 10 == 0),
            "article");
    }
    check(tx.commit(), "commit");
  }
  // The caller renames the main file alone, so the pool has to be closed first; rows still in a
  // -wal file would stay behind under the old name.
  pool.close();
}

// One pool for all cases, opened on the first call. The database stays in the temporary directory,
// so later runs with the same count skip the generation.
const store::Pool& bench_pool() {
  static const std::optional<store::Pool> pool = [] {
    const std::int64_t count = article_count();
    const fs::path path =
        fs::temp_directory_path() / ("tessaloom_bench_export_" + std::string(kGeneratorVersion) +
                                     "_" + std::to_string(count) + ".db");
    if (!fs::exists(path)) {
      // Generated under another name and renamed once complete, so an interrupted run never leaves
      // a half-filled database under the final name. Its leftovers, sidecar files included, are
      // removed before the next try.
      const fs::path partial = path.string() + ".partial";
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(partial.string() + suffix);
      generate(partial, count);
      fs::rename(partial, path);
    }
    return std::optional<store::Pool>(check(store::open(path), "open"));
  }();
  return *pool;
}

// Resident memory from /proc/self/status, in MB: "VmHWM" (peak) or "VmRSS".
double status_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // Callers pass the key with its colon. The number after it is in kB and strtod skips the
  // padding, so "VmHWM:  204800 kB" gives 200.
  while (std::getline(in, line))
    if (line.starts_with(key))
      return std::strtod(line.c_str() + std::strlen(key) + 1, nullptr) / 1024;
  // Reached where /proc or the key is missing; the counter then shows 0.
  return 0;
}
// Lowers the peak to the current resident size, so the next peak is the export's.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// LENGTH counts characters, which equal bytes here because the generated text is ASCII.
double content_mb(const store::Pool& pool) {
  return static_cast<double>(check(
             store::pool::query_value<std::int64_t>(
                 pool, "SELECT SUM(LENGTH(content_html) + LENGTH(content_text)) FROM articles"),
             "size")) /
         1e6;
}

void report(benchmark::State& state, const store::Pool& pool, const fs::path& target,
            double rss_before, std::uint64_t files) {
  // Read before the other counters, so that the query in content_mb cannot raise the peak being
  // reported.
  state.counters["peak_rss_MB"] = status_mb("VmHWM:");
  state.counters["rss_before_MB"] = rss_before;
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(target)) / 1e6;
  state.counters["content_MB"] = content_mb(pool);
  state.counters["files"] = static_cast<double>(files);
  fs::remove(target);
}

// Markdown needs no sanitising: the export's own cost.
void BM_ExportMarkdownStreamed(benchmark::State& state) {
  const store::Pool& pool = bench_pool();
  const fs::path target = fs::temp_directory_path() / "tessaloom_bench_export_md.zip";
  const exporter::ExportFormat format{exporter::ExportFormat::Kind::Markdown};
  // Has to follow bench_pool(), whose first call may generate the whole database; that memory
  // would otherwise count as the export's.
  reset_peak();
  const double before = status_mb("VmRSS:");
  std::uint64_t files = 0;
  for (auto _ : state)
    files = check(exporter::write_archive(pool, {}, format, target, 0), "export");
  report(state, pool, target, before, files);
}
BENCHMARK(BM_ExportMarkdownStreamed)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ExportHtmlStreamed(benchmark::State& state) {
  const store::Pool& pool = bench_pool();
  const fs::path target = fs::temp_directory_path() / "tessaloom_bench_export.zip";
  const exporter::ExportFormat format{exporter::ExportFormat::Kind::Html};
  reset_peak();
  const double before = status_mb("VmRSS:");
  std::uint64_t files = 0;
  for (auto _ : state)
    files = check(exporter::write_archive(pool, {}, format, target, 0), "export");
  report(state, pool, target, before, files);
}
BENCHMARK(BM_ExportHtmlStreamed)->Iterations(1)->Unit(benchmark::kMillisecond);

// Differs from BM_ExportHtmlStreamed in holding every row at once, about 127 MB of content for
// 10,000 articles.
void BM_ExportHtmlAllRowsFirst(benchmark::State& state) {
  const store::Pool& pool = bench_pool();
  const fs::path target = fs::temp_directory_path() / "tessaloom_bench_export_peer.zip";
  const exporter::ExportFormat format{exporter::ExportFormat::Kind::Html};
  reset_peak();
  const double before = status_mb("VmRSS:");
  std::uint64_t files = 0;
  for (auto _ : state) {
    const std::vector<store::Article> rows = check(
        store::pool::query_all(pool,
                               "SELECT a.*, f.title AS feed_title FROM articles a JOIN feeds f ON"
                               " f.id = a.feed_id ORDER BY f.title, a.published_at DESC NULLS"
                               " LAST, a.id DESC",
                               store::articles::decode_article),
        "rows");
    auto file = check(util::atomic_file::Writer::create(target), "create");
    // The callback holds `file` by reference, so `file` must outlive the archive.
    zip::Writer archive([&](std::span<const std::uint8_t> b) { return file.append(b); }, 0);
    for (const store::Article& a : rows)
      check(
          archive.add(exporter::article_file_name(a, format), exporter::render_document(a, format)),
          "add");
    // Finishing writes the zip's central directory through the callback, so it must come before
    // the commit.
    check(archive.finish(), "finish");
    check(file.commit(), "commit");
    files = rows.size();
  }
  // The rows are freed by now, but VmHWM keeps the highest value reached, so their memory still
  // shows.
  report(state, pool, target, before, files);
}
BENCHMARK(BM_ExportHtmlAllRowsFirst)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
