/*
 * Runs the AI commands that work on articles, both the streams that answer over a channel and the
 * one-shot calls that answer in their outcome, against a fake provider. A test assigns a model to
 * a feature, inserts an article and calls run() or reply(); it then compares the channel messages,
 * the provider's logged requests, and the ai_cache and article_ai_results rows. Failures inside a
 * stream arrive as a last channel message while the outcome is still null; malformed arguments
 * fail the outcome and send nothing. Model names starting with "fake-" make the provider
 * misbehave.
 */
#include "app/commands/ai_tasks.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/store/ai.h"
#include "core/util/utf8.h"
#include "core/util/util.h"
#include "tests/app/commands/command_test.h"
#include "tests/support/ai_fakes.h"

namespace app_commands_ai_tasks_test {

namespace {

using nlohmann::json;
using testing_support::FakeProvider;

// Sealed into profile 1 by the fixture. The key test at the end searches replies and messages for
// it.
constexpr std::string_view kKey = "sk-live-9f3c7a1e-never-shown";
// Shared by the commands on whole articles; the selection stream and the digest have wordings of
// their own.
constexpr std::string_view kBlank =
    "AI 调用失败: 模型没有输出文本（若是思考型模型，请更换模型或在 AI 设置调整分配）";

// A page that records what reaches each of its channels, and can close one
// after a number of messages: later sends are lost, as on a closed page.
class RecordingApp : public testing_support::FakeApp {
 public:
  // The limit applies to each channel separately: after close_after(1), every channel keeps its
  // first message and silently drops the rest.
  void send_channel(std::uint64_t id, std::string_view message) override {
    std::lock_guard lock(mu_);
    if (close_after_ && received_[id].size() >= *close_after_) return;
    received_[id].emplace_back(message);
  }
  // Returns a copy made under the lock. An id that received nothing gives an empty list, because
  // the lookup creates the entry.
  std::vector<std::string> received(std::uint64_t id) {
    std::lock_guard lock(mu_);
    return received_[id];
  }
  void close_after(std::size_t count) {
    std::lock_guard lock(mu_);
    close_after_ = count;
  }

 private:
  std::mutex mu_;
  std::map<std::uint64_t, std::vector<std::string>> received_;  // Guarded by mu_
  std::optional<std::size_t> close_after_;                      // Guarded by mu_
};

// Assembled by hand because the json type would sort "text" before "type", while the tests compare
// messages byte for byte. Only the text itself is encoded by the library.
std::string delta(std::string_view text) {
  return R"({"type":"delta","text":)" + json(std::string(text)).dump() + "}";
}
const std::string kDone = R"({"type":"done"})";
std::string error_message(std::string_view text) {
  return R"({"type":"error","message":)" + json(std::string(text)).dump() + "}";
}

// The complete message sequence of a successful stream that went to the provider: its deltas
// untouched, then done.
std::vector<std::string> streamed_reply() {
  std::vector<std::string> out;
  for (const auto& d : FakeProvider::deltas()) out.push_back(delta(d));
  out.push_back(kDone);
  return out;
}
// The form that is cached, stored per article and returned by the one-shot commands, whereas the
// live deltas keep their outer whitespace.
std::string trimmed_reply() { return std::string(util::utf8::trim(FakeProvider::reply_text())); }

class AiTaskTest : public testing_support::CommandTest {
 protected:
  AiTaskTest() {
    commands::register_ai_task_commands(table_);
    // Has the server close a connection after one request. It is set before start() so that it
    // holds from the first connection.
    provider_.http().server().set_keep_alive_max_count(1);
    provider_.start();
    sql("INSERT INTO ai_profiles (id, name, protocol, base_url, created_at) VALUES (1, 'p', "
        "'openai-chat', ?, 1)",
        provider_.base_url() + "/v1");
    // The rest of the profile is plain SQL, but the key goes through the store so that it is
    // sealed with the sealer the commands use to open it.
    auto sealed = store::ai::set_profile_api_key(pool(), state_->sealer, 1, kKey);
    EXPECT_TRUE(sealed.ok());
    // Feed 2 has an ebook address; the digest test relies on its articles being left out.
    sql("INSERT INTO feeds (id, url, title, created_at) VALUES (1, 'https://a.example/f', 'A', 1),"
        " (2, 'ebook://epub/ab12', 'Book', 1)");
  }

