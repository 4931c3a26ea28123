// The refresh benchmark: subscribes every feed address of a file (one a line) in a fresh data
// directory, runs one refresh pass cold and one again with nothing changed, and prints
//   cold_s=… indexed_s=… icons_s=… second_s=… articles=… peak_rss_mb=…
//   cold_write_calls_per_article=…
// indexed_s: from the start of the cold pass until the search index, which catches up on its own
// thread behind the refreshes as the program's does, holds every stored article (standard error
// gives how many waited at the pass's end and when the index had then merged its segments);
// icons_s: until the icon searches, handed off the pass to their own queue as the program's are,
// have ended. The second pass starts after both. While the cold pass runs, a probe stars a missing
// article again and again, as a command would, and reports on standard error how long its write
// waited at most (--no-probe leaves it out). Then the library at rest:
//   rest unread=… count_ms=… marked=… mark_s=… log_settled_s=… db_mb=… wal_mb=… dir_mb=…
// the unread count of everything, everything marked read, and the files once the log is back
// under its limit. With --split it then measures the cold pass's parts one at a time on the same
// feeds and a second fresh store, and prints
//   split network_s=… parse_s=… store_s=… us_per_article=… longest_tx_ms=…
//   write_calls_per_article=…
// network_s: the fetches, eight at a time; parse_s: parsing and conversion of every body on one
// thread; store_s: every feed's articles stored one call after another. Then
//   split8 store_s=… us_per_article=… write_calls_per_article=…
// gives the same stored by eight threads at once, as the pass's slots store them (batches that
// wait for the writer share its transaction). The write calls count
// the cold pass with the index's catch-up, and the stored feeds. With --find-icons the
// feeds start without icons, so each refresh searches its site's icon (the farm server's
// --site-origin names the sites).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/feed/fetch.h"
#include "core/feed/icon_queue.h"
#include "core/feed/parse.h"
#include "core/runtime/runtime.h"
#include "core/scheduler/scheduler.h"
#include "core/store/articles.h"
#include "core/store/feeds.h"
#include "core/store/search_index.h"
#include "core/store/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The icon lookup would cost extra requests per feed; the farm serves feeds only.
constexpr std::string_view kPlaceholderIcon = "data:image/png;base64,AA==";

template <class T>
T check(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "refresh_farm: %s: %s\n", what, r.error().text().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Write calls of this process so far ("syscw" of /proc/self/io): SQLite writes each log frame
// (header, then page) and each page it copies back with calls of its own.
double write_calls() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    double value = 0;
    io >> value;
    if (key == "syscw:") return value;
  }
  return 0;
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

std::vector<std::string> read_urls(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "refresh_farm: cannot read %s\n", path);
    std::exit(1);
  }
  std::vector<std::string> urls;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) urls.push_back(line);
  }
  return urls;
}

