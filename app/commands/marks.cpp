/*
 * Ties the mark commands to the store: a handler reads its named arguments, makes one store::marks
 * call and turns the result into the answer with Outcome::from. Nothing is kept between calls, and
 * the arguments' content is not checked here.
 */
#include "app/commands/marks.h"

#include <cstdint>
#include <string>

#include "core/store/marks.h"

namespace commands::marks {

using lib::Invocation;
using lib::Outcome;
using lib::store_of;
using lib::dispatch::Mode;

void register_mark_commands(lib::CommandTable& table) {
  table.add("add_mark", Mode::Task, [](Invocation& inv) {
    const auto mark = ARG(inv.arg<store::NewMark>("mark"));
    return Outcome::from(store::marks::add(store_of(inv), mark));
  });

  // Color, style and note go to the store together, so a caller changing just the color sends the
  // current style and note as well.
  table.add("update_mark", Mode::Task, [](Invocation& inv) {
    const auto id = ARG(inv.arg<std::int64_t>("id"));
    const auto color = ARG(inv.arg<std::string>("color"));
    const auto style = ARG(inv.arg<std::string>("style"));
    const auto note = ARG(inv.arg<std::string>("note"));
    return Outcome::from(store::marks::update(store_of(inv), id, color, style, note));
  });

  table.add("list_marks", Mode::Task, [](Invocation& inv) {
    const auto article_id = ARG(inv.arg<std::int64_t>("articleId"));
    return Outcome::from(store::marks::list_for_article(store_of(inv), article_id));
  });

  table.add("delete_mark", Mode::Task, [](Invocation& inv) {
    const auto id = ARG(inv.arg<std::int64_t>("id"));
    return Outcome::from(store::marks::remove(store_of(inv), id));
  });
}

}  // namespace commands::marks