  // Points the feature at profile 1. Assigning it again only changes the model, so a test can
  // switch to a misbehaving one midway.
  void assign(std::string_view feature, std::string_view model = "m1") {
    sql("INSERT INTO ai_assignments (feature, profile_id, model) VALUES (?, 1, ?) "
        "ON CONFLICT(feature) DO UPDATE SET model = excluded.model",
        feature, model);
  }
  // The counter gives each article its own guid, so the same text can be inserted repeatedly. The
  // default publication time of 0 puts an article far outside a short digest window.
  std::int64_t article(std::string_view text, std::int64_t feed = 1, std::int64_t published = 0,
                       std::string_view title = "T", std::string_view summary = "") {
    return value<std::int64_t>(
        "INSERT INTO articles (feed_id, guid, title, summary, content_text, published_at, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, 1) RETURNING id",
        feed, "g" + std::to_string(++guid_), title, summary, text, published);
  }

  // The call as the shell makes it; `payload` gets the channel.
  lib::Outcome run(const std::string& name, json payload) {
    // A fresh channel per run, so messages() shows the last run alone and not what earlier runs
    // sent.
    payload["channel"] = "__CHANNEL__:" + std::to_string(++channel_);
    return dispatch(name, payload.dump());
  }
  // Turns the callback into a blocking call. Waiting on the future keeps the promise, captured by
  // reference, alive until the callback has run. Tests read messages() right after this, so they
  // also depend on a command settling after its last send.
  lib::Outcome dispatch(const std::string& name, const std::string& payload) {
    std::promise<lib::Outcome> done;
    auto context = std::make_shared<lib::CommandContext>(lib::CommandContext{page_, state_});
    EXPECT_TRUE(table_.dispatch(name, lib::dispatch::payload_from_text(payload), "main", context,
                                rt_, [&](lib::Outcome o) { done.set_value(std::move(o)); }));
    return done.get_future().get();
  }
  // What the last run's channel received.
  std::vector<std::string> messages() { return page_.received(channel_); }
  // The reply text of a one-shot call, or "failed: " and its failure text.
  std::string reply(const std::string& name, const json& payload) {
    // Adds no channel to the payload, which is why it suits the one-shot commands and not the
    // streams.
    auto r = dispatch(name, payload.dump());
    const auto text = json::parse(r.json).get<std::string>();
    return r.ok ? text : "failed: " + text;
  }

  // Requests the provider answered, once at least `expected` are logged: a
  // hit is logged just after its answer went out.
  std::size_t provider_calls(std::size_t expected) {
    return provider_.http().wait_for_hits(expected, std::chrono::seconds(30)).size();
  }
  // The request bodies the provider received, in order.
  json request(std::size_t index) {
    // Counts from the last clear_hits(). If the request does not arrive in time, the result is a
    // null value and the caller's comparison fails.
    auto hits = provider_.http().wait_for_hits(index + 1, std::chrono::seconds(30));
    return index < hits.size() ? json::parse(hits[index].body) : json();
  }
  // Flattens a row to "kind:model:result", so a whole table can be compared with a list of
  // strings.
  std::vector<std::string> cache_rows() {
    std::vector<std::string> out;
    auto rows = store::pool::query_all(
        pool(), "SELECT kind || ':' || model || ':' || result AS r FROM ai_cache ORDER BY kind",
        store::db::column<std::string>("r"));
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : out;
  }
  // Flattens a row to "article:kind:lang:result". An empty language leaves two colons in a row, as
  // in "5:summary::text".
  std::vector<std::string> result_rows() {
    auto rows = store::pool::query_all(
        pool(),
        "SELECT article_id || ':' || kind || ':' || lang || ':' || result AS r "
        "FROM article_ai_results ORDER BY kind, lang",
        store::db::column<std::string>("r"));
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<std::string>();
  }

