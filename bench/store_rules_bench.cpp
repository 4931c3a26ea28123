/*
 * Measures what compiling the rule set costs against matching it. Two benchmarks run the same rows
 * over the same synthetic batch and differ only in whether compile_rules is called once per batch
 * or once per article, so the gap between them is the price of recompiling.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/store/rules.h"

namespace {

namespace rules = store::rules;

std::vector<store::Rule> rule_rows() {
  return {
      {1, "title", "contains", "Rust", "star", true, 5, 0},
      {2, "content", "keywords", "安全, 漏洞, security", "pin", true, 3, 0},
      {3, "title", "regex", "(?i)^(release|发布)\\s+v?\\d+(\\.\\d+)*", "mark_read", true, 9, 0},
      {4, "author", "regex", "\\b(bot|robot)\\b", "mark_read", true, 1, 0},
      {5, "feed", "contains", "广告", "mute_feed", true, 0, 0},
      {6, "content", "regex", "[\\p{Han}]{4,}新闻", "star", true, 0, 0},
  };
}

// A refresh's worth of new articles, Chinese and Latin text mixed.
std::vector<rules::RuleTexts> articles(int count) {
  // Titles with i % 3 == 0 ("发布 v1.3") fit the release regex and authors with i % 7 == 0 fit the
  // bot one; article 0 fits both, so two rules ask for mark_read.
  std::vector<rules::RuleTexts> out;
  for (int i = 0; i < count; ++i) {
    std::string content;
    for (int k = 0; k < 40; ++k) content += "今天的科技新闻涉及多个领域 and some English words. ";
    out.push_back({(i % 3 == 0 ? "发布 v1." : "Weekly notes ") + std::to_string(i), content,
                   i % 7 == 0 ? "news bot" : "作者", "科技新闻", ""});
  }
  return out;
}

// The engine's way: the rules are compiled once for the whole batch.
void BM_RulesCompiledOncePerCall(benchmark::State& state) {
  // Rows and texts are built before the timed loop, so only compiling and matching count.
  const auto rows = rule_rows();
  const auto batch = articles(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Compiling stays inside the timed loop: at Arg 100, its cost is spread over 100 articles.
    auto compiled = rules::compile_rules(rows);
    for (const auto& texts : batch)
      benchmark::DoNotOptimize(rules::distinct_actions(compiled, texts));
  }
  // Counting articles, not batches, makes the rates for 10 and 100 comparable.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RulesCompiledOncePerCall)->Arg(10)->Arg(100);

// The peer: the same rules compiled anew for every article.
void BM_RulesCompiledPerArticle(benchmark::State& state) {
  const auto rows = rule_rows();
  const auto batch = articles(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& texts : batch) {
      // At Arg 100 this compiles the six rows 100 times per iteration, against once above.
      auto compiled = rules::compile_rules(rows);
      benchmark::DoNotOptimize(rules::distinct_actions(compiled, texts));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RulesCompiledPerArticle)->Arg(10)->Arg(100);

}  // namespace
