#include "app/commands/search.h"

#include <cstdint>
#include <string>

#include "core/store/search.h"

namespace commands::search {

using lib::Invocation;
using lib::Outcome;
using lib::dispatch::Mode;

namespace {

constexpr std::int64_t kResultLimit = 100;

const store::Pool& store_of(Invocation& inv) { return inv.context().state->store; }

}  // namespace

void register_search_commands(lib::CommandTable& table) {
  table.add("search_articles", Mode::Task, [](Invocation& inv) {
    const auto query = ARG(inv.arg<std::string>("query"));
    const auto scope = ARG(inv.arg<store::ArticleScope>("scope"));
    return Outcome::from(
        store::articles::search_articles(store_of(inv), query, scope, kResultLimit));
  });

  table.add("search_titles", Mode::Task, [](Invocation& inv) {
    const auto query = ARG(inv.arg<std::string>("query"));
    const auto scope = ARG(inv.arg<store::ArticleScope>("scope"));
    return Outcome::from(
        store::articles::search_titles(store_of(inv), query, scope, kResultLimit));
  });
}

}  // namespace commands::search
