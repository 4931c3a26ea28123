// The article list and read-state commands: list_articles, count_scope_unread,
// count_unread_in_range, set_read, set_starred, mark_scope_read and mark_feed_read. Tasks;
// each body is one store call on the pool (one statement or one transaction).
#pragma once

#include "app/lib/command_context.h"

namespace commands::articles {

void register_article_commands(lib::CommandTable& table);

}  // namespace commands::articles
