#include "core/store/rules.h"

#include "core/store/row_fields.h"

namespace store::rules {

namespace fields = store::row_fields;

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

Result<void> apply_to_new_articles(const Pool&, std::span<const std::int64_t>) {
  return {};  // the rules engine lands with its own change
}

}  // namespace store::rules
