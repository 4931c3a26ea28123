// The article export command: export_articles writes one feed's, the starred
// or all articles as a ZIP of Markdown or HTML documents to the path the
// interface's save dialog chose; offer_articles_export writes it for the web host to hand to
// the page as a download. Tasks; they block on the store and the file.
#pragma once

#include "app/lib/command_context.h"

namespace commands::exporting {

void register_export_commands(lib::CommandTable& table);

// At start: removes the offered archives of runs that are gone (a kill, a crash); a running
// run removes its own when the download is sent or its offer lapses.
void sweep_dead_offered_exports();

}  // namespace commands::exporting
