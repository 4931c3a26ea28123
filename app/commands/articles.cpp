/*
 * Turns named call arguments into calls on the article store and replies with the store's own
 * result. Listing, counting unread and marking read take the same scope type, so one scope value
 * can serve all three.
 */
#include "app/commands/articles.h"

#include <cstdint>
#include <optional>

#include "core/store/articles.h"
#include "core/util/util.h"

namespace commands::articles {

using lib::Invocation;
using lib::Outcome;
using lib::store_of;
using lib::dispatch::Mode;

void register_article_commands(lib::CommandTable& table) {
  table.add("list_articles", Mode::Task, [](Invocation& inv) {
    const auto scope = ARG(inv.arg<store::ArticleScope>("scope"));
    const auto limit = ARG(inv.arg<std::int64_t>("limit"));
    const auto offset = ARG(inv.arg<std::int64_t>("offset"));
    return Outcome::from(store::articles::list_articles(store_of(inv), scope, limit, offset));
  });

  table.add("count_scope_unread", Mode::Task, [](Invocation& inv) {
    const auto scope = ARG(inv.arg<store::ArticleScope>("scope"));
    return Outcome::from(store::articles::count_scope_unread(store_of(inv), scope));
  });

  table.add("count_unread_in_range", Mode::Task, [](Invocation& inv) {
    const auto feed_id = ARG(inv.opt<std::int64_t>("feedId"));
    const auto since_hours = ARG(inv.arg<std::int64_t>("sinceHours"));
    // Hours become seconds and are taken from the current Unix time: at 1700000000 with sinceHours
    // 24, the cutoff is 1700000000 - 86400 = 1699913600. Both steps saturate because the hours
    // come from the caller, and plain signed arithmetic would be undefined on overflow.
    const std::int64_t cutoff =
        util::saturating_sub(util::unix_now(), util::saturating_mul(since_hours, 3600));
    return Outcome::from(store::articles::count_unread_in_range(store_of(inv), cutoff, feed_id));
  });

  table.add("set_read", Mode::Task, [](Invocation& inv) {
    const auto id = ARG(inv.arg<std::int64_t>("articleId"));
    // The wanted state, not a toggle: repeating the call with the same value asks for the same
    // result.
    const auto read = ARG(inv.arg<bool>("read"));
    return Outcome::from(store::articles::set_read(store_of(inv), id, read));
  });

  table.add("set_starred", Mode::Task, [](Invocation& inv) {
    const auto id = ARG(inv.arg<std::int64_t>("articleId"));
    const auto starred = ARG(inv.arg<bool>("starred"));
    return Outcome::from(store::articles::set_starred(store_of(inv), id, starred));
  });

  table.add("mark_scope_read", Mode::Task, [](Invocation& inv) {
    const auto scope = ARG(inv.arg<store::ArticleScope>("scope"));
    return Outcome::from(store::articles::mark_scope_read(store_of(inv), scope));
  });

  table.add("mark_feed_read", Mode::Task, [](Invocation& inv) {
    // Only feed_id is set and the other scope fields keep their defaults, so this takes the same
    // store path as mark_scope_read; a change there affects both commands.
    store::ArticleScope scope;
    scope.feed_id = ARG(inv.arg<std::int64_t>("feedId"));
    return Outcome::from(store::articles::mark_scope_read(store_of(inv), scope));
  });
}

}  // namespace commands::articles
