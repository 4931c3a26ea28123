// The backup commands: export_backup and prepare_backup_export write an
// archive, take_backup_export offers the prepared file to a page as a
// download the shell streams and then removes, import_backup checks and
// stages an archive at a path, import_backup_upload one the page uploaded,
// cancel_backup_restore drops a staged one, backup_status,
// pending_localstorage and confirm_localstorage_restore follow the restore,
// and backup_restore_report tells what the restore at this start could not
// apply. Export, import and cancel are tasks under backup::backup_lock();
// the rest are synchronous and only look at or remove single files.
#pragma once

#include <string>

#include "app/lib/command_context.h"

namespace commands::backup {

// What the restore at start reported for this run, published by the set-up step.
struct RestoreReport {
  std::string text;  // empty: nothing to report
};

void register_backup_commands(lib::CommandTable& table);

}  // namespace commands::backup
