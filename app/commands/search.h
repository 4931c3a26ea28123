// The article searches: search_articles (titles and plain text, with excerpts) and
// search_titles (titles only, list rows). Tasks; each body is one store statement, at most 100
// rows.
#pragma once

#include "app/lib/command_context.h"

namespace commands::search {

void register_search_commands(lib::CommandTable& table);

}  // namespace commands::search
