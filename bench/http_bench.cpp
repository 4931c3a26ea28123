// Conditional fetches over the shared client against a local keep-alive
// server: requests per second, and the connections the server saw.
#include <benchmark/benchmark.h>

#include <functional>
#include <mutex>
#include <set>

#include "core/feed/fetch.h"
#include "core/http/http.h"
#include "core/runtime/runtime.h"
#include "tests/support/http_server.h"

namespace {

// A refresh passes a cancel check, which the transfer asks between waits,
// and runs on a runtime worker (`rt`), where a waiting transfer may start a
// stand-in worker.
void conditional_fetches(benchmark::State& state, const std::function<bool()>& cancelled,
                         runtime::Runtime* rt = nullptr) {
  http::set_proxy_url(std::nullopt);
  testing_support::LocalHttpServer server;
  // The server closes a connection after this many requests. A low limit would force reconnects
  // and raise the "connections" figure; this one lets a single connection carry 500 batches of
  // 200.
  server.server().set_keep_alive_max_count(100'000);
  // The handler runs on the server's own threads, so the set needs a lock.
  std::mutex mu;
  // Requests on a kept-alive connection share one client port, so the number of distinct ports
  // stands for the number of connections.
  std::set<int> client_ports;
  server.server().Get("/feed", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      client_ports.insert(req.remote_port);
    }
    res.set_header("ETag", "\"v1\"");
    // A matching validator gets an empty 304. Anything else gets a 4,096-byte feed, which the
    // batch below treats as a failure.
    if (req.get_header_value("If-None-Match") == "\"v1\"") {
      res.status = 304;
      return;
    }
    res.set_content(std::string(4096, 'x'), "application/rss+xml");
  });
  server.start();
  auto client = feed::fetch::new_shared_client();
  if (!client) return state.SkipWithError("client");
  const feed::fetch::FetchValidators validators{"\"v1\"", std::nullopt};
  const std::string url = server.url("/feed");
  std::int64_t fetches = 0;
  // Runs 200 fetches one after another and stops at the first that fails or is not NotModified, so
  // `fetches` counts successes only.
  const auto batch = [&] {
    for (int i = 0; i < 200; ++i) {
      auto outcome = feed::fetch::fetch(*client, url, validators, cancelled);
      if (!outcome || !std::holds_alternative<feed::fetch::NotModified>(*outcome)) return false;
      ++fetches;
    }
    return true;
  };
  for (auto _ : state) {
    // block_on waits for the batch to end, so the captured locals stay valid and `fetches` can be
    // read afterwards.
    const bool ok = rt != nullptr ? rt->block_on(batch) : batch();
    if (!ok) return state.SkipWithError("fetch failed");
  }
  // kIsRate divides by the elapsed time, which UseRealTime makes wall time: 2,000 fetches in 0.5 s
  // show as 4,000.
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(fetches), benchmark::Counter::kIsRate);
  std::lock_guard lock(mu);
  state.counters["connections"] = static_cast<double>(client_ports.size());
}

// The empty braces make an empty std::function, so this run has no cancel check.
void BM_ConditionalFetch200(benchmark::State& state) { conditional_fetches(state, {}); }
BENCHMARK(BM_ConditionalFetch200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConditionalFetch200WithCancelCheck(benchmark::State& state) {
  // Nothing here cancels the flag, so this run differs from the plain one only by the cost of
  // asking.
  const runtime::CancelFlag flag;
  conditional_fetches(state, [flag] { return flag.is_cancelled(); });
}
BENCHMARK(BM_ConditionalFetch200WithCancelCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConditionalFetch200OnWorker(benchmark::State& state) {
  runtime::Runtime rt(runtime::Options{.workers = 2});
  const runtime::CancelFlag flag;
  conditional_fetches(
      state, [flag] { return flag.is_cancelled(); }, &rt);
}
BENCHMARK(BM_ConditionalFetch200OnWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
