/*
 * Registers the folder commands, each a thin step from the page's arguments to the folder store,
 * with the store's Result turned straight into the reply. Renaming and deleting first ask the
 * store whether the folder belongs to a remote account, and stop there if it does.
 */
#include "app/commands/folders.h"

#include <string>

#include "app/lib/state.h"
#include "core/store/folders.h"

namespace commands::folders {

using lib::Invocation;
using lib::Outcome;
using lib::store_of;
using lib::dispatch::Mode;

void register_folder_commands(lib::CommandTable& table) {
  table.add("list_folders", Mode::Task, [](Invocation& inv) {
    return Outcome::from(store::folders::list_with_counts(store_of(inv)));
  });

  table.add("create_folder", Mode::Task, [](Invocation& inv) {
    const std::string name = ARG(inv.arg<std::string>("name"));
    return Outcome::from(store::folders::create_feed_folder(store_of(inv), name));
  });

  table.add("create_book_folder", Mode::Task, [](Invocation& inv) {
    const std::string name = ARG(inv.arg<std::string>("name"));
    // The kind "book" is what sets this apart from create_folder, which goes through
    // create_feed_folder.
    return Outcome::from(store::folders::insert(store_of(inv), name, "book"));
  });

  table.add("rename_folder", Mode::Task, [](Invocation& inv) {
    const auto id = ARG(inv.arg<std::int64_t>("id"));
    const std::string name = ARG(inv.arg<std::string>("name"));
    const store::Pool& pool = store_of(inv);
    // The guard's error becomes the reply and rename is not reached. A guard that fails for any
    // other reason stops the command too.
    if (auto guard = store::folders::ensure_not_account_folder(pool, id); !guard.ok())
      return Outcome::error(guard.error());
    return Outcome::from(store::folders::rename(pool, id, name));
  });

  table.add("delete_folder", Mode::Task, [](Invocation& inv) {
    const auto id = ARG(inv.arg<std::int64_t>("id"));
    const store::Pool& pool = store_of(inv);
    // The same guard as in rename_folder, and it must come before the delete.
    if (auto guard = store::folders::ensure_not_account_folder(pool, id); !guard.ok())
      return Outcome::error(guard.error());
    return Outcome::from(store::folders::delete_folder(pool, id));
  });

  table.add("set_folder_pinned", Mode::Task, [](Invocation& inv) {
    const auto id = ARG(inv.arg<std::int64_t>("id"));
    const bool pinned = ARG(inv.arg<bool>("pinned"));
    return Outcome::from(store::folders::set_pinned(store_of(inv), id, pinned));
  });
}

}  // namespace commands::folders
