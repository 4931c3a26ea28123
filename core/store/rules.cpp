/*
 * Stores article rules and carries them out: rows are compiled into matchers, an article's texts
 * are tested against them, and the resulting actions are written back through the pool. add uses
 * the same parse and compile functions as the apply path, so both agree on what a valid rule is.
 * apply_to_articles lists and compiles the rules afresh on each call, so an edited rule takes
 * effect with the next call. The only state kept here between calls is the atomic count of regex
 * compiles.
 */
#include "core/store/rules.h"

#include <algorithm>
#include <atomic>

#include "core/store/articles.h"
#include "core/store/row_fields.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace store::rules {

namespace fields = store::row_fields;

namespace {

// The insert leaves out enabled, so the column's default decides it, and RETURNING brings that
// value and the new id back to add.
constexpr std::string_view kInsertSql =
    "INSERT INTO rules (field, match_type, pattern, action, priority, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?) RETURNING *";
// The LEFT JOIN keeps an article whose feed row is gone; its feed title then reads as empty text.
// decode_texts reads these columns by position, so the order here and there must change together.
constexpr std::string_view kTextsSql =
    "SELECT a.feed_id, a.title, a.content_text, a.author, COALESCE(f.title, ''), "
    "COALESCE(a.ai_tag, '') FROM articles a LEFT JOIN feeds f ON f.id = a.feed_id WHERE a.id = ?";

// Relaxed order is enough because the counter guards no other data.
std::atomic<std::uint64_t> regex_compiles{0};

struct ArticleTexts {
  std::int64_t feed_id = 0;
  RuleTexts texts;
};

Result<ArticleTexts> decode_texts(const db::Row& row) {
  // A NULL text becomes an empty string, which contains and keywords rules never match.
  const auto text_at = [&](int index) -> Result<std::string> {
    return TRY(row.get_at<std::optional<std::string>>(index)).value_or(std::string());
  };
  ArticleTexts out;
  out.feed_id = TRY(row.get_at<std::int64_t>(0));
  out.texts.title = TRY(text_at(1));
  out.texts.content = TRY(text_at(2));
  out.texts.author = TRY(text_at(3));
  out.texts.feed_title = TRY(text_at(4));
  out.texts.tag = TRY(text_at(5));
  return out;
}

// The result refers into texts, so it must not outlive them.
const std::string& field_text(RuleField field, const RuleTexts& texts) {
  switch (field.kind) {
    case RuleField::Title:
      return texts.title;
    case RuleField::Content:
      return texts.content;
    case RuleField::Author:
      return texts.author;
    case RuleField::Feed:
      return texts.feed_title;
    case RuleField::Tag:
      break;
  }
  return texts.tag;
}

std::vector<std::string> split_keywords(std::string_view pattern) {
  std::vector<std::string> keywords;
  std::size_t start = 0;
  // The bound includes size() so that the piece after the last comma is visited too; substr
  // accepts that position and gives an empty piece. With "a, b,," the pieces are "a", " b", "" and
  // "", and trimming and skipping empties leaves a and b. A pattern of commas and blanks gives an
  // empty list, which compile refuses.
  while (start <= pattern.size()) {
    std::size_t comma = pattern.find(',', start);
    if (comma == std::string_view::npos) comma = pattern.size();
    std::string_view piece = util::utf8::trim(pattern.substr(start, comma - start));
    if (!piece.empty()) keywords.emplace_back(piece);
    start = comma + 1;
  }
  return keywords;
}

}  // namespace

Result<Rule> decode_rule(const db::Row& row) {
  Rule r;
  r.id = TRY(fields::integer(row, "id"));
  r.field = TRY(fields::text(row, "field"));
  r.match_type = TRY(fields::text(row, "match_type"));
  r.pattern = TRY(fields::text(row, "pattern"));
  r.action = TRY(fields::text(row, "action"));
  r.enabled = TRY(fields::flag(row, "enabled"));
  r.priority = TRY(fields::integer(row, "priority"));
  r.created_at = TRY(fields::integer(row, "created_at"));
  return r;
}

Result<std::vector<Rule>> list(const Pool& pool) {
  return pool::query_all(pool, kListSql, decode_rule);
}

