// The rule commands: add_rule, list_rules, set_rule_enabled and delete_rule, each a
// task on the store's pool. Bodies block their thread for one statement.
#pragma once

#include "app/lib/command_context.h"

namespace commands {

void register_rule_commands(lib::CommandTable& table);

}  // namespace commands
