/*
 * Forwards the rule commands to the rule store: a body unpacks its arguments, makes one call on
 * the store held in the app state and turns the Result into the reply. No state is kept between
 * commands, and patterns, match types and actions pass through unchecked here.
 */
#include "app/commands/rules.h"

#include <cstdint>
#include <string>

#include "core/store/rules.h"

namespace commands {

using lib::Invocation;
using lib::Outcome;
using lib::dispatch::Mode;

void register_rule_commands(lib::CommandTable& table) {
  table.add("add_rule", Mode::Task, [](Invocation& inv) {
    const auto field = ARG(inv.arg<std::string>("field"));
    const auto match_type = ARG(inv.arg<std::string>("matchType"));
    const auto pattern = ARG(inv.arg<std::string>("pattern"));
    const auto action = ARG(inv.arg<std::string>("action"));
    const auto priority = ARG(inv.arg<std::int64_t>("priority"));
    // The arguments are handed over in the order the store expects; four of them are strings, so a
    // swapped pair would still compile.
    return Outcome::from(store::rules::add(inv.context().state->store, field, match_type, pattern,
                                           action, priority));
  });

  table.add("list_rules", Mode::Task, [](Invocation& inv) {
    return Outcome::from(store::rules::list(inv.context().state->store));
  });

  table.add("set_rule_enabled", Mode::Task, [](Invocation& inv) {
    const auto id = ARG(inv.arg<std::int64_t>("ruleId"));
    const auto enabled = ARG(inv.arg<bool>("enabled"));
    return Outcome::from(store::rules::set_enabled(inv.context().state->store, id, enabled));
  });

  table.add("delete_rule", Mode::Task, [](Invocation& inv) {
    const auto id = ARG(inv.arg<std::int64_t>("ruleId"));
    return Outcome::from(store::rules::remove(inv.context().state->store, id));
  });
}

}  // namespace commands
