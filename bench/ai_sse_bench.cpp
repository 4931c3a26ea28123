// The incremental SSE reader over a generated chat stream fed in 1-byte,
// 1 KiB and 64 KiB chunks, beside npm eventsource-parser (ui/bench/
// sse_peer.mjs, run by Node) on the same bytes in the same run. The stream
// is TL_BENCH_SSE_BYTES long (default 10 MB); 1 MB and the full size show
// that the time is linear in the stream and the memory held is not.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "core/ai/sse.h"
#include "core/util/process.h"

#ifndef TL_SOURCE_DIR
#define TL_SOURCE_DIR "."
#endif

namespace {

std::size_t full_size() {
  const char* text = std::getenv("TL_BENCH_SSE_BYTES");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 10'000'000;
}

// Chat-stream events: JSON deltas with CJK text, named events, comments and
// CRLF line ends now and then.
std::string make_stream(std::size_t size) {
  std::string out;
  out.reserve(size + 256);
  for (std::size_t i = 0; out.size() < size; ++i) {
    if (i % 50 == 0) out += ": keep-alive\n\n";
    if (i % 7 == 0) out += "event: content_block_delta\r\n";
    out += R"(data: {"id":"chatcmpl-1","choices":[{"index":0,"delta":{"content":"token )";
    out += std::to_string(i);
    out += R"( 中文片段 ✓"},"finish_reason":null}]})";
    out += i % 7 == 0 ? "\r\n\r\n" : "\n\n";
  }
  return out;
}

const std::string& stream_of(std::size_t size) {
  static std::map<std::size_t, std::string> cache;
  auto& s = cache[size];
  if (s.empty()) s = make_stream(size);
  return s;
}

std::size_t size_arg(const benchmark::State& state) {
  return state.range(1) == 0 ? std::min<std::size_t>(1'000'000, full_size()) : full_size();
}

void BM_SseReader(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  const std::string& body = stream_of(size_arg(state));
  std::size_t events = 0;
  std::size_t data_bytes = 0;
  std::size_t peak_held = 0;
  // Every event is looked at, as the peer's callback does.
  const auto take = [&](const ai::sse::SseBatch& out) {
    for (const ai::sse::SseEvent e : out) {
      ++events;
      data_bytes += e.data.size();
    }
  };
  for (auto _ : state) {
    ai::sse::SseParser parser;
    events = 0;
    data_bytes = 0;
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      take(ai::sse::push_bytes(parser, std::string_view(body).substr(at, chunk)));
      peak_held = std::max(
          peak_held, parser.line.capacity() + parser.data.capacity() + parser.event.capacity());
    }
    take(ai::sse::finish(parser));
    benchmark::DoNotOptimize(data_bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["events"] = static_cast<double>(events);
  state.counters["held_KiB"] = static_cast<double>(peak_held) / 1024;
}

// The peer on the same bytes: Node parses the file and reports its own best
// round, which stands as this benchmark's time.
void BM_SsePeerEventsourceParser(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  const std::string& body = stream_of(size_arg(state));
  const auto file = std::filesystem::temp_directory_path() /
                    ("tl_sse_bench_" + std::to_string(body.size()) + ".txt");
  std::ofstream(file, std::ios::binary)
      .write(body.data(), static_cast<std::streamsize>(body.size()));
  const std::string script = std::string(TL_SOURCE_DIR) + "/ui/bench/sse_peer.mjs";
  for (auto _ : state) {
    auto run = util::process::run({"node", script, file.string(), std::to_string(chunk), "3"},
                                  std::chrono::minutes(5));
    if (!run.ok() || run->exit_code != 0) {
      state.SkipWithError("node or eventsource-parser is not available");
      break;
    }
    const auto report = nlohmann::json::parse(run->out);
    state.SetIterationTime(report["seconds"].get<double>());
    state.counters["events"] = report["events"].get<double>();
    state.counters["held_KiB"] = report["peakRssGrowthKiB"].get<double>();
  }
  std::filesystem::remove(file);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void chunk_sizes(benchmark::internal::Benchmark* b) {
  for (int size : {0, 1})
    for (int chunk : {1, 1024, 65536}) b->Args({chunk, size});
  b->ArgNames({"chunk", "full"});
}

BENCHMARK(BM_SseReader)->Apply(chunk_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SsePeerEventsourceParser)
    ->Apply(chunk_sizes)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
