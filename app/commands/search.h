// The article searches: search_articles (titles and plain text, with excerpts) and
// search_titles (titles only, list rows), and get_search_index_status (how many stored
// articles the full-text index has not taken in yet). Tasks; each search is one store
// statement (after the index's catch-up), at most 100 rows.
#pragma once

#include "app/lib/command_context.h"

namespace commands::search {

void register_search_commands(lib::CommandTable& table);

}  // namespace commands::search