  FakeProvider provider_;
  RecordingApp page_;
  std::uint64_t channel_ = 0;
  int guid_ = 0;
};

// The four streamed commands that cache their replies, each through the
// same scenarios.
struct CachedStream {
  const char* command;
  // The feature that the tests assign a model to before running the command.
  const char* feature;
  const char* cache_kind;
  // Left unset for the selection stream, which has no article to keep a result for.
  std::optional<std::string> result;  // "{kind}:{lang}" when kept per article
  std::string blank_error;
};

// The kind in the cache need not match the feature name: summarize is cached as summary,
// selection_translate as seltrans. A summary requested with a null language is stored under an
// empty one.
const CachedStream kCachedStreams[] = {
    {"ai_summarize_stream", "summarize", "summary", "summary:", std::string(kBlank)},
    {"ai_translate_stream", "translate", "translate", "translate:英文", std::string(kBlank)},
    {"ai_interpret_stream", "interpret", "interpret", "interpret:中文", std::string(kBlank)},
    {"ai_translate_selection_stream", "selection_translate", "seltrans", std::nullopt,
     "AI 调用失败: 模型没有输出文本（若是思考型模型，可能思考耗尽了 token 上限；请更换模型或在 AI "
     "设置调整分配）"},
};

class CachedStreamTest : public AiTaskTest {
 protected:
  // The selection stream takes text and ignores the article id. Its blanks and line break are
  // there to be trimmed.
  json payload(const CachedStream& c, std::int64_t id) {
    const std::string name = c.command;
    if (name == "ai_summarize_stream") return {{"articleId", id}, {"lang", nullptr}};
    if (name == "ai_translate_stream") return {{"articleId", id}, {"lang", "英文"}};
    if (name == "ai_interpret_stream") return {{"articleId", id}, {"lang", "中文"}};
    return {{"text", "  Guten Morgen \n"}, {"lang", "中文"}};
  }
  // Assumes the default model m1 of assign(), since the model is part of the flattened row.
  std::vector<std::string> cached(const CachedStream& c) {
    return {std::string(c.cache_kind) + ":m1:" + trimmed_reply()};
  }
  // An empty list for commands without a per-article result, so callers can compare
  // unconditionally.
  std::vector<std::string> stored_result(const CachedStream& c, std::int64_t id,
                                         const std::string& text) {
    if (!c.result) return {};
    return {std::to_string(id) + ":" + *c.result + ":" + text};
  }
};

TEST_F(CachedStreamTest, MissStreamsUntrimmedDeltasAndCachesTheTrimmedReply) {
  for (const auto& c : kCachedStreams) {
    SCOPED_TRACE(c.command);
    // The scenarios share one database, so rows and hits of the previous command are removed
    // before the exact comparisons below.
    sql("DELETE FROM ai_cache");
    sql("DELETE FROM article_ai_results");
    provider_.http().clear_hits();
    assign(c.feature);
    const auto id = article("Some article text");

    auto first = run(c.command, payload(c, id));
    EXPECT_EQ(first.json, "null");
    EXPECT_EQ(messages(), streamed_reply());
    EXPECT_EQ(cache_rows(), cached(c));
    EXPECT_EQ(result_rows(), stored_result(c, id, trimmed_reply()));
    // One request so far; the same number is expected again after the repeated call.
    EXPECT_EQ(provider_calls(1), 1u);

    // The same call again: the whole cached text as one delta, no provider
    // call, the article's row left as it was.
    sql("UPDATE article_ai_results SET updated_at = 7, result = 'kept'");
    EXPECT_EQ(run(c.command, payload(c, id)).json, "null");
    EXPECT_EQ(messages(), (std::vector<std::string>{delta(trimmed_reply()), kDone}));
    EXPECT_EQ(provider_calls(1), 1u);
    // Had the cached answer been written back, the row would hold the trimmed reply again instead
    // of "kept".
    EXPECT_EQ(result_rows(), stored_result(c, id, "kept"));
  }
}

TEST_F(CachedStreamTest, BlankReplyIsAnErrorAndWritesNothing) {
  for (const auto& c : kCachedStreams) {
    SCOPED_TRACE(c.command);
    // This model answers with whitespace only.
    assign(c.feature, "fake-blank");
    auto out = run(c.command, payload(c, article("text")));
    EXPECT_EQ(out.json, "null");
    std::vector<std::string> want;
    // Blank deltas are passed on as they arrive, because the stream cannot know yet that nothing
    // else follows. The error then takes the place of done.
    for (const auto& d : FakeProvider::blank_deltas()) want.push_back(delta(d));
    want.push_back(error_message(c.blank_error));
    EXPECT_EQ(messages(), want);
    // Caching a blank reply would serve it on later calls without asking the provider again.
    EXPECT_TRUE(cache_rows().empty());
    EXPECT_TRUE(result_rows().empty());
  }
}

TEST_F(CachedStreamTest, ChannelClosedMidStreamStillWritesTheRows) {
  // Set once before the loop, as the limit counts per channel and each run opens a new one.
  page_.close_after(1);
  for (const auto& c : kCachedStreams) {
    SCOPED_TRACE(c.command);
    sql("DELETE FROM ai_cache");
    sql("DELETE FROM article_ai_results");
    assign(c.feature);
    const auto id = article("closed page");
    EXPECT_EQ(run(c.command, payload(c, id)).json, "null");
    EXPECT_EQ(messages(), std::vector<std::string>{delta(FakeProvider::deltas()[0])});
    // The sends after the first delta were lost, yet the full reply is stored: the stream reads
    // the provider to its end whether or not the page still listens.
    EXPECT_EQ(cache_rows(), cached(c));
    EXPECT_EQ(result_rows(), stored_result(c, id, trimmed_reply()));
  }
}

TEST_F(AiTaskTest, StreamsSendTheirPromptsAndCappedText) {
  // Interpreting falls back to the summarize assignment and selection translation to the translate
  // one, so these two cover the five rows below.
  assign("summarize");
  assign("translate");
  // One character over the summary's limit of 12000, so the cut and its marker appear while the
  // other commands send all 12001.
  const std::string long_text(12001, 'a');
  const auto id = article(long_text);
  // A saved prompt replaces the built-in one, with both {lang} marks filled in. The blank summary
  // prompt counts as unset, so the built-in text is expected.
  sql("INSERT INTO settings (key, value) VALUES ('prompt_translate', 'To {lang}, {lang}!'),"
      " ('prompt_summary', '  ')");
  const std::string marker = "\n\n[…正文过长已截断]";
  struct Row {
    const char* command;
    json payload;
    std::string system;
    std::string user;
  };
  // Row i is checked against the provider's request i, so each row must cause exactly one request.
  // A row answered from the cache would shift the ones after it. The two summary rows differ in
  // language and therefore do not share an entry.
  const Row rows[] = {
      {"ai_summarize_stream",
       {{"articleId", id}},
       "你是 RSS 阅读器内置的摘要助手。输出 3-5 条要点，每条一句话，只输出要点本身，不要寒暄。\n"
       "输出语言：与正文相同。",
       std::string(12000, 'a') + marker},
      {"ai_summarize_stream",
       {{"articleId", id}, {"lang", "日语"}},
       "你是 RSS 阅读器内置的摘要助手。输出 3-5 条要点，每条一句话，只输出要点本身，不要寒暄。\n"
       "输出语言：日语（无论正文是何种语言，都用日语输出）。",
       std::string(12000, 'a') + marker},
      {"ai_translate_stream", {{"articleId", id}, {"lang", "英文"}}, "To 英文, 英文!", long_text},
      {"ai_interpret_stream",
       {{"articleId", id}},
       "你是一位犀利的阅读伙伴。对给定文章做深度解读：核心论点、论据结构、作者立场与潜在偏见、值得"
       "质"
       "疑的点、延伸阅读方向。用与正文相同的语言。",
       long_text},
      {"ai_translate_selection_stream",
       {{"text", " 猫 "}, {"lang", ""}},
       "请翻译选中句子，标出包含的语法，固定句式，以及选出你认为的关键词并简单解读，标记词性。\n排"
       "版要"
       "求：先输出译文（单独一节），再依次输出「语法」「固定句式」「关键词」小节。\n目标语言：。",
       "猫"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].command);
    EXPECT_EQ(run(rows[i].command, rows[i].payload).json, "null");
    EXPECT_EQ(messages().back(), kDone);
    const json body = request(i);
    // Stops on a wrong count because both messages are indexed next: the system prompt, then the
    // text.
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["content"], rows[i].system);
    EXPECT_EQ(body["messages"][1]["content"], rows[i].user);
  }
}

