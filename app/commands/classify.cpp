/*
 * Gives untagged articles one label each through an AI model and serves the commands that start,
 * cancel and configure this. A start command claims the running flag in AppState, then
 * spawn_classify hands a detached task to classify_run, where run_classification picks the
 * candidate ids and sends them one by one through Run::classify. The claim must come before the
 * spawn, and emit_done releases it; the cancel flag is polled between articles. A NULL ai_tag
 * means still to do, while an empty one means the model was asked and gave no usable tag.
 */
#include "app/commands/classify.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "app/commands/clock.h"
#include "core/ai/complete.h"
#include "core/ai/tasks.h"
#include "core/json/reader.h"
#include "core/store/ai.h"
#include "core/store/pool.h"
#include "core/store/rules.h"
#include "core/store/settings.h"
#include "core/util/utf8.h"
#include "shell/shell.h"

namespace commands {

using lib::Invocation;
using lib::Outcome;
using lib::dispatch::Mode;

namespace {

constexpr std::int64_t kDefaultLimit = 200;
constexpr std::uint32_t kTextBudget = 2000;
constexpr std::uint32_t kMaxTokens = 100;

// A filter bound as NULL turns its own condition off. With a cutoff set, an article whose
// published_at is NULL drops out, since the comparison then yields NULL. Articles tagged '' are
// not NULL and so are not asked about again.
constexpr std::string_view kCandidatesSql =
    "SELECT a.id FROM articles a JOIN feeds f ON f.id = a.feed_id WHERE a.ai_tag IS NULL AND "
    "f.url NOT LIKE 'ebook://%' AND (?1 IS NULL OR a.feed_id = ?1) AND (?2 IS NULL OR "
    "f.folder_id = ?2) AND (?3 IS NULL OR a.published_at >= ?3) ORDER BY a.id DESC LIMIT ?4";
// Shares its base conditions with kCandidatesSql, so that a non-zero count means an unfiltered run
// has something to take; change both together.
constexpr std::string_view kWaitingSql =
    "SELECT COUNT(*) FROM articles a JOIN feeds f ON f.id = a.feed_id WHERE a.ai_tag IS NULL "
    "AND f.url NOT LIKE 'ebook://%'";
constexpr std::string_view kTagCountsSql =
    "SELECT ai_tag, COUNT(*) FROM articles WHERE ai_tag IS NOT NULL AND ai_tag != '' GROUP BY "
    "ai_tag";

struct ArticleText {
  std::string title;
  std::string content_text;
};

std::string join(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// now - hours * 3600, saturating at the ends of the 64-bit range.
std::int64_t cutoff_of(std::int64_t now, std::int64_t hours) {
  // For now = 1'700'000'000 and 24 hours the span is 86'400 and the cutoff 1'699'913'600. Negative
  // hours put the cutoff in the future.
  std::int64_t span = 0;
  if (__builtin_mul_overflow(hours, std::int64_t{3600}, &span))
    span = hours < 0 ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
  std::int64_t cutoff = 0;
  if (__builtin_sub_overflow(now, span, &cutoff))
    cutoff = span < 0 ? std::numeric_limits<std::int64_t>::max()
                      : std::numeric_limits<std::int64_t>::min();
  return cutoff;
}

// 400, 413 and 422 answer the request's content; every other status (401,
// 403, 429, 5xx, …) answers the key, the quota or the server.
bool is_refusal_of_the_article(const ai::FailedCall& failed) {
  return failed.where == ai::CallFailure::Status &&
         (failed.status == 400 || failed.status == 413 || failed.status == 422);
}

// What one article's turn came to.
enum class Turn { Tagged, Skipped, ExchangeFailed };

struct Run {
  const lib::AppState& state;
  ai::AiClient client;
  std::string model;
  std::string labels_key;  // the labels joined with "," for the cache key
  std::string system_text;

  // Classifies one article. A failure that must end the run is returned as an
  // error; per-article failures come back as Skipped or ExchangeFailed, with
  // the exchange's error in `last_failure`.
  Result<Turn> classify(std::int64_t id, std::optional<Error>& last_failure) {
    const store::Pool& pool = state.store;
    auto row = store::pool::query_one(
        pool, "SELECT title, content_text FROM articles WHERE id = ?",
        [](const store::db::Row& r) -> Result<ArticleText> {
          return ArticleText{TRY(r.get_at<std::string>(0)), TRY(r.get_at<std::string>(1))};
        },
        id);
    // A failed query and a vanished row both count as Skipped, which leaves last_failure and the
    // failure count alone.
    if (!row || !*row) return Turn::Skipped;
    const ArticleText& article = **row;

    // The key covers the whole text rather than the part cut for the prompt, and the labels in
    // their order, so a change to any of them, or to the model, asks anew.
    const std::string key = ai::cache_key(
        "classify", model, article.title + "|" + article.content_text + "|" + labels_key);
    auto cached = store::ai::cache_get(pool, key);
    if (!cached) return Turn::Skipped;

    std::string tag;
    // A hit may hold the empty tag, which is why the optional is tested and not the text.
    if (*cached) {
      tag = **cached;
    } else {
      ai::ChatRequest request;
      request.system = system_text;
      request.user =
          ai::truncate_for_prompt(article.title + "\n\n" + article.content_text, kTextBudget);
      request.max_tokens = kMaxTokens;
      ai::FailedCall failed;
      auto reply = ai::complete(client, request, nullptr, &failed);
      if (!reply) {
        // The provider refused this article's request itself (too long, bad
        // text): later articles may pass, and ending here would stop every
        // later run at the same newest article.
        if (is_refusal_of_the_article(failed)) return Turn::Skipped;
        // The provider is out of reach or refuses us: every later article
        // would fail the same way, each after its own wait.
        if (failed.where == ai::CallFailure::Timeout || failed.where == ai::CallFailure::Connect ||
            failed.where == ai::CallFailure::Status)
          return reply.error();
        last_failure = reply.error();
        return Turn::ExchangeFailed;
      }
      auto parsed = parse_tag(reply->text);
      if (!parsed) {
        last_failure = parsed.error();
        return Turn::ExchangeFailed;
      }
      tag = std::move(*parsed);
      // Cached before the article is updated: if the update fails, a later run with the same model
      // and labels finds the answer without another request.
      if (!store::ai::cache_put(pool, key, "classify", model, tag)) return Turn::Skipped;
    }
    if (!store::pool::execute(pool, "UPDATE articles SET ai_tag = ? WHERE id = ?", tag, id))
      return Turn::Skipped;
    // A failing rule step ends the run; earlier tags and effects stay.
    const std::int64_t ids[] = {id};
    TRY(store::rules::apply_to_articles(pool, ids));
    return Turn::Tagged;
  }
};

void emit_done(shell::App& app, lib::AppState& state, const std::string& payload) {
  // The flag goes down first, so a page that reacts to the event by starting another run can claim
  // it at once.
  state.classify_running->store(false, std::memory_order_seq_cst);
  app.emit(kClassifyDoneEvent, json::to_json(payload));
}

Result<std::uint64_t> run_classification(shell::App& app, const lib::AppState& state,
                                         const std::vector<std::string>& labels,
                                         const ClassifyFilters& filters) {
  if (labels.empty()) return Error::ai("分类标签不能为空");
  auto [client, stored_model] =
      TRY(ai::tasks::feature_model_or_error(state.store, state.sealer, "classify"));
  (void)stored_model;
  // The cache key takes the model as validation completed it.
  std::string model = client.client.model;
  const Elapsed now = TRY(clock_now());

  std::optional<std::int64_t> cutoff;
  if (filters.since_hours) cutoff = cutoff_of(now.seconds, *filters.since_hours);
  const std::vector<std::int64_t> ids = TRY(store::pool::query_all(
      state.store, kCandidatesSql,
      [](const store::db::Row& r) { return r.get_at<std::int64_t>(0); }, filters.feed_id,
      filters.folder_id, cutoff, filters.limit.value_or(kDefaultLimit)));

  // The prompt joins the labels with "、" but the cache key with ",": 科技 and 体育 give the key part
  // "科技,体育". The model was copied out above because client is moved from here.
  Run run{state, std::move(client), std::move(model), join(labels, ","),
          "给文章从以下标签中选一个最合适的：" + join(labels, "、") +
              "。以 JSON 输出且只输出 JSON：{\"tag\":\"<标签或空串>\"}"};
  std::uint64_t done = 0;
  int failures_in_a_row = 0;
  std::optional<Error> last_failure;
  for (std::int64_t id : ids) {
    // Looked at only between articles, so the article under way is finished before the run stops;
    // the count so far is still returned as a success.
    if (state.classify_cancel->load(std::memory_order_relaxed)) break;
    const Turn turn = TRY(run.classify(id, last_failure));
    // A skipped article neither raises nor resets the count: failed, failed, skipped, failed still
    // ends the run. Whenever classify returns ExchangeFailed it has set last_failure, so the
    // dereference below has a value.
    if (turn == Turn::ExchangeFailed) {
      if (++failures_in_a_row >= kMaxFailuresInARow) return *last_failure;
    } else if (turn == Turn::Tagged) {
      failures_in_a_row = 0;
    }
    // Counts every article handled, skipped and failed ones too, so "done:5" does not mean five
    // tags were written.
    ++done;
    app.emit(kClassifyProgressEvent, json::to_json(ClassifyProgress{done, ids.size()}));
  }
  return done;
}

Result<std::int64_t> waiting_articles(const store::Pool& pool) {
  return store::pool::query_value<std::int64_t>(pool, kWaitingSql);
}

// Lists the stored labels first in their own order, with 0 for an unused one, then the tags in use
// that are not among them. Labels a and b with counts b = 2 and c = 1 give a 0, b 2, c 1.
Result<std::vector<TagCount>> tag_counts(const store::Pool& pool) {
  auto rows = TRY(store::pool::query_all(
      pool, kTagCountsSql,
      [](const store::db::Row& r) -> Result<std::pair<std::string, std::int64_t>> {
        return std::pair{TRY(r.get_at<std::string>(0)), TRY(r.get_at<std::int64_t>(1))};
      }));
  // std::string compares as unsigned bytes, the order the list needs.
  std::map<std::string, std::int64_t> counts(rows.begin(), rows.end());
  const std::vector<std::string> labels = TRY(store::settings::classify_labels(pool));
  std::vector<TagCount> out;
  out.reserve(labels.size() + counts.size());
  for (const std::string& label : labels) {
    auto it = counts.find(label);
    if (it == counts.end()) {
      out.push_back({label, 0});
    } else {
      out.push_back({label, it->second});
      // Erased so that the loop below adds only tags outside the labels; a label listed twice
      // therefore shows 0 the second time.
      counts.erase(it);
    }
  }
  for (auto& [tag, count] : counts) out.push_back({tag, count});
  return out;
}

}  // namespace

Result<std::string> parse_tag(std::string_view reply) {
  const json::Value value = TRY(json::reader::parse(ai::tasks::strip_code_fence(reply)));
  // A reply such as [1] or {"tag":5} is valid JSON without a usable tag and gives the empty text,
  // which classify stores as an answer; a parse failure counts as a failed exchange instead.
  const json::Value* tag = value.is_object() ? value.find("tag") : nullptr;
  if (tag == nullptr || !tag->is_string()) return std::string();
  return std::string(util::utf8::trim(tag->as_string()));
}

std::vector<std::string> remove_tag(std::span<const std::string> labels, std::string_view tag) {
  std::vector<std::string> out;
  for (const std::string& label : labels)
    if (label != tag) out.push_back(label);
  return out;
}

bool claim_classify(lib::AppState& state) {
  bool idle = false;
  // A caller that gets true must go on to spawn_classify, because the flag is lowered again in
  // emit_done at the end of the run; otherwise later starts would be turned away.
  return state.classify_running->compare_exchange_strong(idle, true, std::memory_order_seq_cst);
}

void classify_run(shell::App& app, const std::shared_ptr<lib::AppState>& state,
                  const std::vector<std::string>& labels, const ClassifyFilters& filters) {
  auto done = run_classification(app, *state, labels, filters);
  emit_done(app, *state,
            done ? "done:" + std::to_string(*done) : "error:" + error::error_message(done.error()));
}

void spawn_classify(shell::App& app, const std::shared_ptr<lib::AppState>& state,
                    std::vector<std::string> labels, ClassifyFilters filters) {
  // A cancel left over from before would otherwise stop the new run ahead of its first article.
  state->classify_cancel->store(false);
  state->classify_running->store(true, std::memory_order_seq_cst);
  // The task shares ownership of state but only refers to app, which must outlive the run.
  state->runtime.spawn([&app, state, labels = std::move(labels), filters] {
    classify_run(app, state, labels, filters);
  });
}

void register_classify_commands(lib::CommandTable& table) {
  table.add("ai_classify_start", Mode::Task, [](Invocation& inv) {
    auto labels = ARG(inv.opt<std::vector<std::string>>("labels"));
    ClassifyFilters filters;
    filters.feed_id = ARG(inv.opt<std::int64_t>("feedId"));
    filters.folder_id = ARG(inv.opt<std::int64_t>("folderId"));
    filters.since_hours = ARG(inv.opt<std::int64_t>("sinceHours"));
    filters.limit = ARG(inv.opt<std::int64_t>("limit"));
    auto& state = inv.context().state;
    if (!labels || labels->empty()) {
      auto stored = store::settings::classify_labels(state->store);
      if (!stored) return Outcome::error(stored.error());
      if (stored->empty()) return Outcome::failure(kNoLabelsText);
      labels = std::move(*stored);
    }
    // A run under way goes on alone; its pending cancel is left in place.
    if (!claim_classify(*state)) return Outcome::null();
    spawn_classify(inv.context().app, state, std::move(*labels), filters);
    return Outcome::null();
  });

  table.add("ai_classify_auto", Mode::Task, [](Invocation& inv) {
    auto& state = inv.context().state;
    const store::Pool& pool = state->store;
    auto on = store::settings::classify_auto(pool);
    if (!on) return Outcome::error(on.error());
    if (!*on) return Outcome::value(false);
    auto labels = store::settings::classify_labels(pool);
    if (!labels) return Outcome::error(labels.error());
    if (labels->empty()) return Outcome::value(false);
    auto assignment = store::ai::feature_assignment(pool, state->sealer, "classify");
    if (!assignment) return Outcome::error(assignment.error());
    if (!*assignment) return Outcome::value(false);
    auto waiting = waiting_articles(pool);
    if (!waiting) return Outcome::error(waiting.error());
    if (*waiting == 0) return Outcome::value(false);
    // Last, after every check that answers false, so those never touch the flag.
    if (!claim_classify(*state)) return Outcome::value(false);
    // Empty filters take any feed, folder and age but keep the default limit: of 500 waiting
    // articles this run takes the 200 with the highest ids.
    spawn_classify(inv.context().app, state, std::move(*labels), {});
    return Outcome::value(true);
  });

  table.add("ai_classify_cancel", Mode::Task, [](Invocation& inv) {
    // Only asks: with no run going, the flag stays set until spawn_classify clears it. Relaxed
    // order is enough, as no other data is published through the flag.
    inv.context().state->classify_cancel->store(true, std::memory_order_relaxed);
    return Outcome::null();
  });

  table.add("set_classify_auto", Mode::Task, [](Invocation& inv) {
    const bool on = ARG(inv.arg<bool>("on"));
    return Outcome::from(store::settings::set_classify_auto(lib::store_of(inv), on));
  });

  table.add("delete_tag", Mode::Task, [](Invocation& inv) {
    const auto tag = ARG(inv.arg<std::string>("tag"));
    const store::Pool& pool = lib::store_of(inv);
    // The articles come first: if saving the labels then fails, a listed tag is still listed and
    // the command can be repeated. The articles return to NULL and so become candidates again; a
    // shorter label list gives them new cache keys.
    if (auto cleared =
            store::pool::execute(pool, "UPDATE articles SET ai_tag = NULL WHERE ai_tag = ?", tag);
        !cleared)
      return Outcome::error(cleared.error());
    auto labels = store::settings::classify_labels(pool);
    if (!labels) return Outcome::error(labels.error());
    return Outcome::from(store::settings::set_classify_labels(pool, remove_tag(*labels, tag)));
  });

  table.add("set_classify_labels", Mode::Task, [](Invocation& inv) {
    const auto labels = ARG(inv.arg<std::vector<std::string>>("labels"));
    std::vector<std::string> kept;
    // Blank entries vanish and duplicates stay: " a ", "" and "b" are stored as a and b. An
    // emptied list is stored as well, which makes ai_classify_auto answer false.
    for (const std::string& label : labels) {
      std::string_view trimmed = util::utf8::trim(label);
      if (!trimmed.empty()) kept.emplace_back(trimmed);
    }
    return Outcome::from(store::settings::set_classify_labels(lib::store_of(inv), kept));
  });

  table.add("get_classify_config", Mode::Task, [](Invocation& inv) {
    const store::Pool& pool = lib::store_of(inv);
    auto labels = store::settings::classify_labels(pool);
    if (!labels) return Outcome::error(labels.error());
    auto on = store::settings::classify_auto(pool);
    if (!on) return Outcome::error(on.error());
    return Outcome::value(ClassifyConfig{std::move(*labels), *on});
  });

  table.add("list_tag_counts", Mode::Task,
            [](Invocation& inv) { return Outcome::from(tag_counts(lib::store_of(inv))); });
}

}  // namespace commands