// A fresh data directory with its store, removed at the end.
class FreshStore {
 public:
  FreshStore() {
    std::string pattern = (fs::temp_directory_path() / "refresh_farm_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("refresh_farm: mkdtemp");
      std::exit(1);
    }
    dir_ = pattern;
    pool_.emplace(check(store::open(dir_ / "velthorn.db"), "open the store"));
  }
  ~FreshStore() {
    pool_->close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const store::Pool& pool() const { return *pool_; }
  const fs::path& dir() const { return dir_; }

  std::vector<std::int64_t> subscribe(const std::vector<std::string>& urls,
                                      bool with_icons = true) {
    std::vector<std::int64_t> ids;
    for (const std::string& url : urls) {
      const store::Feed feed = check(store::feeds::insert(*pool_, url, std::nullopt), "subscribe");
      if (with_icons) check(store::feeds::set_icon(*pool_, feed.id, kPlaceholderIcon), "set icon");
      ids.push_back(feed.id);
    }
    return ids;
  }

 private:
  fs::path dir_;
  std::optional<store::Pool> pool_;
};

struct PassResult {
  double seconds = 0;
  scheduler::RefreshSummary summary;
};

PassResult run_pass(runtime::Runtime& rt, const store::Pool& pool,
                    const feed::fetch::SharedHttpClient& client,
                    store::search_index::Indexer& indexer, feed::icon_queue::IconQueue& icons,
                    const char* name) {
  feed::refresh::Options options;
  options.defer_icon_search = icons.sink();
  std::uint64_t not_modified = 0;
  const auto started = Clock::now();
  const scheduler::RefreshSummary summary =
      check(scheduler::run_refresh_pass(
                rt, pool, client, true,
                [&](const scheduler::FeedDoneEvent& done) {
                  if (std::holds_alternative<feed::refresh::NotModified>(done.outcome))
                    ++not_modified;
                  if (const auto* failed = std::get_if<feed::refresh::Failed>(&done.outcome))
                    std::fprintf(stderr, "refresh_farm: feed %lld: %s\n",
                                 static_cast<long long>(done.feed_id), failed->error.c_str());
                },
                options, &indexer),
            name);
  PassResult result{seconds_since(started), summary};
  std::fprintf(stderr, "%s: %.3f s, feeds=%llu failed=%llu new=%llu not_modified=%llu\n", name,
               result.seconds, static_cast<unsigned long long>(summary.total),
               static_cast<unsigned long long>(summary.failed),
               static_cast<unsigned long long>(summary.new_articles),
               static_cast<unsigned long long>(not_modified));
  return result;
}

// Stars a missing article over and over until stopped: each call takes the write lock as a
// command would, so its longest wait is the longest hold of the lock by others.
class WriteProbe {
 public:
  explicit WriteProbe(const store::Pool& pool)
      : thread_([this, &pool] {
          while (!stop_.load()) {
            const auto started = Clock::now();
            const Result<void> wrote = store::articles::set_starred(pool, -1, true);
            const double ms = seconds_since(started) * 1000.0;
            if (!wrote.ok()) {
              std::fprintf(stderr, "refresh_farm: probe write failed after %.0f ms: %s\n", ms,
                           wrote.error().text().c_str());
              std::exit(1);
            }
            longest_ms_ = std::max(longest_ms_, ms);
            ++writes_;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  // Stops and joins; the figures are final afterwards.
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  ~WriteProbe() { stop(); }
  double longest_ms() const { return longest_ms_; }
  std::uint64_t writes() const { return writes_; }

 private:
  std::atomic<bool> stop_{false};
  double longest_ms_ = 0;  // written by the probe thread until stop() joins it
  std::uint64_t writes_ = 0;
  std::thread thread_;  // last: starts once the members above exist
};

std::uintmax_t size_or_zero(const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// The library at rest once a reader has caught up: the unread count of everything, everything
// marked read, then the data directory once the log is back under its limit (or 60 s passed).
void measure_at_rest(const FreshStore& fresh) {
  const store::ArticleScope everything;
  auto started = Clock::now();
  const std::uint64_t unread =
      check(store::articles::count_scope_unread(fresh.pool(), everything), "count unread");
  const double count_ms = seconds_since(started) * 1000.0;
  started = Clock::now();
  const std::uint64_t marked =
      check(store::articles::mark_scope_read(fresh.pool(), everything), "mark everything read");
  const double mark_s = seconds_since(started);
  const fs::path db = fresh.dir() / "velthorn.db";
  const fs::path wal = fresh.dir() / "velthorn.db-wal";
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (size_or_zero(wal) > static_cast<std::uintmax_t>(store::kLogLimitBytes) &&
         Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double settled_s = seconds_since(started);
  std::uintmax_t dir_bytes = 0;
  for (const auto& entry : fs::directory_iterator(fresh.dir()))
    if (entry.is_regular_file()) dir_bytes += entry.file_size();
  constexpr double kMb = 1e6;
  std::printf(
      "rest unread=%llu count_ms=%.1f marked=%llu mark_s=%.3f log_settled_s=%.1f db_mb=%.0f"
      " wal_mb=%.1f dir_mb=%.0f\n",
      static_cast<unsigned long long>(unread), count_ms, static_cast<unsigned long long>(marked),
      mark_s, settled_s, static_cast<double>(size_or_zero(db)) / kMb,
      static_cast<double>(size_or_zero(wal)) / kMb, static_cast<double>(dir_bytes) / kMb);
  std::fflush(stdout);
}

void measure_split(const std::vector<std::string>& urls,
                   const feed::fetch::SharedHttpClient& client) {
  // Network: every feed fetched unconditionally, eight at a time.
  std::vector<feed::fetch::Fetched> bodies(urls.size());
  std::atomic<std::size_t> next{0};
  auto started = Clock::now();
  {
    std::vector<std::thread> fetchers;
    for (std::size_t t = 0; t < scheduler::kMaxConcurrentRefreshes; ++t) {
      fetchers.emplace_back([&] {
        for (std::size_t i = next++; i < urls.size(); i = next++) {
          auto outcome = check(feed::fetch::fetch(client, urls[i], {}), "fetch");
          if (auto* fetched = std::get_if<feed::fetch::Fetched>(&outcome))
            bodies[i] = std::move(*fetched);
        }
      });
    }
    for (std::thread& t : fetchers) t.join();
  }
  const double network_s = seconds_since(started);

  started = Clock::now();
  std::vector<feed::parse::ParsedFeed> parsed;
  parsed.reserve(bodies.size());
  for (const feed::fetch::Fetched& body : bodies) {
    parsed.push_back(
        check(feed::parse::parse_feed(body.body, body.content_type, body.final_url), "parse"));
  }
  const double parse_s = seconds_since(started);

  FreshStore fresh;
  const std::vector<std::int64_t> ids = fresh.subscribe(urls);
  double longest_ms = 0;
  std::size_t stored = 0;
  const double writes_before = write_calls();
  started = Clock::now();
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const auto call_started = Clock::now();
    stored +=
        check(store::articles::upsert_fetched(fresh.pool(), ids[i], parsed[i].articles), "store")
            .size();
    longest_ms = std::max(longest_ms, seconds_since(call_started) * 1000.0);
  }
  const double store_s = seconds_since(started);
  const double writes = write_calls() - writes_before;
  const double per = stored ? 1.0 / static_cast<double>(stored) : 0.0;
  std::printf(
      "split network_s=%.3f parse_s=%.3f store_s=%.3f us_per_article=%.0f longest_tx_ms=%.0f"
      " write_calls_per_article=%.1f\n",
      network_s, parse_s, store_s, store_s * 1e6 * per, longest_ms, writes * per);

  // The same feeds stored by the pass's eight slots at once into a third fresh store, so that
  // batches that queue behind the writer share its transaction as in a pass.
  FreshStore shared;
  const std::vector<std::int64_t> shared_ids = shared.subscribe(urls);
  std::atomic<std::size_t> next_feed{0};
  std::atomic<std::size_t> stored8{0};
  const double writes8_before = write_calls();
  started = Clock::now();
  {
    std::vector<std::thread> slots;
    for (std::size_t t = 0; t < scheduler::kMaxConcurrentRefreshes; ++t) {
      slots.emplace_back([&] {
        for (std::size_t i = next_feed++; i < parsed.size(); i = next_feed++) {
          stored8 += check(store::articles::upsert_fetched(shared.pool(), shared_ids[i],
                                                           parsed[i].articles),
                           "store")
                         .size();
        }
      });
    }
    for (std::thread& t : slots) t.join();
  }
  const double store8_s = seconds_since(started);
  const double writes8 = write_calls() - writes8_before;
  const double per8 = stored8 ? 1.0 / static_cast<double>(stored8.load()) : 0.0;
  std::printf("split8 store_s=%.3f us_per_article=%.0f write_calls_per_article=%.1f\n", store8_s,
              store8_s * 1e6 * per8, writes8 * per8);
}

}  // namespace

int main(int argc, char** argv) {
  bool split = false;
  bool find_icons = false;
  bool with_probe = true;
  bool understood = argc >= 2;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--split") {
      split = true;
    } else if (arg == "--find-icons") {
      find_icons = true;
    } else if (arg == "--no-probe") {
      with_probe = false;
    } else {
      understood = false;
    }
  }
  if (!understood) {
    std::fprintf(stderr, "usage: refresh_farm URL_FILE [--split] [--find-icons] [--no-probe]\n");
    return 2;
  }
  const std::vector<std::string> urls = read_urls(argv[1]);
  const feed::fetch::SharedHttpClient client =
      check(feed::fetch::new_shared_client(), "build the HTTP client");
  runtime::Runtime rt;
  std::uint64_t failed = 0;
  {
    FreshStore fresh;
    fresh.subscribe(urls, !find_icons);
    store::search_index::Indexer indexer(fresh.pool());
    feed::icon_queue::IconQueue icons(fresh.pool(), client, {});
    std::optional<WriteProbe> probe;
    if (with_probe) probe.emplace(fresh.pool());
    const double writes_before = write_calls();
    const auto cold_started = Clock::now();
    const PassResult cold = run_pass(rt, fresh.pool(), client, indexer, icons, "cold");
    const std::int64_t waiting =
        check(store::search_index::pending_count(fresh.pool()), "count the backlog");
    // Two look-ups, not a count of the backlog, which would read every waiting row each time.
    while (check(store::pool::query_value<bool>(
                     fresh.pool(),
                     "SELECT coalesce((SELECT max(id) FROM articles), 0) > (SELECT CAST(value AS"
                     " INTEGER) FROM settings WHERE key = 'fts_indexed_through')"),
                 "look at the backlog"))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double indexed_s = seconds_since(cold_started);
    indexer.wait_idle();
    const double merged_s = seconds_since(cold_started);
    const double cold_writes = write_calls() - writes_before;
    icons.wait_idle();
    const double icons_s = seconds_since(cold_started);
    const std::int64_t unindexed =
        check(store::search_index::pending_count(fresh.pool()), "count the backlog");
    if (unindexed != 0) {
      std::fprintf(stderr, "refresh_farm: %lld articles left unindexed\n",
                   static_cast<long long>(unindexed));
      return 1;
    }
    if (probe) {
      probe->stop();
      std::fprintf(stderr, "cold: longest probe write wait %.0f ms over %llu writes\n",
                   probe->longest_ms(), static_cast<unsigned long long>(probe->writes()));
    }
    std::fprintf(stderr,
                 "cold: %lld articles waited for the index at the pass's end; its segments"
                 " merged at %.3f s\n",
                 static_cast<long long>(waiting), merged_s);
    const PassResult second = run_pass(rt, fresh.pool(), client, indexer, icons, "second");
    const auto articles =
        check(store::pool::query_value<std::int64_t>(fresh.pool(), "SELECT COUNT(*) FROM articles"),
              "count");
    failed = cold.summary.failed + second.summary.failed;
    std::printf(
        "cold_s=%.3f indexed_s=%.3f icons_s=%.3f second_s=%.3f articles=%lld peak_rss_mb=%.1f"
        " cold_write_calls_per_article=%.1f\n",
        cold.seconds, indexed_s, icons_s, second.seconds, static_cast<long long>(articles),
        peak_rss_mb(), articles ? cold_writes / static_cast<double>(articles) : 0.0);
    std::fflush(stdout);
    measure_at_rest(fresh);
  }
  if (split) measure_split(urls, client);
  return failed == 0 ? 0 : 1;
}