TEST_F(AiTaskTest, CacheKeyCoversTheUncutText) {
  assign("summarize");
  const std::string head(12000, 'a');
  // Each pass inserts a new article. The first two differ only past the cut, so the provider sees
  // the same text but is asked twice. The third repeats the first one's full text and is served
  // from the cache, although it is another article.
  for (const char* tail : {"b", "c", "b"}) {
    run("ai_summarize_stream", {{"articleId", article(head + tail)}});
  }
  EXPECT_EQ(provider_calls(2), 2u);
  // Confirms that the requests carried equal text, so the two calls can only be explained by a key
  // taken from the text before the cut.
  EXPECT_EQ(request(0)["messages"][1], request(1)["messages"][1]);
  // A single delta with the trimmed reply is the mark of a cached answer.
  EXPECT_EQ(messages(), (std::vector<std::string>{delta(trimmed_reply()), kDone}));
}

TEST_F(AiTaskTest, StreamErrorsComeInFlowOrder) {
  struct Row {
    const char* command;
    json payload;
    const char* assigned;  // nullptr: nothing assigned
    std::string error;
  };
  // Article 99 does not exist and the first selection is blank, yet the missing assignment is what
  // gets reported: it is checked first. The last rows add an assignment and so reach the next
  // check, for empty text or a missing article.
  const Row rows[] = {
      {"ai_summarize_stream",
       {{"articleId", 99}},
       nullptr,
       "AI 调用失败: 尚未为「摘要」分配模型，请到设置页 AI 区配置"},
      {"ai_interpret_stream",
       {{"articleId", 99}},
       nullptr,
       "AI 调用失败: 尚未为「摘要」分配模型，请到设置页 AI 区配置"},
      {"ai_chat_stream",
       {{"articleId", 99}, {"history", json::array()}, {"question", "q"}},
       nullptr,
       "AI 调用失败: 尚未为「摘要」分配模型，请到设置页 AI 区配置"},
      {"ai_translate_selection_stream",
       {{"text", "  "}, {"lang", "中文"}},
       nullptr,
       "AI 调用失败: 尚未为「翻译」分配模型，请到设置页 AI 区配置"},
      {"ai_translate_stream",
       {{"articleId", 99}, {"lang", "中文"}},
       nullptr,
       "AI 调用失败: 尚未为「翻译」分配模型，请到设置页 AI 区配置"},
      {"ai_unread_digest_stream",
       {{"sinceHours", 24}},
       nullptr,
       "AI 调用失败: 尚未为「摘要」分配模型，请到设置页 AI 区配置"},
      {"ai_translate_selection_stream",
       {{"text", " \n"}, {"lang", "中文"}},
       "translate",
       "AI 调用失败: 没有选中文字"},
      {"ai_summarize_stream", {{"articleId", 99}}, "summarize", "记录不存在: 99"},
      {"ai_chat_stream",
       {{"articleId", 99}, {"history", json::array()}, {"question", "q"}},
       "summarize",
       "记录不存在: 99"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command + std::string(" ") + row.payload.dump());
    // Starts each row without assignments, since one left over would hide the first error.
    sql("DELETE FROM ai_assignments");
    if (row.assigned) assign(row.assigned);
    EXPECT_EQ(run(row.command, row.payload).json, "null");
    // The error is the sole message; no done follows it.
    EXPECT_EQ(messages(), std::vector<std::string>{error_message(row.error)});
  }
  EXPECT_EQ(provider_calls(0), 0u);
}

