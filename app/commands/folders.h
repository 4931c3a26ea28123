// The folder commands: list, create (feed or book folder), rename, delete and
// pin. A remote account's folders can be listed and pinned but not renamed or
// deleted. Tasks; one statement each after the account guard.
#pragma once

#include "app/lib/command_context.h"

namespace commands::folders {

// list_folders, create_folder, create_book_folder, rename_folder,
// delete_folder, set_folder_pinned.
void register_folder_commands(lib::CommandTable& table);

}  // namespace commands::folders
