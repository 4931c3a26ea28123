#include "app/commands/search.h"

#include <cstdint>
#include <string>
#include <utility>

#include "core/store/search.h"
#include "core/store/search_index.h"

namespace commands::search {

using lib::Invocation;
using lib::Outcome;
using lib::store_of;
using lib::dispatch::Mode;

namespace {

constexpr std::int64_t kResultLimit = 100;

}  // namespace

void register_search_commands(lib::CommandTable& table) {
  table.add("search_articles", Mode::Task, [](Invocation& inv) {
    const auto query = ARG(inv.arg<std::string>("query"));
    const auto scope = ARG(inv.arg<store::ArticleScope>("scope"));
    auto hits = store::articles::search_articles(store_of(inv), query, scope, kResultLimit);
    // The search looked through what the index does not hold yet; the indexer takes it in
    // behind it, so that the next search finds it in the index.
    if (auto& indexer = inv.context().state->indexer) indexer->nudge();
    return Outcome::from(std::move(hits));
  });

  // How far the full-text index is behind the stored articles: {"pending": n}. A search looks
  // through those newest first for a bounded time and nudges the indexer, which takes them in
  // behind it; the interface shows the count until it is 0.
  table.add("get_search_index_status", Mode::Task, [](Invocation& inv) {
    const auto pending = store::search_index::pending_count(store_of(inv));
    if (!pending.ok()) return Outcome::error(pending.error());
    return Outcome{true, "{\"pending\":" + std::to_string(*pending) + "}"};
  });

  table.add("search_titles", Mode::Task, [](Invocation& inv) {
    const auto query = ARG(inv.arg<std::string>("query"));
    const auto scope = ARG(inv.arg<store::ArticleScope>("scope"));
    return Outcome::from(store::articles::search_titles(store_of(inv), query, scope, kResultLimit));
  });
}

}  // namespace commands::search