TEST_F(AiTaskTest, RefusedArgumentsSendNothing) {
  assign("summarize");
  assign("translate");
  const auto id = article("x");
  // Uses dispatch() directly because run() would overwrite the channel with a valid one.
  const json bad_channel = {{"articleId", id}, {"channel", "abc"}};
  auto out = dispatch("ai_summarize_stream", bad_channel.dump());
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(json::parse(out.json),
            "invalid args `channel` for command `ai_summarize_stream`: invalid channel value "
            "`abc`, expected a string in the `__CHANNEL__:ID` format");
  // Translation needs a language, so null is refused here, whereas the summary accepts it.
  out = run("ai_translate_stream", {{"articleId", id}, {"lang", nullptr}});
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(messages().empty());
  // The turn has a role but no content, which must fail the arguments as a whole before anything
  // is sent.
  const json no_content = json::array({json{{"role", "user"}}});
  out = run("ai_chat_stream", {{"articleId", id}, {"history", no_content}, {"question", ""}});
  EXPECT_EQ(json::parse(out.json),
            "invalid args `history` for command `ai_chat_stream`: missing field `content`");
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(provider_calls(0), 0u);
}

TEST_F(AiTaskTest, ChatSendsTheHistoryAsTurnsAndKeepsNothing) {
  // The chat uses the interpret assignment when there is one. The blank model is chosen to show
  // that an empty answer ends normally here.
  assign("interpret", "fake-blank");
  const auto id = article("the article");
  // Covers the accepted shapes of a turn: an object, or an array of role and content. Only the
  // exact role "assistant" is kept; "Assistant" and "system" become user turns, so a history
  // cannot add system text.
  const json history = json::array({{{"role", "assistant"}, {"content", "a1"}},
                                    {{"role", "Assistant"}, {"content", "u1"}},
                                    json::array({"system", "u2"}),
                                    {{"role", "assistant"}, {"content", "a2"}},
                                    {{"role", "assistant"}, {"content", "a3"}}});
  EXPECT_EQ(
      run("ai_chat_stream", {{"articleId", id}, {"history", history}, {"question", " why "}}).json,
      "null");
  // A blank answer is no failure for the chat.
  EXPECT_EQ(messages().back(), kDone);
  const json sent = request(0)["messages"];
  // The article travels inside the system prompt. Neighbouring turns of one role are not merged,
  // and the question comes last with its blanks intact.
  const json want = json::array(
      {{{"role", "system"},
        {"content",
         "你是 RSS "
         "阅读器内置的阅读助手，围绕以下文章回答用户问题。用与文章相同的语言。\n\n===文章内容==="
         "\nthe article"}},
       {{"role", "assistant"}, {"content", "a1"}},
       {{"role", "user"}, {"content", "u1"}},
       {{"role", "user"}, {"content", "u2"}},
       {{"role", "assistant"}, {"content", "a2"}},
       {{"role", "assistant"}, {"content", "a3"}},
       {{"role", "user"}, {"content", " why "}}});
  EXPECT_EQ(sent, want);
  // Chat answers are not reused, so neither table may gain a row.
  EXPECT_TRUE(cache_rows().empty());
  EXPECT_TRUE(result_rows().empty());
}

