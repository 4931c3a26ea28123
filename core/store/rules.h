// Rules and the rules engine: a rule reads one text of an article, matches it (contains,
// regex or keywords) and names an action (mark read, star, mute the feed, pin). Rows keep the
// texts as the user wrote them; compiled rules are built fresh for each apply call and never
// stored, so a row that does not compile stays listed but never acts. The refresh and the
// classification run both go through apply_to_articles. Any thread but the event loop;
// compiled rules belong to the call that built them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/error/error.h"
#include "core/json/record.h"
#include "core/store/db.h"
#include "core/store/pool.h"
#include "core/util/regex.h"

namespace store::rules {

// One row of `rules`.
struct Rule {
  std::int64_t id = 0;
  std::string field;       // "title", "content", "author", "feed" or "tag"
  std::string match_type;  // "contains", "regex" or "keywords"
  std::string pattern;
  std::string action;  // "mark_read", "star", "mute_feed" or "pin"
  bool enabled = false;
  std::int64_t priority = 0;
  std::int64_t created_at = 0;
  bool operator==(const Rule&) const = default;
};

// The statement of the rule list, also run by the feed refresh on its own connection.
inline constexpr std::string_view kListSql = "SELECT * FROM rules ORDER BY priority DESC, id ASC";

// By column name. Fails with Db naming the column.
Result<Rule> decode_rule(const db::Row& row);

// Every rule, disabled ones included: highest priority first, then oldest (smallest id) first.
// Fails with Db.
Result<std::vector<Rule>> list(const Pool& pool);

// The rule commands' store side. add() checks the field, then the match type with its pattern,
// then the action, failing with InvalidRule ("未知字段: {field}", "未知匹配方式: {match_type}",
// "匹配表达式为空" for a blank pattern that does not compile, "匹配表达式无效: {pattern}",
// "未知动作: {action}") before anything is stored; it stores the texts unchanged, enabled, with
// created_at now, and returns the stored row. set_enabled and remove change nothing for an unknown
// id. All fail with Db.
Result<Rule> add(const Pool& pool, std::string_view field, std::string_view match_type,
                 std::string_view pattern, std::string_view action, std::int64_t priority);
Result<void> set_enabled(const Pool& pool, std::int64_t id, bool enabled);
Result<void> remove(const Pool& pool, std::int64_t id);

// Which text of an article a rule reads: exactly "title", "content" (content_text), "author",
// "feed" (the feed's title) or "tag" (ai_tag).
struct RuleField {
  enum Kind { Title, Content, Author, Feed, Tag };
  Kind kind = Title;
  static std::optional<RuleField> parse(std::string_view text);
  bool operator==(const RuleField&) const = default;
};

// Exactly "mark_read", "star", "mute_feed" or "pin".
struct RuleAction {
  enum Kind { MarkRead, Star, MuteFeed, Pin };
  Kind kind = MarkRead;
  static std::optional<RuleAction> parse(std::string_view text);
  std::string_view text() const;
  bool operator==(const RuleAction&) const = default;
};

// How a rule matches its text. Contains and keywords compare full Unicode lower case; a regex
// searches the text as it is.
struct RuleMatcher {
  struct Contains {
    std::string pattern;  // as written, never empty
  };
  struct Regex {
    std::shared_ptr<const util::regex::Regex> regex;
  };
  struct Keywords {
    std::vector<std::string> keywords;  // trimmed, at least one
  };
  std::variant<Contains, Regex, Keywords> how;

  // By the exact match type: "contains" (a non-empty pattern), "keywords" (split at ASCII
  // commas, each piece trimmed of Unicode white space, empty pieces dropped, at least one
  // left) or "regex" (util::regex::Regex::compile_user). Anything else gives none.
  static std::optional<RuleMatcher> compile(std::string_view match_type, std::string_view pattern);
};

struct CompiledRule {
  std::int64_t id = 0;
  std::int64_t priority = 0;
  RuleField field;
  RuleMatcher matcher;
  RuleAction action;
};

// The texts of one article that rules read, each empty when the article has none.
struct RuleTexts {
  std::string title;
  std::string content;
  std::string author;
  std::string feed_title;
  std::string tag;
};

// The row compiled, or none when its field, matcher or action does not parse. `enabled` is not
// looked at.
std::optional<CompiledRule> rule_from_row(const Rule& rule);

// The enabled rows that compile, in the order given; the others are dropped silently.
std::vector<CompiledRule> compile_rules(std::span<const Rule> rules);

bool rule_matches(const CompiledRule& rule, const RuleTexts& texts);

// The actions of the matching rules in the order they are applied: highest priority first,
// equal priorities in the order given; each action once.
std::vector<RuleAction> distinct_actions(std::span<const CompiledRule> rules,
                                         const RuleTexts& texts);

// Sets one flag: read or starred through store::articles (queueing pending states), muted on
// the feed `feed_id`, or pinned on the article. Never clears a flag. Fails with Db.
Result<void> run_action(const Pool& pool, RuleAction action, std::int64_t article_id,
                        std::int64_t feed_id);

// Reads the article's texts and runs the actions of `rules` on it, in order. Returns whether
// any action was chosen; an article that no longer exists gives false. Fails with Db at the
// first failing statement; actions already run stay.
Result<bool> apply_to_article(const Pool& pool, std::span<const CompiledRule> rules,
                              std::int64_t article_id);

// Loads and compiles the rules once, then applies them to each of `ids` in order. Returns how
// many of the articles had at least one action; with no enabled, valid rule nothing is read
// and 0 is returned. A stored pattern that no longer compiles only disables its own rule.
// Fails with Db at the first failing statement; what was applied before stays applied.
Result<std::int64_t> apply_to_articles(const Pool& pool, std::span<const std::int64_t> ids);

// The refresh's rule step on the articles it has just inserted: apply_to_articles without
// the count.
Result<void> apply_to_new_articles(const Pool& pool, std::span<const std::int64_t> ids);

// How many regular expressions RuleMatcher::compile has compiled in this process. Tests only.
std::uint64_t test_only_regex_compile_count();

}  // namespace store::rules

namespace store {
using rules::Rule;
}  // namespace store

template <>
struct json::Record<store::rules::Rule> {
  using R = store::rules::Rule;
  static constexpr std::string_view name = "Rule";
  static constexpr auto members = std::make_tuple(
      json::required("id", &R::id), json::required("field", &R::field),
      json::required("match_type", &R::match_type), json::required("pattern", &R::pattern),
      json::required("action", &R::action), json::required("enabled", &R::enabled),
      json::required("priority", &R::priority), json::required("created_at", &R::created_at));
};
