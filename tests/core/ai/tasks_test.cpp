/*
 * Checks the helpers that prepare an AI task: shortening text for a prompt, building cache keys,
 * removing code fences, and finding the model and custom prompt for a feature. The first three are
 * tested as plain string functions. The lookups read a test store, and their tests add rows
 * between the checks, so the later expectations rely on the earlier inserts.
 */
#include "core/ai/tasks.h"

#include <gtest/gtest.h>

#include "core/store/settings.h"
#include "tests/core/store/open_store.h"

namespace core_ai_tasks_test {

namespace {

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

constexpr std::string_view kMarker = "\n\n[…正文过长已截断]";

// The second argument stands for four characters per unit, so 3000 allows 12000 characters,
// whether they take one byte or three. The marker is added on top of that limit.
TEST(TruncateForPromptTest, CountsCharactersNotBytes) {
  EXPECT_EQ(ai::truncate_for_prompt(repeat("a", 12000), 3000), repeat("a", 12000));
  EXPECT_EQ(ai::truncate_for_prompt(repeat("a", 12001), 3000),
            repeat("a", 12000) + std::string(kMarker));
  EXPECT_EQ(ai::truncate_for_prompt(repeat("文", 12000), 3000), repeat("文", 12000));
  EXPECT_EQ(ai::truncate_for_prompt(repeat("文", 12001), 3000),
            repeat("文", 12000) + std::string(kMarker));
  EXPECT_EQ(ai::truncate_for_prompt("😀😀😀", 0), std::string(kMarker));
  // An empty text does not exceed even a limit of zero, so it gets no marker.
  EXPECT_EQ(ai::truncate_for_prompt("", 0), "");
  // One unit keeps four of the five characters, and the emoji counts as one although it has four
  // bytes.
  EXPECT_EQ(ai::truncate_for_prompt("ab😀cd", 1), "ab😀c" + std::string(kMarker));
}

TEST(CacheKeyTest, IsTheHexDigestOfTheJoinedParts) {
  // sha256("summary||")
  EXPECT_EQ(ai::cache_key("summary", "", ""),
            "ed79fe1bad095658bc2a048eb891011ed240b96151eed5a8745aa902b5360612");
  EXPECT_EQ(ai::cache_key("a", "b", "c"), ai::cache_key("a", "b", "c"));
  EXPECT_NE(ai::cache_key("a", "b", "c"), ai::cache_key("b", "a", "c"));
  // The separator is not escaped inside a part: both calls join to "a|b||c" and so share a key.
  EXPECT_EQ(ai::cache_key("a|b", "", "c"), ai::cache_key("a", "b", "|c"));
}

TEST(StripCodeFenceTest, DropsOnlyTheFence) {
  // The language tag is removed in lower case alone; "JSON" stays in the text. Trimming also
  // covers the wide space U+3000.
  const std::pair<const char*, const char*> rows[] = {
      {"```json\n{\"tag\":\"x\"}\n```", "{\"tag\":\"x\"}"},
      {"```JSON\n{}\n```", "JSON\n{}"},
      {"  \u3000{\"a\":1}\n", "{\"a\":1}"},
      {"```", ""},
      {"```\n[1]\n```  ", "[1]"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(ai::tasks::strip_code_fence(in), want) << in;
}

class FeatureModelTest : public testing_support::OpenStore {
 protected:
  void profile(int id, std::string_view protocol, std::string_view key = "k") {
    sql("INSERT INTO ai_profiles(id,name,protocol,base_url,api_key,models,created_at) "
        "VALUES(?,?,?,?,?,'[]',1)",
        id, "p" + std::to_string(id), protocol, "http://h/v1/", key);
  }
  void assign(std::string_view feature, int id, std::string_view model) {
    sql("INSERT INTO ai_assignments(feature,profile_id,model) VALUES(?,?,?)", feature, id, model);
  }
  // Shows the model twice: first as the client will use it, then in brackets as the lookup
  // returned it beside the client.
  std::string lookup(std::string_view primary, std::string_view fallback = {}) {
    auto r = fallback.empty()
                 ? ai::tasks::feature_model_or_error(pool(), sealer(), primary)
                 : ai::tasks::resolve_feature_model(pool(), sealer(), primary, fallback);
    if (!r) return "error: " + error::error_message(r.error());
    return std::string(ai::Protocol::id(r->first.protocol)) + " " + r->first.client.base_url + " " +
           r->first.client.model + " [" + r->second + "]";
  }
};

TEST_F(FeatureModelTest, FindsTheAssignmentOrItsFallback) {
  // With nothing assigned, the message names the fallback feature and not the one asked for.
  EXPECT_EQ(lookup("interpret", "summarize"),
            "error: AI 调用失败: 尚未为「摘要」分配模型，请到设置页 AI 区配置");
  EXPECT_EQ(lookup("classify"), "error: AI 调用失败: 尚未为「分类」分配模型，请到设置页 AI 区配置");
  EXPECT_EQ(lookup("other"), "error: AI 调用失败: 尚未为「该功能」分配模型，请到设置页 AI 区配置");
  profile(1, "claude");
  assign("summarize", 1, " m1 ");
  // The stored protocol "claude" is reported as "anthropic", the base loses its final slash, and
  // the model is trimmed for the client but not in the brackets.
  EXPECT_EQ(lookup("interpret", "summarize"), "anthropic http://h/v1 m1 [ m1 ]");
  profile(2, "nope");
  assign("selection_translate", 2, "m2");
  profile(3, "openai");
  assign("translate", 3, "");
  // An unusable primary profile does not fall back.
  EXPECT_EQ(lookup("selection_translate", "translate"), "error: AI 调用失败: 未知协议: nope");
  // An empty model name is replaced by a default for the client, while the returned name stays
  // empty.
  EXPECT_EQ(lookup("translate"), "openai-chat http://h/v1 gpt-5-mini []");
}

TEST_F(FeatureModelTest, CustomPromptsCountOnlyWhenNotBlank) {
  // The "?" stands in for a failed load, so an error cannot pass as "no custom prompt".
  EXPECT_EQ(ai::tasks::load_prompt_override(pool(), "summary").value_or("?"), std::nullopt);
  set_setting("prompt_summary", " \n\t ");
  EXPECT_EQ(ai::tasks::load_prompt_override(pool(), "summary").value_or("?"), std::nullopt);
  set_setting("prompt_translate", "  my prompt ");
  // Blankness decides whether the prompt counts, but a prompt that counts keeps its outer spaces.
  EXPECT_EQ(ai::tasks::load_prompt_override(pool(), "translate").value_or("?"), "  my prompt ");
}

}  // namespace

}  // namespace core_ai_tasks_test