TEST_F(AiTaskTest, DigestListsRecentUnreadArticlesNewestFirst) {
  assign("summarize");
  // With no articles yet there is nothing to summarise: the stream ends at once and the provider
  // is not asked.
  EXPECT_EQ(run("ai_unread_digest_stream", {{"sinceHours", 1}}).json, "null");
  EXPECT_EQ(messages(), std::vector<std::string>{kDone});
  EXPECT_EQ(provider_calls(0), 0u);

  // The window is one hour, 3600 seconds. "Old" lies 7200 seconds back and falls out; the articles
  // at 60 and 30 seconds stay. The book chapter and the article already read are the newest two,
  // so a missing filter would put them at the top.
  const std::int64_t now = util::unix_now();
  article("old", 1, now - 7200, "Old");
  article(std::string(300, 'x'), 1, now - 60, "No summary");
  article("body", 1, now - 30, "With summary", "  ");
  article("chapter", 2, now - 10, "Book chapter");
  sql("INSERT INTO articles (feed_id, guid, title, content_text, published_at, read, created_at)"
      " VALUES (1, 'read', 'Read', 'r', ?, 1, 1)",
      now - 5);
  // A null feed means that the digest is not limited to one feed.
  EXPECT_EQ(run("ai_unread_digest_stream", {{"sinceHours", 1}, {"feedId", nullptr}}).json, "null");
  EXPECT_EQ(messages(), streamed_reply());
  const json sent = request(0)["messages"];
  EXPECT_EQ(
      sent[0]["content"],
      "你是 RSS 阅读器的摘要助手。下面是用户未读文章的标题与摘要。生成一份结构化简报：按主题归组，"
      "每组给出一两句要点；结尾给一段「建议优先阅读」（最多 3 篇，给标题）。用与文章相同的语言。");
  // The newer article comes first. Its summary of two blanks is used as it is, while an empty
  // summary is replaced by the first 200 characters of the 300 in the text.
  EXPECT_EQ(sent[1]["content"], "1. With summary\n  \n\n2. No summary\n" + std::string(200, 'x'));

  // Hour counts at the ends of the range saturate instead of overflowing.
  const auto kMin = std::numeric_limits<std::int64_t>::min();
  const auto kMax = std::numeric_limits<std::int64_t>::max();
  // The smallest count puts the start of the window beyond any article, so the digest is empty. A
  // wrapped multiplication could have let articles in.
  run("ai_unread_digest_stream", {{"sinceHours", kMin}});
  EXPECT_EQ(messages(), std::vector<std::string>{kDone});
  // The largest count reaches back to the earliest times, so there is text to send.
  run("ai_unread_digest_stream", {{"sinceHours", kMax}, {"feedId", 1}});
  EXPECT_EQ(messages(), streamed_reply());
  // Index 1 is right because the run with the smallest count sent no request. Eighteen bytes cover
  // the first title, the line break and the two blanks of its summary.
  EXPECT_EQ(request(1)["messages"][1]["content"].get<std::string>().substr(0, 18),
            "1. With summary\n  ");

  assign("summarize", "fake-blank");
  // The digest has its own message for a blank reply, which names the feature to reassign.
  run("ai_unread_digest_stream", {{"sinceHours", 1}, {"feedId", 1}});
  EXPECT_EQ(messages().back(),
            error_message("AI 调用失败: 模型没有输出正文（思考型模型可能在 token 上限内只做了思考；"
                          "已提高上限仍如此的话，请为「摘要」分配非思考型模型）"));
  // Holds after several digests, successful and failed: none of them is cached.
  EXPECT_TRUE(cache_rows().empty());
}

