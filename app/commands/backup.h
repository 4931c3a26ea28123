// The backup commands: export_backup and prepare_backup_export write an
// archive, take_backup_export offers the prepared file to a page as a
// download the shell streams and then removes, import_backup checks and
// stages an archive at a path, import_backup_upload one the page uploaded,
// cancel_backup_restore drops a staged one, backup_status,
// pending_localstorage and confirm_localstorage_restore follow the restore,
// backup_restore_report tells what the restore at this start could not
// apply, backup_leftovers and remove_backup_leftovers show and remove
// what earlier restores, imports and exports left in the data directory, and
// remove_backup_previous the library the last restore replaced (the interface
// asks first). Export, import, cancel and the removals are tasks under
// backup::backup_lock();
// the rest are synchronous and only look at or remove single files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/lib/command_context.h"

namespace commands::backup {

// Told at a start that leaves a staged restore waiting for the other instance.
inline constexpr std::string_view kRestoreWaitsText =
    "备份尚未恢复：另一个 Tessaloom 实例正在使用此数据目录，请关闭所有实例后重新打开应用";

// take_backup_export with no prepared export (none made, or taken already).
inline constexpr std::string_view kNothingPreparedText =
    "没有可下载的备份：请先导出备份，每次导出只能下载一次";

// What the restore at start reported for this run, published by the set-up step.
struct RestoreReport {
  std::string text;  // empty: nothing to report
};

// The report of a restore without books that kept `count` book directories
// of the replaced library beside its database in ".tlbackup-previous".
std::string books_kept_text(const std::filesystem::path& data_dir, std::size_t count);

void register_backup_commands(lib::CommandTable& table);

// Removes the taken exports (see take_backup_export) whose downloads a run
// that is gone left behind: those naming a process that is gone, and those
// older than an offer lasts. Any thread; at start.
void sweep_taken_exports();
// Removes the prepared export no page took: a run that held the data
// directory alone before this one left it. At start, holding it alone.
void remove_prepared_export();
// Removes the prepared export this run wrote and no page took, when it is still that file,
// and the snapshots of exports still under way: at the program's end (the page's close,
// SIGTERM or SIGINT). Any thread.
void remove_export_prepared_by_this_run();

}  // namespace commands::backup
