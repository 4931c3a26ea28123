// Rule records and the rule list: rules act on newly fetched articles. The texts are kept as
// written; turning them into usable rules (and dropping invalid ones) happens where rules are
// applied. Any thread but the event loop.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error/error.h"
#include "core/json/record.h"
#include "core/store/db.h"
#include "core/store/pool.h"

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

// Runs the enabled, valid rules on each of `ids` (articles a refresh has just inserted), in
// order. Fails with Db at the first store failure; actions already run stay.
Result<void> apply_to_new_articles(const Pool& pool, std::span<const std::int64_t> ids);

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
