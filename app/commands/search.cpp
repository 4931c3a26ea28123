#include "app/commands/search.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/json/record.h"
#include "core/store/search.h"
#include "core/store/search_index.h"

namespace commands::search {

using lib::Invocation;
using lib::Outcome;
using lib::store_of;
using lib::dispatch::Mode;

namespace {

constexpr std::int64_t kResultLimit = 100;

// The hits as the reply: the plain list, or with `withMore` {"rows": [...], "more": bool}, where
// "more" says that the page of kResultLimit did not hold them all. One hit past the page is
// asked for to know it; it is never sent.
template <class T>
Outcome page_reply(Result<std::vector<T>> hits, bool with_more) {
  if (!with_more || !hits.ok()) return Outcome::from(hits);
  const bool more = static_cast<std::int64_t>(hits->size()) > kResultLimit;
  if (more) hits->resize(static_cast<std::size_t>(kResultLimit));
  return Outcome{
      true, "{\"rows\":" + json::to_json(*hits) + ",\"more\":" + (more ? "true" : "false") + "}"};
}

}  // namespace

void register_search_commands(lib::CommandTable& table) {
  table.add("search_articles", Mode::Task, [](Invocation& inv) {
    const auto query = ARG(inv.arg<std::string>("query"));
    const auto scope = ARG(inv.arg<store::ArticleScope>("scope"));
    const bool with_more = ARG(inv.opt<bool>("withMore")).value_or(false);
    auto hits = store::articles::search_articles(store_of(inv), query, scope,
                                                 kResultLimit + (with_more ? 1 : 0));
    // The search looked through what the index does not hold yet; the indexer takes it in
    // behind it, so that the next search finds it in the index.
    if (auto& indexer = inv.context().state->indexer) indexer->nudge();
    return page_reply(std::move(hits), with_more);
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
    const bool with_more = ARG(inv.opt<bool>("withMore")).value_or(false);
    return page_reply(store::articles::search_titles(store_of(inv), query, scope,
                                                     kResultLimit + (with_more ? 1 : 0)),
                      with_more);
  });
}

}  // namespace commands::search
