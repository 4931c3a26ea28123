// The RSS-Bridge commands: its deployment with the program's X client, and
// the X login (whether one is stored, storing or clearing it sealed, with a
// hot apply to a running bridge, and its check through the bridge). All are
// tasks; Docker work runs on the blocking pool.
#pragma once

#include "app/lib/command_context.h"

namespace commands::x_bridge {

void register_x_bridge_commands(lib::CommandTable& table);

}  // namespace commands::x_bridge
