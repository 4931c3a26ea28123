// The refresh commands: refresh_feed_cmd refreshes one feed now (a local
// feed directly, an account feed through a sync of its account, an e-book
// not at all); refresh_all runs a forced pass over every refreshable local
// feed and then a forced sync of every account. Tasks; neither is serialised
// against the other or against the background loop.
#pragma once

#include "app/lib/command_context.h"

namespace commands::refresh {

void register_refresh_commands(lib::CommandTable& table);

}  // namespace commands::refresh
