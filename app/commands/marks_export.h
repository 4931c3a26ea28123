// The highlights-and-notes export commands: export_marks writes one article's
// document, or a ZIP of the starred or all articles' documents, to the path
// the save dialog chose; prepare_marks_export answers the same bytes in
// base64 for a page that saves them itself. Both are tasks.
#pragma once

#include "app/lib/command_context.h"

namespace commands::marks_exporting {

void register_marks_export_commands(lib::CommandTable& table);

}  // namespace commands::marks_exporting
