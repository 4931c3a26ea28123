/*
 * Times the tagging of 200 articles whose answers are already cached, once through the whole
 * classify command and once through the bare store calls, so the gap between the two is what the
 * command adds. Each benchmark builds its own library in a temporary directory, clears the tags
 * off the clock before every pass and checks the tag count after the loop. Filling and looking up
 * must build the cache key from the same model, title, content and label text, or the lookups
 * miss.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "app/commands/classify.h"
#include "app/lib/state.h"
#include "core/ai/tasks.h"
#include "core/feed/fetch.h"
#include "core/runtime/runtime.h"
#include "core/secret/secret.h"
#include "core/store/ai.h"
#include "core/store/pool.h"
#include "core/store/store.h"
#include "tests/app/lib/fake_app.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kArticles = 200;
const std::vector<std::string> kLabels = {"科技", "体育", "财经", "文化", "生活"};

// A store whose 200 untagged articles all have their tag in the result cache,
// and a "classify" model whose endpoint is closed: a miss would end the run.
class CachedLibrary {
 public:
  // A failed open leaves state_ null, which ok() reports. The results of the writes further down
  // are dropped: a lost article shows up later as a tag count below 200.
  CachedLibrary() {
    auto pool = store::open(dir_ / "velthorn.db");
    auto sealer = secret::init(dir_.path(), secret::KeyStorage::FileOnly);
    auto http = feed::fetch::new_shared_client();
    if (!pool.ok() || !sealer.ok() || !http.ok()) return;
    state_ = std::make_shared<lib::AppState>(*pool, *http, *sealer, rt_);
    const store::Pool& p = state_->store;
    (void)store::pool::execute(
        p, "INSERT INTO feeds (id, url, title, created_at) VALUES (1, 'https://a.test', 'A', 0)");
    (void)store::pool::execute(
        p,
        "INSERT INTO ai_profiles (id, name, protocol, base_url, api_key, created_at) "
        "VALUES (1, 'Closed', 'openai-chat', 'http://127.0.0.1:1/v1', '', 0)");
    (void)store::pool::execute(
        p, "INSERT INTO ai_assignments (feature, profile_id, model) VALUES ('classify', 1, 'm')");
    std::string body;
    // Sixty copies of a 64-byte UTF-8 text give 3,840 bytes; the article number added to it below
    // keeps each content, and so each key, distinct.
    for (int k = 0; k < 60; ++k) body += "今天的科技新闻涉及多个领域 and some English words. ";
    const std::string joined = joined_labels();
    for (int i = 1; i <= kArticles; ++i) {
      const std::string title = "文章 " + std::to_string(i);
      const std::string content = body + std::to_string(i);
      (void)store::pool::execute(
          p,
          "INSERT INTO articles (id, feed_id, guid, title, content_text, created_at) "
          "VALUES (?, 1, ?, ?, ?, 0)",
          std::int64_t{i}, "g" + std::to_string(i), title, content);
      (void)store::ai::cache_put(
          p, ai::cache_key("classify", "m", title + "|" + content + "|" + joined), "classify", "m",
          kLabels[i % kLabels.size()]);
    }
  }
  bool ok() const { return state_ != nullptr; }
  void untag() { (void)store::pool::execute(state_->store, "UPDATE articles SET ai_tag = NULL"); }
  // A failed count gives -1, which can't equal kArticles, so it fails the benchmarks' closing
  // check too.
  std::int64_t tagged() {
    auto n = store::pool::query_value<std::int64_t>(
        state_->store, "SELECT COUNT(*) FROM articles WHERE ai_tag IS NOT NULL");
    return n.ok() ? *n : -1;
  }
  const std::shared_ptr<lib::AppState>& state() { return state_; }
  std::string joined_labels() const {
    std::string joined;
    for (const auto& l : kLabels) joined += (joined.empty() ? "" : ",") + l;
    return joined;
  }

 private:
  // Members are destroyed in reverse order, so state_ lets go of the store before the runtime it
  // was built with and the directory holding the database go away.
  testing_support::TempDir dir_;
  runtime::Runtime rt_;
  std::shared_ptr<lib::AppState> state_;
};

// The whole run: assignment and client, candidate query, and per article the
// text read, cache lookup, tag write, rule step and progress event.
void BM_ClassifyRunAllCached(benchmark::State& state) {
  CachedLibrary library;
  if (!library.ok()) return state.SkipWithError("store set-up failed");
  testing_support::FakeApp app;
  for (auto _ : state) {
    // Tags and events from the last pass are cleared off the clock, so each pass writes 200 tags
    // again and the checks after the loop see the final pass alone.
    state.PauseTiming();
    library.untag();
    app.events.clear();
    state.ResumeTiming();
    commands::classify_run(app, library.state(), kLabels, {});
  }
  // The empty test has to come before back(). The expected text spells out 200 with its JSON
  // quotes, so it must change together with kArticles.
  if (library.tagged() != kArticles || app.events.empty() ||
      app.events.back().second != "\"done:200\"")
    state.SkipWithError("the run did not tag every article from the cache");
  state.SetItemsProcessed(state.iterations() * kArticles);
}
BENCHMARK(BM_ClassifyRunAllCached)->Unit(benchmark::kMillisecond);

// The peer: only the store work a cached article needs (read, key, lookup,
// write), with nothing else around it.
void BM_ClassifyStoreStepsOnly(benchmark::State& state) {
  CachedLibrary library;
  if (!library.ok()) return state.SkipWithError("store set-up failed");
  const store::Pool& pool = library.state()->store;
  const std::string joined = library.joined_labels();
  for (auto _ : state) {
    state.PauseTiming();
    library.untag();
    state.ResumeTiming();
    for (std::int64_t id = kArticles; id >= 1; --id) {
      auto row = store::pool::query_one(
          pool, "SELECT title, content_text FROM articles WHERE id = ?",
          [](const store::db::Row& r) -> Result<std::pair<std::string, std::string>> {
            return std::pair{TRY(r.get_at<std::string>(0)), TRY(r.get_at<std::string>(1))};
          },
          id);
      // A failed read or a cache miss just leaves the article untagged; the count after the loop
      // turns that into an error.
      if (!row.ok() || !*row) continue;
      auto tag = store::ai::cache_get(
          pool,
          ai::cache_key("classify", "m", (*row)->first + "|" + (*row)->second + "|" + joined));
      if (tag.ok() && *tag)
        (void)store::pool::execute(pool, "UPDATE articles SET ai_tag = ? WHERE id = ?", **tag, id);
    }
  }
  if (library.tagged() != kArticles) state.SkipWithError("the cache did not answer every article");
  state.SetItemsProcessed(state.iterations() * kArticles);
}
BENCHMARK(BM_ClassifyStoreStepsOnly)->Unit(benchmark::kMillisecond);

}  // namespace