Result<Rule> add(const Pool& pool, std::string_view field, std::string_view match_type,
                 std::string_view pattern, std::string_view action, std::int64_t priority) {
  if (!RuleField::parse(field)) return Error::invalid_rule("未知字段: " + std::string(field));
  // The matcher is built only to validate and is then dropped; the table stores the original text.
  // Since compile returns no reason, the branches below work it out: an unknown match type first,
  // then a blank pattern, then everything else. A keywords pattern of "," is not blank after
  // trimming, so it gets the last message.
  if (!RuleMatcher::compile(match_type, pattern)) {
    // The pattern closes the text, so an empty one would leave it ending in
    // a bare colon.
    if (match_type != "contains" && match_type != "keywords" && match_type != "regex")
      return Error::invalid_rule("未知匹配方式: " + std::string(match_type));
    if (util::utf8::trim(pattern).empty()) return Error::invalid_rule("匹配表达式为空");
    return Error::invalid_rule("匹配表达式无效: " + std::string(pattern));
  }
  if (!RuleAction::parse(action)) return Error::invalid_rule("未知动作: " + std::string(action));
  std::optional<Rule> stored = TRY(pool::query_one(pool, kInsertSql, decode_rule, field, match_type,
                                                   pattern, action, priority, util::unix_now()));
  if (!stored) return db::no_rows_error();
  return std::move(*stored);
}

Result<void> set_enabled(const Pool& pool, std::int64_t id, bool enabled) {
  // The value from execute is dropped, so the caller is not told whether a row had this id.
  TRY(pool::execute(pool, "UPDATE rules SET enabled = ? WHERE id = ?", enabled, id));
  return error::ok();
}

Result<void> remove(const Pool& pool, std::int64_t id) {
  TRY(pool::execute(pool, "DELETE FROM rules WHERE id = ?", id));
  return error::ok();
}

// Matching is exact and case-sensitive. These spellings are what the rules table holds, so
// changing one makes stored rules that use it drop out in rule_from_row.
std::optional<RuleField> RuleField::parse(std::string_view text) {
  if (text == "title") return RuleField{Title};
  if (text == "content") return RuleField{Content};
  if (text == "author") return RuleField{Author};
  if (text == "feed") return RuleField{Feed};
  if (text == "tag") return RuleField{Tag};
  return std::nullopt;
}

std::optional<RuleAction> RuleAction::parse(std::string_view text) {
  if (text == "mark_read") return RuleAction{MarkRead};
  if (text == "star") return RuleAction{Star};
  if (text == "mute_feed") return RuleAction{MuteFeed};
  if (text == "pin") return RuleAction{Pin};
  return std::nullopt;
}

// Inverse of parse: each kind gives back the spelling that parse accepts.
std::string_view RuleAction::text() const {
  switch (kind) {
    case MarkRead:
      return "mark_read";
    case Star:
      return "star";
    case MuteFeed:
      return "mute_feed";
    case Pin:
      break;
  }
  return "pin";
}

std::optional<RuleMatcher> RuleMatcher::compile(std::string_view match_type,
                                                std::string_view pattern) {
  if (match_type == "contains") {
    // The pattern is not trimmed, unlike keywords, so blanks around it take part in the match.
    if (pattern.empty()) return std::nullopt;
    return RuleMatcher{Contains{std::string(pattern)}};
  }
  if (match_type == "keywords") {
    std::vector<std::string> keywords = split_keywords(pattern);
    if (keywords.empty()) return std::nullopt;
    return RuleMatcher{Keywords{std::move(keywords)}};
  }
  if (match_type == "regex") {
    // Counted before compiling, so a pattern that fails to compile counts as well.
    regex_compiles.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<const util::regex::Regex> compiled = util::regex::Regex::compile_user(pattern);
    if (!compiled) return std::nullopt;
    return RuleMatcher{Regex{std::move(compiled)}};
  }
  return std::nullopt;
}

// A row with an unknown field, match type or action, or an unusable pattern, gives nullopt and no
// error, so one bad row cannot stop the other rules.
std::optional<CompiledRule> rule_from_row(const Rule& rule) {
  std::optional<RuleField> field = RuleField::parse(rule.field);
  if (!field) return std::nullopt;
  std::optional<RuleMatcher> matcher = RuleMatcher::compile(rule.match_type, rule.pattern);
  if (!matcher) return std::nullopt;
  std::optional<RuleAction> action = RuleAction::parse(rule.action);
  if (!action) return std::nullopt;
  return CompiledRule{rule.id, rule.priority, *field, std::move(*matcher), *action};
}

// Keeps the order of the input, which distinct_actions relies on to settle equal priorities.
std::vector<CompiledRule> compile_rules(std::span<const Rule> rules) {
  std::vector<CompiledRule> compiled;
  for (const Rule& rule : rules) {
    if (!rule.enabled) continue;
    if (std::optional<CompiledRule> one = rule_from_row(rule)) compiled.push_back(std::move(*one));
  }
  return compiled;
}

