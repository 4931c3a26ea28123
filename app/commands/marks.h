// Highlights and notes: add_mark, update_mark, list_marks and delete_mark. Tasks; each body is
// the store's marks operation on the pool.
#pragma once

#include "app/lib/command_context.h"

namespace commands::marks {

void register_mark_commands(lib::CommandTable& table);

}  // namespace commands::marks
