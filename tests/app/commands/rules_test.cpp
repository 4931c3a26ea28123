/*
 * Sends the rule commands through the application's full command table and compares whole replies,
 * so ids, order and field names are all pinned. The fixture fixes the clock, which makes
 * created_at predictable. Rules are added, changed and removed by commands alone, and list_rules
 * then shows what the store has kept.
 */
#include "app/commands/rules.h"

#include <gtest/gtest.h>

#include <string>

#include "app/lib/setup.h"
#include "core/util/util.h"
#include "tests/app/commands/command_test.h"

namespace app_commands_rules_test {

namespace {

class RuleCommandsTest : public testing_support::CommandTest {
 protected:
  RuleCommandsTest() {
    // Replaces the fixture's table with the complete one, so the test also covers the registration
    // of these commands.
    table_ = lib::build_command_table();
    // The clock counts nanoseconds: 1,700,000,000 seconds times 1,000,000,000 still fits into 64
    // bits, and the replies show it as 1700000000.
    util::test_only_set_clock([] { return std::int64_t{1'700'000'000} * 1'000'000'000; });
  }
  // The clock is set through a free function and would otherwise stay fixed for later tests.
  ~RuleCommandsTest() override { util::test_only_set_clock({}); }

  // The reply text, successful or not.
  std::string reply(const std::string& name, std::string_view payload = "{}") {
    return call(name, payload).json;
  }
};

TEST_F(RuleCommandsTest, TheFourCommandsAreTasks) {
  for (const char* name : {"add_rule", "list_rules", "set_rule_enabled", "delete_rule"}) {
    EXPECT_EQ(table_.mode(name), lib::dispatch::Mode::Task) << name;
  }
}

TEST_F(RuleCommandsTest, AddedRulesAreListedSwitchedAndDeleted) {
  // Arguments use matchType while the reply uses match_type. The pattern comes back with its
  // blanks, so it is stored as typed.
  EXPECT_EQ(reply("add_rule", R"({"field":"title","matchType":"keywords",)"
                              R"("pattern":" Rust ,Go","action":"star","priority":5})"),
            R"({"id":1,"field":"title","match_type":"keywords","pattern":" Rust ,Go",)"
            R"("action":"star","enabled":true,"priority":5,"created_at":1700000000})");
  // This rule gets id 2 and the next one id 3, which the calls below rely on.
  ASSERT_TRUE(call("add_rule", R"({"field":"tag","matchType":"regex","pattern":"^$",)"
                               R"("action":"pin","priority":9})")
                  .ok);
  ASSERT_TRUE(call("add_rule", R"({"field":"feed","matchType":"contains","pattern":"科技",)"
                               R"("action":"mute_feed","priority":5})")
                  .ok);

  EXPECT_EQ(reply("set_rule_enabled", R"({"ruleId":2,"enabled":false})"), "null");
  EXPECT_EQ(reply("delete_rule", R"({"ruleId":3})"), "null");
  // Unknown ids change nothing and are no failure.
  EXPECT_EQ(reply("set_rule_enabled", R"({"ruleId":77,"enabled":true})"), "null");
  EXPECT_EQ(reply("delete_rule", R"({"ruleId":77})"), "null");

  // Priority 9 comes before 5 although it was added later, and a disabled rule is still listed.
  EXPECT_EQ(reply("list_rules"),
            R"([{"id":2,"field":"tag","match_type":"regex","pattern":"^$","action":"pin",)"
            R"("enabled":false,"priority":9,"created_at":1700000000},)"
            R"({"id":1,"field":"title","match_type":"keywords","pattern":" Rust ,Go",)"
            R"("action":"star","enabled":true,"priority":5,"created_at":1700000000}])");
}

TEST_F(RuleCommandsTest, RefusedRulesAndArgumentsAnswerTheirTexts) {
  // A refused argument answers a text that begins with its prefix; a refused rule, exactly.
  const struct {
    const char* command;
    const char* payload;
    const char* reply;
    bool prefix = false;
  } cases[] = {
      {"add_rule", R"({"field":"Title","matchType":"x","pattern":"","action":"x","priority":0})",
       R"("规则无效: 未知字段: Title")"},
      {"add_rule",
       R"({"field":"content","matchType":"regex","pattern":"(a","action":"x","priority":0})",
       R"("规则无效: 匹配表达式无效: (a")"},
      {"add_rule",
       R"({"field":"content","matchType":"contains","pattern":"","action":"pin","priority":0})",
       R"("规则无效: 匹配表达式为空")"},
      {"add_rule",
       R"({"field":"content","matchType":"contains","pattern":"a","action":"read","priority":0})",
       R"("规则无效: 未知动作: read")"},
      {"add_rule", R"({"field":"title","matchType":"contains","pattern":"a","action":"pin"})",
       "\"invalid args `priority` for command `add_rule`: ", true},
      {"add_rule",
       R"({"field":"title","matchType":"contains","pattern":"a","action":"pin","priority":1.5})",
       "\"invalid args `priority` for command `add_rule`: ", true},
      {"add_rule", R"({"field":"title","pattern":"a","action":"pin","priority":1})",
       "\"invalid args `matchType` for command `add_rule`: ", true},
      {"set_rule_enabled", R"({"ruleId":1})",
       "\"invalid args `enabled` for command `set_rule_enabled`: ", true},
      {"set_rule_enabled", R"({"ruleId":1,"enabled":1})",
       "\"invalid args `enabled` for command `set_rule_enabled`: ", true},
      {"delete_rule", R"({"ruleId":"1"})",
       "\"invalid args `ruleId` for command `delete_rule`: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Types are not converted: 1.5 is no priority, 1 is no boolean and "1" is no id.
    auto outcome = call(c.command, c.payload);
    EXPECT_FALSE(outcome.ok);
    if (c.prefix) {
      EXPECT_TRUE(outcome.json.starts_with(c.reply)) << outcome.json;
    } else {
      EXPECT_EQ(outcome.json, c.reply);
    }
  }
  // None of the refused calls left a rule behind.
  EXPECT_EQ(reply("list_rules"), "[]");
}

}  // namespace

}  // namespace app_commands_rules_test