TEST_F(AiTaskTest, OneShotCommandsShareTheStreamsCache) {
  assign("summarize");
  assign("translate");
  const auto id = article("text");
  // Here the one-shot call fills the cache and the stream reads it; the translation below goes the
  // other way round.
  EXPECT_EQ(reply("ai_summarize", {{"articleId", id}}), trimmed_reply());
  EXPECT_EQ(provider_calls(1), 1u);
  // The stream without a language asks the same question: answered from the cache.
  run("ai_summarize_stream", {{"articleId", id}});
  EXPECT_EQ(messages(), (std::vector<std::string>{delta(trimmed_reply()), kDone}));
  EXPECT_EQ(provider_calls(1), 1u);

  run("ai_translate_stream", {{"articleId", id}, {"lang", "中文"}});
  EXPECT_EQ(reply("ai_translate", {{"articleId", id}, {"lang", "中文"}}), trimmed_reply());
  // One request for the summary and one for the translation, out of four calls.
  EXPECT_EQ(provider_calls(2), 2u);
  EXPECT_EQ(
      request(1)["messages"][0]["content"],
      "你是翻译引擎。把正文翻译成中文，保留原有段落与小标题结构，只输出译文，不要解释。若正文已经"
      "是中文，不要翻译，只输出一行标记 [[SAME_LANGUAGE]]。");
  // A one-shot failure comes back as the failed outcome itself, since there is no channel to carry
  // it.
  EXPECT_EQ(reply("ai_summarize", {{"articleId", 99}}), "failed: 记录不存在: 99");
  // Only the streams keep per-article results.
  EXPECT_EQ(result_rows(),
            std::vector<std::string>{std::to_string(id) + ":translate:中文:" + trimmed_reply()});
}

TEST_F(AiTaskTest, BlankOneShotRepliesAreRefusedAndNotCached) {
  struct Case {
    const char* feature;
    const char* command;
    const char* stream;
    json extra;
  };
  const Case cases[] = {
      {"translate", "ai_translate", "ai_translate_stream", {{"lang", "中文"}}},
      {"summarize", "ai_summarize", "ai_summarize_stream", json::object()},
  };
  // A running total, because the provider's log is not cleared between the cases.
  std::size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    assign(c.feature, "fake-blank");
    const auto id = article("text");
    json args = c.extra;
    args["articleId"] = id;
    // The one-shot calls treat a blank reply as the same error as the streams do.
    EXPECT_EQ(reply(c.command, args), "failed: " + std::string(kBlank));
    EXPECT_TRUE(cache_rows().empty());
    // So a later stream asks the provider again instead of serving "".
    run(c.stream, args);
    EXPECT_EQ(messages().back(), error_message(kBlank));
    // One request from the one-shot call and one from the stream: the totals are 2 and then 4.
    calls += 2;
    EXPECT_EQ(provider_calls(calls), calls);
  }
}

