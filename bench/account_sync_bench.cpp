// A first sync of a Miniflux account on a local fake holding 20,000 entries in
// 200 feeds (TL_BENCH_ACCOUNT_ENTRIES sets the count; the CTest smoke run uses
// a small one): wall time per pass, requests made, peak RSS, and the longest
// single page transaction, which is how long the pass holds the write lock in
// one piece.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "bench/check.h"
#include "core/account/sync.h"
#include "core/json/reader.h"
#include "core/secret/secret.h"
#include "core/store/store.h"
#include "tests/support/miniflux_fake.h"
#include "tests/support/reader_fake.h"
#include "tests/support/temp_dir.h"

namespace {

int entry_count() {
  const char* text = std::getenv("TL_BENCH_ACCOUNT_ENTRIES");
  const long n = text == nullptr ? 0 : std::strtol(text, nullptr, 10);
  return n > 0 ? static_cast<int>(n) : 20000;
}

using bench_support::check;

void BM_AccountFirstSyncMiniflux(benchmark::State& state) {
  const int entries = entry_count();
  testing_support::MinifluxFake fake(200, entries, "tok", 20);
  double longest_page_ms = 0;
  std::uint64_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing_support::TempDir dir;
    store::Pool pool = check(store::open(dir / "bench.db"), "open");
    secret::Sealer sealer = check(secret::init(dir.path(), secret::KeyStorage::FileOnly), "sealer");
    const std::string sealed = check(sealer.seal("tok"), "seal");
    const auto id = check(store::pool::query_value<std::int64_t>(
                              pool,
                              "INSERT INTO accounts(kind,name,endpoint,credential,created_at) "
                              "VALUES('miniflux','b',?,?,1) RETURNING id",
                              fake.url(), sealed),
                          "account");
    const std::uint64_t before = fake.requests();
    state.ResumeTiming();
    auto report = check(account::sync_remote_account(pool, sealer, id), "sync");
    benchmark::DoNotOptimize(report);
    state.PauseTiming();
    requests = fake.requests() - before;

    // A second first sync by hand on a fresh store, each page's transaction
    // timed alone: the longest hold of the write lock in one piece.
    testing_support::TempDir dir2;
    store::Pool pool2 = check(store::open(dir2 / "bench.db"), "open");
    const auto id2 = check(store::pool::query_value<std::int64_t>(
                               pool2,
                               "INSERT INTO accounts(kind,name,endpoint,created_at) "
                               "VALUES('miniflux','b',?,1) RETURNING id",
                               fake.url()),
                           "account");
    const account::Session session =
        check(account::login({account::Kind::Miniflux, "b", fake.url(), "", "tok"}), "login");
    check(account::mirror_subscriptions(pool2, id2,
                                        check(account::list_subscriptions(session), "list")),
          "mirror");
    for (int offset = 0; offset < entries; offset += 200) {
      auto req = account::miniflux::request(session, "GET", "v1/entries");
      req.url =
          account::with_query(req.url, {{"limit", "200"}, {"offset", std::to_string(offset)}});
      const json::Value reply = check(account::send_request(session, req), "page");
      std::vector<account::RemoteEntry> page;
      for (const json::Value& item : reply.find("entries")->as_array())
        page.push_back(account::miniflux::entry_from_json(item));
      const auto t0 = std::chrono::steady_clock::now();
      check(account::store_items(pool2, id2, page), "store");
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      longest_page_ms = std::max(longest_page_ms, ms);
    }
    state.ResumeTiming();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["entries"] = entries;
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["longest_page_tx_ms"] = longest_page_ms;
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_AccountFirstSyncMiniflux)->Unit(benchmark::kMillisecond)->Iterations(1);

// The upload of 1,500 queued read marks to a Google Reader API fake beside a
// first sync of 2,000 items in 20 feeds from the same server, both timed in
// the same run (TL_BENCH_ACCOUNT_ENTRIES scales the items; the marks stay
// three quarters of them): first_sync_ms, upload_ms and the requests of each.
void BM_AccountReaderUploadBesideFirstSync(benchmark::State& state) {
  const int items = std::getenv("TL_BENCH_ACCOUNT_ENTRIES") == nullptr ? 2000 : entry_count();
  const int marks = items * 3 / 4;
  double first_sync_ms = 0;
  double upload_ms = 0;
  std::uint64_t sync_requests = 0;
  std::uint64_t upload_requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing_support::ReaderFake fake(20, items);
    testing_support::TempDir dir;
    store::Pool pool = check(store::open(dir / "bench.db"), "open");
    secret::Sealer sealer = check(secret::init(dir.path(), secret::KeyStorage::FileOnly), "sealer");
    const auto id =
        check(store::pool::query_value<std::int64_t>(
                  pool,
                  "INSERT INTO accounts(kind,name,endpoint,username,credential,created_at) "
                  "VALUES('fresh_rss','b',?,'u',?,1) RETURNING id",
                  fake.url(), check(sealer.seal("p"), "seal")),
              "account");
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    check(account::sync_remote_account(pool, sealer, id), "sync");
    first_sync_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    sync_requests = fake.requests();
    const auto ids =
        check(store::pool::query_all(pool, "SELECT id FROM articles ORDER BY id LIMIT ?",
                                     store::db::column<std::int64_t>("id"), marks),
              "ids");
    {
      auto tx = check(pool.begin(), "begin");
      check(store::accounts::queue_pending_state(*tx, ids, "read", true), "queue");
      check(tx.commit(), "commit");
    }
    const account::Session session =
        check(account::login({account::Kind::FreshRss, "b", fake.url(), "u", "p"}), "login");
    const std::uint64_t before = fake.requests();
    state.ResumeTiming();
    t0 = std::chrono::steady_clock::now();
    auto uploads = check(account::upload_pending_states(pool, session, id), "upload");
    upload_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (uploads.first_error || uploads.uploaded != static_cast<std::uint64_t>(marks)) std::abort();
    upload_requests = fake.requests() - before;
  }
  state.counters["items"] = items;
  state.counters["marks"] = marks;
  state.counters["first_sync_ms"] = first_sync_ms;
  state.counters["upload_ms"] = upload_ms;
  state.counters["sync_requests"] = static_cast<double>(sync_requests);
  state.counters["upload_requests"] = static_cast<double>(upload_requests);
}
BENCHMARK(BM_AccountReaderUploadBesideFirstSync)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
