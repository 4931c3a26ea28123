/*
 * Checks the generic setting commands and the prompt commands, sending hand-built JSON payloads
 * and comparing raw reply text. The generic pair accepts a fixed set of keys and validates values
 * per key, while prompts go through their own pair, which trims them. Where a reply alone would
 * not show it, the settings table is read directly to see whether a row was written.
 */
#include "app/commands/ai_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "app/lib/setup.h"
#include "tests/app/commands/command_test.h"

namespace app_commands_ai_settings_test {

namespace {

class AiSettingsCommandsTest : public testing_support::CommandTest {
 protected:
  AiSettingsCommandsTest() { table_ = lib::build_command_table(); }

  std::string reply(const std::string& name, std::string_view payload) {
    return call(name, payload).json;
  }
  // Pastes both strings into the payload without escaping, so callers must not pass quotes or raw
  // control characters.
  std::string set(const std::string& key, const std::string& value) {
    return reply("set_setting", "{\"key\":\"" + key + "\",\"value\":\"" + value + "\"}");
  }
};

// Replies are compared as raw JSON text, so the quotes are part of both constants.
constexpr const char* kRefused =
    "\"该设置须通过专用接口访问 / This setting requires its dedicated API\"";
constexpr const char* kInvalid = "\"设置值无效 / Invalid setting value\"";

TEST_F(AiSettingsCommandsTest, GenericPairRefusesEveryKeyOutsideTheSix) {
  // Two real-looking keys that belong elsewhere, then two near misses: keys are matched exactly,
  // without folding case or trimming.
  for (const char* key : {"proxy_mode", "classify_labels", "Feed_sort_dir", "feed_sort_dir "}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(reply("get_setting", std::string("{\"key\":\"") + key + "\"}"), kRefused);
    EXPECT_EQ(set(key, "nonsense"), kRefused);
  }
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM settings WHERE key = 'proxy_mode'"), 0);
  // An accepted key that has no row reads as null, which is not a refusal.
  EXPECT_EQ(reply("get_setting", R"({"key":"feed_sort_mode"})"), "null");
  EXPECT_FALSE(call("set_setting", R"({"key":"feed_sort_dir","value":1})").ok);
}

TEST_F(AiSettingsCommandsTest, SetSettingStoresOnlyAcceptedValuesAsSent) {
  struct Case {
    const char* key;
    const char* value;
    bool accepted;
  };
  // The refresh interval is tried on both sides of its limits: 59 and 604801 fail, 604800 passes.
  // "+60" and "0060" parse as 60 and pass, while "1800.0" and a number too large for an integer do
  // not.
  const Case cases[] = {
      {"feed_sort_dir", "asc", true},
      {"feed_sort_dir", "ASC", false},
      {"feed_sort_dir", " desc", false},
      {"feed_sort_mode", "added", true},
      {"feed_sort_mode", "manual", false},
      {"lab_integrations", "1", true},
      {"lab_integrations", "01", false},
      {"startup_preload_enabled", "", false},
      {"feed_refresh_interval", "59", false},
      {"feed_refresh_interval", "604800", true},
      {"feed_refresh_interval", "604801", false},
      {"feed_refresh_interval", "1800.0", false},
      {"feed_refresh_interval", "+60", true},
      {"feed_refresh_interval", "0060", true},
      {"feed_refresh_interval", "99999999999999999999", false},
      {"startup_preload_count", "0", false},
      {"startup_preload_count", "1000", true},
      {"startup_preload_count", "-5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // Removes the row left by the previous case, so that a refused value reads back as null and
    // not as an older accepted one.
    sql("DELETE FROM settings WHERE key = ?", c.key);
    EXPECT_EQ(set(c.key, c.value), c.accepted ? "null" : kInvalid);
    // The value comes back as it was sent: "0060" is not rewritten to 60.
    EXPECT_EQ(reply("get_setting", std::string("{\"key\":\"") + c.key + "\"}"),
              c.accepted ? "\"" + std::string(c.value) + "\"" : "null");
  }
}

TEST_F(AiSettingsCommandsTest, PromptsAreStoredTrimmedAndBlankMeansNone) {
  EXPECT_EQ(reply("get_prompt", R"({"task":"summary"})"), "null");
  EXPECT_EQ(
      reply("set_prompt", R"({"task":"summary","value":"\n\n  Be brief.\nTwo lines.\u3000\n"})"),
      "null");
  EXPECT_EQ(reply("get_prompt", R"({"task":"summary"})"), R"("Be brief.\nTwo lines.")");
  EXPECT_EQ(reply("set_prompt", R"({"task":"summary","value":"  \n "})"), "null");
  // Saving a blank prompt leaves a row with an empty value, which reading then reports as no
  // prompt.
  EXPECT_EQ(value<std::string>("SELECT value FROM settings WHERE key = 'prompt_summary'"), "");
  EXPECT_EQ(reply("get_prompt", R"({"task":"summary"})"), "null");
  // A blank row written by other means reads as no prompt too, so the check happens on reading as
  // well as on saving.
  sql("INSERT INTO settings(key,value) VALUES('prompt_translate','   ')");
  EXPECT_EQ(reply("get_prompt", R"({"task":"translate"})"), "null");
  for (const char* task : {"Summary", "interpret", "summary "}) {
    SCOPED_TRACE(task);
    const std::string want = std::string("\"未知 prompt 任务: ") + task + "\"";
    EXPECT_EQ(reply("get_prompt", std::string("{\"task\":\"") + task + "\"}"), want);
    EXPECT_EQ(reply("set_prompt", std::string("{\"task\":\"") + task + "\",\"value\":\"x\"}"),
              want);
  }
  // One row each for summary and translate: the refused task names added none.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM settings WHERE key LIKE 'prompt_%'"), 2);
}

}  // namespace

}  // namespace app_commands_ai_settings_test