TEST_F(AiTaskTest, OneShotReplyOutlivesAFailedCacheWrite) {
  assign("summarize");
  assign("translate");
  const auto id = article("text");
  // Makes each insert into the cache fail while reading it still works, so the lookup before the
  // request is not disturbed.
  sql("CREATE TRIGGER refuse_cache BEFORE INSERT ON ai_cache BEGIN "
      "SELECT RAISE(ABORT, 'database is locked'); END");
  // The reply is already paid for, so the one-shot commands return it even though it could not be
  // saved.
  EXPECT_EQ(reply("ai_summarize", {{"articleId", id}}), trimmed_reply());
  EXPECT_EQ(reply("ai_translate", {{"articleId", id}, {"lang", "中文"}}), trimmed_reply());
  EXPECT_TRUE(cache_rows().empty());
  // The streams report the failed write after their deltas.
  run("ai_summarize_stream", {{"articleId", id}});
  // The error comes last, in place of done, with the trigger's text inside the database message.
  EXPECT_EQ(
      messages().back(),
      error_message("数据库错误: error returned from database: (code: 1811) database is locked"));
  // The stream stops at the failed cache write, so it does not store the article's result either.
  EXPECT_TRUE(result_rows().empty());
}

TEST_F(AiTaskTest, NoReplyOrMessageHoldsTheApiKey) {
  const auto id = article("text");
  std::vector<std::string> seen;
  // Both models make the provider answer with an error that repeats the key it was sent.
  for (const char* model : {"fake-401", "fake-500"}) {
    assign("summarize", model);
    assign("translate", model);
    seen.push_back(reply("ai_summarize", {{"articleId", id}}));
    seen.push_back(reply("ai_translate", {{"articleId", id}, {"lang", "中文"}}));
    for (const char* command : {"ai_summarize_stream", "ai_interpret_stream"}) {
      run(command, {{"articleId", id}});
      for (auto& m : messages()) seen.push_back(m);
    }
    run("ai_chat_stream", {{"articleId", id}, {"history", json::array()}, {"question", "q"}});
    for (auto& m : messages()) seen.push_back(m);
  }
  // Five requests per model: two one-shot calls, two streams and the chat. Reaching ten also shows
  // that failures are not cached.
  EXPECT_EQ(provider_calls(10), 10u);
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen[0].find("OpenAI Chat HTTP 401 API key 无效或权限不足"), std::string::npos)
      << seen[0];
  // Requiring the mark as well as the absence of the key proves that the provider's echo did reach
  // each text and was replaced there. Without it, a message that simply dropped the echo would
  // pass.
  for (const auto& text : seen) {
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
  }
}

TEST_F(AiTaskTest, ArticleResultsListNewestFirst) {
  const auto id = article("text");
  // The update times 5, 9 and 7 differ from the insertion order, so only sorting by time, newest
  // first, gives translate, interpret, summary.
  sql("INSERT INTO article_ai_results (article_id, kind, lang, result, updated_at) VALUES"
      " (?, 'summary', '', 's', 5), (?, 'translate', '中文', 't', 9), (?, 'interpret', 'x', 'i', "
      "7)",
      id, id, id);
  EXPECT_EQ(dispatch("ai_article_results", json{{"articleId", id}}.dump()).json,
            R"([{"kind":"translate","lang":"中文","result":"t"},)"
            R"({"kind":"interpret","lang":"x","result":"i"},)"
            R"({"kind":"summary","lang":"","result":"s"}])");
  // An unknown article gives an empty list, not a missing-record error as the generating commands
  // do.
  EXPECT_EQ(dispatch("ai_article_results", R"({"articleId":404})").json, "[]");
}

}  // namespace

}  // namespace app_commands_ai_tasks_test