// Contains and keywords compare lowercased copies of both sides, so case does not matter, and one
// keyword found is enough. A regex gets the text unchanged, even when it is empty.
bool rule_matches(const CompiledRule& rule, const RuleTexts& texts) {
  const std::string& text = field_text(rule.field, texts);
  if (const auto* contains = std::get_if<RuleMatcher::Contains>(&rule.matcher.how)) {
    if (text.empty()) return false;
    return util::utf8::to_lower(text).find(util::utf8::to_lower(contains->pattern)) !=
           std::string::npos;
  }
  if (const auto* keywords = std::get_if<RuleMatcher::Keywords>(&rule.matcher.how)) {
    if (text.empty()) return false;
    const std::string lowered = util::utf8::to_lower(text);
    for (const std::string& keyword : keywords->keywords) {
      if (lowered.find(util::utf8::to_lower(keyword)) != std::string::npos) return true;
    }
    return false;
  }
  const auto& regex = std::get<RuleMatcher::Regex>(rule.matcher.how);
  return regex.regex->find(text).has_value();
}

// Actions come out by descending priority, each at most once, at the place of its highest-ranked
// rule. If star has priority 5, mark_read 10 and another star 1, the result is mark_read, star.
// The stable sort keeps equal priorities in the order of the given rules. The pointers refer into
// the span, which spares copying the matchers.
std::vector<RuleAction> distinct_actions(std::span<const CompiledRule> rules,
                                         const RuleTexts& texts) {
  std::vector<const CompiledRule*> matching;
  for (const CompiledRule& rule : rules) {
    if (rule_matches(rule, texts)) matching.push_back(&rule);
  }
  std::stable_sort(
      matching.begin(), matching.end(),
      [](const CompiledRule* a, const CompiledRule* b) { return a->priority > b->priority; });
  std::vector<RuleAction> actions;
  for (const CompiledRule* rule : matching) {
    if (std::find(actions.begin(), actions.end(), rule->action) == actions.end()) {
      actions.push_back(rule->action);
    }
  }
  return actions;
}

Result<void> run_action(const Pool& pool, RuleAction action, std::int64_t article_id,
                        std::int64_t feed_id) {
  switch (action.kind) {
    case RuleAction::MarkRead:
      return articles::set_read(pool, article_id, true);
    case RuleAction::Star:
      return articles::set_starred(pool, article_id, true);
    case RuleAction::MuteFeed:
      TRY(pool::execute(pool, "UPDATE feeds SET muted = 1 WHERE id = ?", feed_id));
      return error::ok();
    case RuleAction::Pin:
      break;
  }
  // Reached only for Pin, which leaves the switch by break.
  TRY(pool::execute(pool, "UPDATE articles SET pinned = 1 WHERE id = ?", article_id));
  return error::ok();
}

Result<bool> apply_to_article(const Pool& pool, std::span<const CompiledRule> rules,
                              std::int64_t article_id) {
  std::optional<ArticleTexts> article =
      TRY(pool::query_one(pool, kTextsSql, decode_texts, article_id));
  if (!article) return false;  // deleted meanwhile
  // All rules are tested against the texts read above before any action runs, so an action cannot
  // influence which rules match.
  std::vector<RuleAction> actions = distinct_actions(rules, article->texts);
  // No transaction spans the actions: the first failure returns at once, and actions already done
  // are not undone here.
  for (RuleAction action : actions) TRY(run_action(pool, action, article_id, article->feed_id));
  // True means that a rule matched, even if the article was already in the state the action sets.
  return !actions.empty();
}

Result<std::int64_t> apply_to_articles(const Pool& pool, std::span<const std::int64_t> ids) {
  std::vector<Rule> rows = TRY(list(pool));
  // Compiled once for the whole call: every regex is reused for each article.
  std::vector<CompiledRule> rules = compile_rules(rows);
  std::int64_t count = 0;
  // Without usable rules, no article is queried at all.
  if (rules.empty()) return count;
  for (std::int64_t id : ids) {
    // Counts articles, not actions: of three ids, one deleted, one unmatched and one matched by
    // two rules, the count is 1. An error on one article abandons the remaining ids, and the count
    // is lost.
    if (TRY(apply_to_article(pool, rules, id))) ++count;
  }
  return count;
}

Result<void> apply_to_new_articles(const Pool& pool, std::span<const std::int64_t> ids) {
  TRY(apply_to_articles(pool, ids));
  return error::ok();
}

std::uint64_t test_only_regex_compile_count() {
  // The difference between two readings shows how often patterns were compiled: one enabled regex
  // rule applied to 100 articles in one call adds 1.
  return regex_compiles.load(std::memory_order_relaxed);
}

}  // namespace store::rules
