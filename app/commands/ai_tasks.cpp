/*
 * Registers the AI commands that work on articles, selected text and chat. A command resolves a
 * model for its feature, builds a system prompt and a size-limited request, then either waits for
 * the whole reply or streams it through run_stream_task. One-shot and streamed summaries and
 * translations build their cache keys in the same way, so each can reuse what the other cached.
 * Streamed summaries, translations and interpretations are also saved as article results. Streamed
 * failures travel over the channel, while one-shot failures are the command's own reply.
 */
#include "app/commands/ai_tasks.h"

#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/commands/ai_stream.h"
#include "app/commands/clock.h"
#include "core/ai/complete.h"
#include "core/ai/tasks.h"
#include "core/store/ai.h"
#include "core/store/articles.h"
#include "core/util/utf8.h"

template <>
struct json::Record<store::ai::ArticleResult> {
  static constexpr std::string_view name = "ArticleAiResult";
  static constexpr auto members =
      std::make_tuple(json::required("kind", &store::ai::ArticleResult::kind),
                      json::required("lang", &store::ai::ArticleResult::lang),
                      json::required("result", &store::ai::ArticleResult::result));
};

namespace commands {

using lib::Invocation;
using lib::Outcome;
using lib::dispatch::Mode;

// Converts the page's messages to model turns in the same order. Only the exact role "assistant"
// marks a turn as the model's; any other role counts as the user's.
std::vector<ai::HistoryTurn> chat_turns(const std::vector<ChatMsg>& history) {
  std::vector<ai::HistoryTurn> turns;
  turns.reserve(history.size());
  for (const auto& msg : history) turns.push_back({msg.content, msg.role == "assistant"});
  return turns;
}

namespace {

// Used when no custom "summary" prompt is stored. It names no output language, because
// summary_system adds that line to custom and built-in prompts alike.
constexpr std::string_view kSummaryPrompt =
    "你是 RSS 阅读器内置的摘要助手。输出 3-5 条要点，每条一句话，只输出要点本身，不要寒暄。";
constexpr std::string_view kInterpretPrompt =
    "你是一位犀利的阅读伙伴。对给定文章做深度解读：核心论点、论据结构、作者立场与潜在偏见、值得质疑"
    "的点、延伸阅读方向。";
// Has no "{lang}" placeholder: the target language is appended by the command after the prompt is
// chosen.
constexpr std::string_view kSelectionPrompt =
    "请翻译选中句子，标出包含的语法，固定句式，以及选出你认为的关键词并简单解读，标记词性。\n"
    "排版要求：先输出译文（单独一节），再依次输出「语法」「固定句式」「关键词」小节。";
// Ends with the heading for the article, so the text must be appended directly after it.
constexpr std::string_view kChatPrompt =
    "你是 RSS "
    "阅读器内置的阅读助手，围绕以下文章回答用户问题。用与文章相同的语言。\n\n===文章内容==="
    "\n";
constexpr std::string_view kDigestPrompt =
    "你是 RSS "
    "阅读器的摘要助手。下面是用户未读文章的标题与摘要。生成一份结构化简报：按主题归组，每组"
    "给出一两句要点；结尾给一段「建议优先阅读」（最多 3 篇，给标题）。用与文章相同的语言。";
// The built-in translation prompt asks for this line when the text is already in the target
// language. Nothing here treats it specially: it is sent, cached and saved like any other reply,
// and recognising it is left to the reader of the result.
constexpr std::string_view kSameLanguageMarker = "[[SAME_LANGUAGE]]";

constexpr std::string_view kBlankReply =
    "模型没有输出文本（若是思考型模型，请更换模型或在 AI 设置调整分配）";
constexpr std::string_view kBlankSelection =
    "模型没有输出文本（若是思考型模型，可能思考耗尽了 token 上限；请更换模型或在 AI 设置调整分配）";
constexpr std::string_view kBlankDigest =
    "模型没有输出正文（思考型模型可能在 token 上限内只做了思考；已提高上限仍如此的话，请为「摘要」"
    "分配非思考型模型）";

using ResolvedModel = std::pair<ai::AiClient, std::string>;

const store::Pool& pool_of(const Invocation& inv) { return inv.context().state->store; }

Result<ResolvedModel> model_for(const Invocation& inv, std::string_view feature) {
  return ai::tasks::feature_model_or_error(pool_of(inv), lib::sealer_of(inv), feature);
}
// The fallback is a second feature name. Interpretation and chat pass "summarize", and selection
// translation passes "translate".
Result<ResolvedModel> model_for(const Invocation& inv, std::string_view feature,
                                std::string_view fallback) {
  return ai::tasks::resolve_feature_model(pool_of(inv), lib::sealer_of(inv), feature, fallback);
}

// Gives the plain text of an article, or a not-found error that carries the id.
Result<std::string> article_text(const store::Pool& pool, std::int64_t article_id) {
  auto article = TRY(store::articles::get_with_feed_title(pool, article_id));
  if (!article) return Error::not_found(std::to_string(article_id));
  return std::move(article->content_text);
}

// Every "{lang}" of `prompt`, left to right, replaced by `lang`.
std::string fill_lang(std::string_view prompt, std::string_view lang) {
  constexpr std::string_view kPlaceholder = "{lang}";
  std::string out;
  // Each pass shortens the view, and inserted text is never searched again, so a lang that itself
  // contains "{lang}" cannot loop. For "Into {lang}, only {lang}." and "French", the first pass
  // writes "Into French" and leaves ", only {lang}."; the second writes ", only French" and leaves
  // "." for the final append.
  for (std::size_t at; (at = prompt.find(kPlaceholder)) != std::string_view::npos;) {
    out.append(prompt.substr(0, at)).append(lang);
    prompt.remove_prefix(at + kPlaceholder.size());
  }
  return out.append(prompt);
}

// Builds the summary instructions from the custom or built-in prompt plus a language line. The
// cache content includes the finished text, so a changed prompt or language gives a new cache key.
Result<std::string> summary_system(const store::Pool& pool,
                                   const std::optional<std::string>& lang) {
  auto custom = TRY(ai::tasks::load_prompt_override(pool, "summary"));
  std::string system = custom ? std::move(*custom) : std::string(kSummaryPrompt);
  if (lang) {
    system += "\n输出语言：" + *lang + "（无论正文是何种语言，都用" + *lang + "输出）。";
  } else {
    system += "\n输出语言：与正文相同。";
  }
  return system;
}

Result<std::string> translate_system(const store::Pool& pool, const std::string& lang) {
  auto custom = TRY(ai::tasks::load_prompt_override(pool, "translate"));
  // A custom prompt gets its placeholders filled and nothing more, so the same-language
  // instruction belongs to the built-in prompt alone.
  if (custom) return fill_lang(*custom, lang);
  return "你是翻译引擎。把正文翻译成" + lang +
         "，保留原有段落与小标题结构，只输出译文，不要解释。若正文已经是" + lang +
         "，不要翻译，只输出一行标记 " + std::string(kSameLanguageMarker) + "。";
}

// A cached task over `text` capped at `budget`, refusing a blank reply.
StreamTask article_task(std::string system, std::string_view cache_kind, std::string cache_content,
                        const std::string& text, std::uint32_t budget, std::uint32_t max_tokens) {
  StreamTask task;
  // The fields are, by position, system prompt, earlier turns, user text and reply limit. Only the
  // request is shortened: the callers build cache_content from the full text, so articles that
  // differ only beyond the budget still get separate cache entries.
  task.request = {std::move(system), {}, ai::truncate_for_prompt(text, budget), max_tokens};
  task.cache_kind = std::string(cache_kind);
  task.cache_content = std::move(cache_content);
  task.blank_message = std::string(kBlankReply);
  return task;
}

// Runs `body` and sends its outcome as the final message; the command itself
// replies null whatever happened.
template <class Body>
Outcome stream_reply(const Invocation& inv, const lib::dispatch::Channel& id, Body body) {
  const StreamChannel channel(inv.context().app, id.id);
  // An early error return inside body leaves only body, so finish still runs and the page gets its
  // one closing message on failure too.
  channel.finish(body(channel));
  return Outcome::null();
}

// Stores a one-shot reply in the cache. A failed write is logged and not
// passed on: the paid-for reply is worth more than its cache row.
void cache_or_log(const store::Pool& pool, std::string_view command, std::string_view key,
                  std::string_view kind, std::string_view model, std::string_view reply) {
  auto stored = store::ai::cache_put(pool, key, kind, model, reply);
  if (!stored.ok()) {
    // A string_view need not end in a null character, so the command is printed with an explicit
    // length, which printf expects as an int.
    std::fprintf(stderr, "%.*s: result not cached: %s\n", static_cast<int>(command.size()),
                 command.data(), error::error_message(stored.error()).c_str());
  }
}

// now - hours x 3600, saturating at the ends of the 64-bit range.
std::int64_t digest_cutoff(std::int64_t now, std::int64_t hours) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t span = 0;
  // In the usual case, now 1,000,000 and hours 24 give a span of 86,400 and a cutoff of 913,600.
  // If the product overflows, the sign of hours picks the end of the range; zero hours cannot
  // overflow.
  if (__builtin_mul_overflow(hours, std::int64_t{3600}, &span)) span = hours > 0 ? kMax : kMin;
  std::int64_t cutoff = 0;
  // Subtracting a positive span can only overflow downwards and a negative one only upwards, so
  // the sign of span tells which end to use.
  if (__builtin_sub_overflow(now, span, &cutoff)) cutoff = span > 0 ? kMin : kMax;
  return cutoff;
}

// Lists the articles as numbered entries with a blank line between them: "1. Title", then its
// summary on the next line. The result is not capped here; the caller shortens it.
std::string digest_list(const std::vector<store::ai::DigestArticle>& articles) {
  std::string out;
  for (std::size_t i = 0; i < articles.size(); ++i) {
    const auto& a = articles[i];
    if (i > 0) out += "\n\n";
    out += std::to_string(i + 1) + ". " + a.title + "\n";
    // Without a stored summary, the first 200 scalars of the content stand in, which keeps one
    // long article from filling the prompt.
    out +=
        a.summary.empty() ? std::string(util::utf8::first_scalars(a.content_text, 200)) : a.summary;
  }
  return out;
}

void register_one_shot(lib::CommandTable& table) {
  table.add("ai_summarize", Mode::Task, [](Invocation& inv) {
    const auto article_id = ARG(inv.arg<std::int64_t>("articleId"));
    const store::Pool& pool = pool_of(inv);
    // The work sits in an inner function returning a Result, so that every early failure reaches
    // the single Outcome::from below.
    auto summary = [&]() -> Result<std::string> {
      // The model is part of the cache key, so it must be resolved even when the summary turns out
      // to be cached.
      auto [client, model] = TRY(model_for(inv, "summarize"));
      const std::string text = TRY(article_text(pool, article_id));
      const std::string system = TRY(summary_system(pool, std::nullopt));
      // Kind, model and content match what ai_summarize_stream uses when it gets no language, so
      // the two commands share cache entries.
      const std::string key = ai::cache_key("summary", model, system + "|" + text);
      const ai::ChatRequest request{system, {}, ai::truncate_for_prompt(text, 3000), 1500};
      if (auto hit = TRY(store::ai::cache_get(pool, key))) return std::move(*hit);
      auto reply = TRY(ai::complete(client, request));
      // As with translation: an empty summary cached would be served for good.
      if (reply.text.empty()) return Error::ai(std::string(kBlankReply));
      cache_or_log(pool, inv.command(), key, "summary", model, reply.text);
      return std::move(reply.text);
    };
    return Outcome::from(summary());
  });

  table.add("ai_translate", Mode::Task, [](Invocation& inv) {
    const auto article_id = ARG(inv.arg<std::int64_t>("articleId"));
    const auto lang = ARG(inv.arg<std::string>("lang"));
    const store::Pool& pool = pool_of(inv);
    auto translation = [&]() -> Result<std::string> {
      auto [client, model] = TRY(model_for(inv, "translate"));
      const std::string text = TRY(article_text(pool, article_id));
      const std::string system = TRY(translate_system(pool, lang));
      // The language is included separately from the system prompt: a custom prompt without
      // "{lang}" is identical for every language, and without this part a French translation could
      // be returned for a German request.
      const std::string key = ai::cache_key("translate", model, system + "|" + lang + "|" + text);
      const ai::ChatRequest request{system, {}, ai::truncate_for_prompt(text, 6000), 4000};
      if (auto hit = TRY(store::ai::cache_get(pool, key))) return std::move(*hit);
      auto reply = TRY(ai::complete(client, request));
      // A blank reply is refused as the stream refuses it, so the cache
      // never serves an empty translation for good.
      if (reply.text.empty()) return Error::ai(std::string(kBlankReply));
      // Only the cache is written; unlike the streamed command, this one saves no article result.
      cache_or_log(pool, inv.command(), key, "translate", model, reply.text);
      return std::move(reply.text);
    };
    return Outcome::from(translation());
  });

  // Returns the results stored for an article, such as those the streamed commands save, without
  // calling a model.
  table.add("ai_article_results", Mode::Task, [](Invocation& inv) {
    const auto article_id = ARG(inv.arg<std::int64_t>("articleId"));
    return Outcome::from(store::ai::article_results(pool_of(inv), article_id));
  });
}

void register_streams(lib::CommandTable& table) {
  table.add("ai_summarize_stream", Mode::Task, [](Invocation& inv) {
    const auto article_id = ARG(inv.arg<std::int64_t>("articleId"));
    const auto lang = ARG(inv.opt<std::string>("lang"));
    const auto id = ARG(inv.channel());
    // Capturing by reference works because stream_reply runs the body before it returns, while the
    // handler's locals still exist.
    return stream_reply(inv, id, [&](const StreamChannel& channel) -> Result<void> {
      const store::Pool& pool = pool_of(inv);
      auto [client, model] = TRY(model_for(inv, "summarize"));
      const std::string text = TRY(article_text(pool, article_id));
      std::string system = TRY(summary_system(pool, lang));
      // Must be built before the next statement, which moves system away.
      std::string content = system + "|" + text;
      StreamTask task =
          article_task(std::move(system), "summary", std::move(content), text, 3000, 1500);
      // An absent language is saved as "", meaning that the summary follows the article's own
      // language.
      task.article_result = StreamTask::ArticleResult{article_id, "summary", lang.value_or("")};
      return run_stream_task(pool, client, model, task, channel);
    });
  });

  table.add("ai_translate_stream", Mode::Task, [](Invocation& inv) {
    const auto article_id = ARG(inv.arg<std::int64_t>("articleId"));
    const auto lang = ARG(inv.arg<std::string>("lang"));
    const auto id = ARG(inv.channel());
    return stream_reply(inv, id, [&](const StreamChannel& channel) -> Result<void> {
      const store::Pool& pool = pool_of(inv);
      auto [client, model] = TRY(model_for(inv, "translate"));
      const std::string text = TRY(article_text(pool, article_id));
      std::string system = TRY(translate_system(pool, lang));
      std::string content = system + "|" + lang + "|" + text;
      StreamTask task =
          article_task(std::move(system), "translate", std::move(content), text, 6000, 4000);
      task.article_result = StreamTask::ArticleResult{article_id, "translate", lang};
      return run_stream_task(pool, client, model, task, channel);
    });
  });

  table.add("ai_interpret_stream", Mode::Task, [](Invocation& inv) {
    const auto article_id = ARG(inv.arg<std::int64_t>("articleId"));
    const auto lang = ARG(inv.opt<std::string>("lang"));
    const auto id = ARG(inv.channel());
    return stream_reply(inv, id, [&](const StreamChannel& channel) -> Result<void> {
      const store::Pool& pool = pool_of(inv);
      auto [client, model] = TRY(model_for(inv, "interpret", "summarize"));
      const std::string text = TRY(article_text(pool, article_id));
      // Interpretation loads no custom prompt; only the language sentence varies.
      std::string system(kInterpretPrompt);
      system += lang ? "用" + *lang + "输出（无论正文是何种语言）。" : "用与正文相同的语言。";
      std::string content = system + "|" + text;
      StreamTask task =
          article_task(std::move(system), "interpret", std::move(content), text, 4000, 3000);
      task.article_result = StreamTask::ArticleResult{article_id, "interpret", lang.value_or("")};
      return run_stream_task(pool, client, model, task, channel);
    });
  });

  table.add("ai_translate_selection_stream", Mode::Task, [](Invocation& inv) {
    const auto text = ARG(inv.arg<std::string>("text"));
    const auto lang = ARG(inv.arg<std::string>("lang"));
    const auto id = ARG(inv.channel());
    return stream_reply(inv, id, [&](const StreamChannel& channel) -> Result<void> {
      const store::Pool& pool = pool_of(inv);
      auto [client, model] = TRY(model_for(inv, "selection_translate", "translate"));
      const std::string passage(util::utf8::trim(text));
      // Stops before any provider call. The model is resolved first, so when no model can be
      // found, that error is the one reported, even for a blank selection.
      if (passage.empty()) return Error::ai("没有选中文字");
      auto custom = TRY(ai::tasks::load_prompt_override(pool, "selection_translate"));
      // Placeholders are filled in a custom prompt only, but the target language line below is
      // added in both cases.
      std::string system = custom ? fill_lang(*custom, lang) : std::string(kSelectionPrompt);
      system += "\n目标语言：" + lang + "。";
      std::string content = system + "|" + lang + "|" + passage;
      // The passage is cached under its own kind but not saved as an article result, as the
      // command receives no article id. The key uses the trimmed passage, so surrounding blanks do
      // not cause a second request.
      StreamTask task =
          article_task(std::move(system), "seltrans", std::move(content), passage, 1200, 3000);
      // Replaces the general message that article_task has just set.
      task.blank_message = std::string(kBlankSelection);
      return run_stream_task(pool, client, model, task, channel);
    });
  });

  table.add("ai_chat_stream", Mode::Task, [](Invocation& inv) {
    const auto article_id = ARG(inv.arg<std::int64_t>("articleId"));
    const auto history = ARG(inv.arg<std::vector<ChatMsg>>("history"));
    const auto question = ARG(inv.arg<std::string>("question"));
    const auto id = ARG(inv.channel());
    return stream_reply(inv, id, [&](const StreamChannel& channel) -> Result<void> {
      const store::Pool& pool = pool_of(inv);
      std::vector<ai::HistoryTurn> turns = chat_turns(history);
      auto [client, model] = TRY(model_for(inv, "interpret", "summarize"));
      const std::string text = TRY(article_text(pool, article_id));
      // Cache kind, article result and blank message all stay unset: chat answers are not stored,
      // and a blank one ends as done rather than as an error.
      StreamTask task;
      // The article goes into the system prompt, so the turns hold only the conversation and the
      // new question is the user text. The 5000 budget applies to the article, not to the history.
      task.request = {std::string(kChatPrompt) + ai::truncate_for_prompt(text, 5000),
                      std::move(turns), question, 1200};
      return run_stream_task(pool, client, model, task, channel);
    });
  });

  table.add("ai_unread_digest_stream", Mode::Task, [](Invocation& inv) {
    const auto since_hours = ARG(inv.arg<std::int64_t>("sinceHours"));
    const auto feed_id = ARG(inv.opt<std::int64_t>("feedId"));
    const auto id = ARG(inv.channel());
    return stream_reply(inv, id, [&](const StreamChannel& channel) -> Result<void> {
      const store::Pool& pool = pool_of(inv);
      auto [client, model] = TRY(model_for(inv, "summarize"));
      const Elapsed now = TRY(clock_now());
      // An absent feedId is passed on as no value. The cutoff saturates, so a huge sinceHours
      // reaches back as far as the range allows instead of wrapping round.
      const auto articles = TRY(store::ai::unread_digest_articles(
          pool, digest_cutoff(now.seconds, since_hours), feed_id));
      // With nothing to digest the stream closes as done without a delta, and no provider call is
      // made.
      if (articles.empty()) return error::ok();
      StreamTask task;
      task.request = {std::string(kDigestPrompt),
                      {},
                      ai::truncate_for_prompt(digest_list(articles), 8000),
                      4000};
      // The cache kind stays empty, so each digest is generated anew from the articles found by
      // this call.
      task.blank_message = std::string(kBlankDigest);
      return run_stream_task(pool, client, model, task, channel);
    });
  });
}

}  // namespace

void register_ai_task_commands(lib::CommandTable& table) {
  register_one_shot(table);
  register_streams(table);
}

}  // namespace commands
