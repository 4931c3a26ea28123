// Handing a 200-row list page to the host as a reply: the check a reply now
// gets, beside rewriting it through nlohmann (what every reply used to cost).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "shell/detail.h"

namespace {

std::string list_page() {
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 1; i <= 200; ++i) {
    std::string body;
    // The sentence is repeated three times to give each summary a realistic length.
    for (int k = 0; k < 3; ++k)
      body += "第 " + std::to_string(i) + " 篇的正文，带着一段足够长的摘要文字。";
    // The nested braces of key and value pairs become one JSON object per row. `i % 3 == 0` marks
    // rows 3, 6, ... 198 as read, 66 of the 200, so both boolean values occur.
    rows.push_back({{"id", i},
                    {"feed_id", 1},
                    {"feed_title", "测试源"},
                    {"title", "文章 " + std::to_string(i) + " 的标题"},
                    {"author", ""},
                    {"published_at", 1700000000 + i},
                    {"read", i % 3 == 0},
                    {"starred", false},
                    {"pinned", false},
                    {"summary", body},
                    {"image_url", nullptr},
                    {"last_read_at", nullptr}});
  }
  return rows.dump();
}

// Built on the first call and kept for the life of the process, so both benchmarks handle
// identical text and the returned reference stays valid.
const std::string& page() {
  static const std::string text = list_page();
  return text;
}

void BM_ReplyDeliverListPage(benchmark::State& state) {
  size_t delivered = 0;
  for (auto _ : state) {
    // The callback captures `delivered` by reference, so it must not run after this function has
    // returned.
    shell::detail::make_reply("list_articles", [&](bool, std::string json,
                                                   const shell::detail::Stages&) {
      delivered += json.size();
    }).ok(page());
  }
  // Using the total keeps the compiler from discarding the callback's work.
  benchmark::DoNotOptimize(delivered);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page().size()));
}
BENCHMARK(BM_ReplyDeliverListPage)->Unit(benchmark::kMicrosecond);

void BM_ReplyRewritePeer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(shell::detail::normalize_json(page()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page().size()));
}
BENCHMARK(BM_ReplyRewritePeer)->Unit(benchmark::kMicrosecond);

}  // namespace
