// The staged restore: the import that checks an archive and stages it in
// ".tlbackup-pending", and the restore at the next start that puts it in
// place of the live library under a journal, before the store opens. Only
// renames touch the library; every step may run again after a crash, so the
// data directory always holds either the old library or the new one
// (docs/backup_staging.md). apply_pending runs on the set-up thread before
// any command; the rest run under backup_lock().
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/backup.h"
#include "core/backup/fs.h"
#include "core/error/error.h"
#include "core/runtime/runtime.h"

namespace backup::restore {

inline constexpr std::string_view kRestoreJson = "restore.json";
inline constexpr std::string_view kJournalName = "transaction.json";
inline constexpr std::string_view kCommittedName = "committed.json";
// In the staging, beside "restore.json": the hashes of the books its
// database owns, a JSON array of strings. A restore without books moves every
// other book directory of the live "ebooks" into ".tlbackup-previous/ebooks",
// with the library that owns it (docs/backup_staging.md).
inline constexpr std::string_view kOwnedBooksName = "owned-books.json";
std::string owned_books_json(const std::vector<std::string>& hashes);
// Fails with Json.
Result<std::vector<std::string>> parse_owned_books(std::string_view text);
// Where a staged restore that cannot be applied is moved, "{ns}" appended.
inline constexpr std::string_view kRejectedPrefix = ".tlbackup-rejected-";

// ".tlbackup-pending" is a directory (not a link) holding "restore.json" and
// "data.db" as regular files.
bool pending_exists(const std::filesystem::path& data_dir);
// The real file system's remove_path: a link is removed as a link.
Result<void> remove_path(const std::filesystem::path& path);
Result<void> remove_pending_dir(const std::filesystem::path& data_dir);

// One journal entry: a live item and whether it existed before the restore.
// The items are the database and its log files, the hand-back file, "ebooks",
// and, in a restore without books, "ebooks/{hash}" for each book kept aside.
struct Entry {
  std::string name;
  bool existed = false;
  bool operator==(const Entry&) const = default;
};
// One entry per name, `existed` by lstat (a link counts and moves as a link).
std::vector<Entry> probe_entries(const std::vector<std::string>& names,
                                 const std::filesystem::path& data_dir);
std::string journal_json(const std::vector<Entry>& entries);
// Fails with Json.
Result<std::vector<Entry>> parse_journal(std::string_view text);

// Undoes what the journal describes, then removes it. Fails with Io, Json or
// InvalidBackup "恢复事务日志损坏"; the journal stays then, and running it
// again carries on.
Result<void> rollback(fs::FileSystem& fs, const std::filesystem::path& data_dir);

// What a start found and did.
struct Applied {
  enum class Outcome {
    kNothing,     // no restore waited
    kRestored,    // the staged library is now the live one
    kRolledBack,  // an interrupted restore was undone; the old library stays
    kSetAside,    // the staged restore could not be applied and was moved aside
    kWaiting,     // the staged restore cannot be applied now; nothing was changed
  };
  Outcome outcome = Outcome::kNothing;
  // For kSetAside, kWaiting and kRolledBack, and for kRestored when the
  // clean-up must wait for the next start: the user text of what happened.
  std::string note;
  // The restored library has not opened yet: the caller opens it, then calls
  // confirm_restored, or revert_restored when it cannot be opened.
  bool awaiting_open = false;
  // kRestored without books: the live book directories the restored library
  // does not own, now in ".tlbackup-previous/ebooks" with the old database.
  std::size_t books_kept = 0;
};

// Told when a start undoes a restore that was cut before its commit.
inline constexpr std::string_view kInterruptedText =
    "上次备份恢复在完成前被中断，已回到恢复前的数据；如仍需恢复，请重新导入备份";
// Told when the staged restore waits because the disk is full.
inline constexpr std::string_view kWaitingPrefix =
    "备份尚未恢复，原数据未改动，将在下次启动时重试：";

// The data directory's instance lock, ".tlbackup-instance.lock": every
// running instance holds it shared while the claim lives (exec closes it too),
// and only a process that holds it alone may move the library.
class InstanceClaim {
 public:
  // flock(2), or a test's stand-in for a file system without it.
  using LockFn = int (*)(int fd, int operation);
  // Alone when no other instance holds it (waiting up to `alone_wait` for
  // one that is ending, as a restart that starts a new process does), shared
  // otherwise (waiting a few seconds at most for an instance that is
  // restoring). A journal left by a restorer that died is never held shared:
  // the start waits to hold it alone, and fails with Io when it cannot. On a
  // file system without locks (ENOLCK, EOPNOTSUPP) the claim holds nothing:
  // locked() is false. Fails with Io.
  static Result<InstanceClaim> take(const std::filesystem::path& data_dir,
                                    std::chrono::milliseconds alone_wait = {},
                                    LockFn lock = nullptr);
  InstanceClaim(InstanceClaim&& other) noexcept
      : fd_(other.fd_), sole_(other.sole_), lock_(other.lock_) {
    other.fd_ = -1;
  }
  InstanceClaim& operator=(InstanceClaim&&) = delete;
  ~InstanceClaim();
  bool sole() const { return sole_; }
  bool locked() const { return fd_ >= 0; }
  // After the restore: held alone becomes shared. Fails with Io.
  Result<void> share();

 private:
  InstanceClaim(int fd, bool sole, LockFn lock) : fd_(fd), sole_(sole), lock_(lock) {}
  int fd_;
  bool sole_;
  LockFn lock_;
};
inline constexpr std::string_view kInstanceLockName = ".tlbackup-instance.lock";
// How long a start with restore work waits to hold the instance lock alone.
inline constexpr std::chrono::milliseconds kAloneWait{3000};
// Told when the data directory's file system has no locks: no restore is applied.
inline constexpr std::string_view kNoLockText =
    "备份尚未恢复：数据目录所在的文件系统不支持文件锁，无法确认没有其他实例在使用它；"
    "请将数据目录移到本地磁盘";
// A staged restore waits, or one was interrupted or awaits its clean-up.
bool restore_work_waits(const std::filesystem::path& data_dir);

// The lock of import, cancel and leftover removal across processes,
// ".tlbackup-import.lock", held while the object lives; taken without
// waiting. Empty when another process holds it (the caller answers
// kBusyText); fails with Io.
class ImportLock {
 public:
  static Result<std::optional<ImportLock>> take(const std::filesystem::path& data_dir);
  ImportLock(ImportLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ImportLock& operator=(ImportLock&&) = delete;
  ~ImportLock();

 private:
  explicit ImportLock(int fd) : fd_(fd) {}
  int fd_;
};

// The restore at start: finishes a committed restore, undoes an interrupted
// one, then applies a waiting staged restore (only when `apply_staged`; a
// start that cannot hold the data directory alone only finishes or undoes).
// Before anything moves, every item that must move is checked: a staging
// that cannot be moved (read-only, immutable) or a disk too full to write
// the journal leaves the restore waiting (kWaiting) with the live library
// untouched. A staged restore that fails otherwise before its commit is
// undone and moved aside (kSetAside), so the next start is an ordinary one.
// After the commit the restored data stay, the commit marker with them
// (awaiting_open) until confirm_restored or revert_restored. Fails (with Io,
// Json or InvalidBackup) only when the old library cannot be put back, and
// then the journal stays for the next start: the store must not open.
Result<Applied> apply_pending(const std::filesystem::path& data_dir,
                              fs::FileSystem& fs = fs::real(), bool apply_staged = true);
// The restored library opened: the commit marker goes. Fails with Io; the
// next start then tries again.
Result<void> confirm_restored(const std::filesystem::path& data_dir,
                              fs::FileSystem& fs = fs::real());
// The restored library cannot be opened: the commit is undone and the
// previous library put back, the restored items moved to
// ".tlbackup-rejected-{ns}". A cut leaves the journal, which the next start
// rolls back. Fails with Io, Json or InvalidBackup, the journal left then.
Result<void> revert_restored(const std::filesystem::path& data_dir,
                             fs::FileSystem& fs = fs::real());

// What earlier imports, restores and exports left in the data directory:
// ".tlbackup-restore-*" (an import cut short), ".tlbackup-rejected-*" (a
// staged restore that could not be applied), ".tlbackup-snapshot-*" (an export
// cut short), a ".tlbackup-pending" that is no staged restore, and the library
// a finished restore replaced (".tlbackup-previous"). Each may hold a whole
// library. Sorted by name; `bytes` counts regular files, links not followed.
struct Leftover {
  std::string name;
  std::string kind;  // "restore", "rejected", "snapshot", "pending" or "previous"
  std::uint64_t bytes = 0;
  bool operator==(const Leftover&) const = default;
};
std::vector<Leftover> list_leftovers(const std::filesystem::path& data_dir);
// Removes every leftover but a snapshot of an export still running in another
// process and the previous library (the only way back from the last restore,
// removed by remove_previous alone). Fails with Io at the first that cannot
// be removed; those before it are gone. The caller holds backup_lock() and
// `held`.
Result<void> remove_leftovers(const std::filesystem::path& data_dir, const ImportLock& held,
                              fs::FileSystem& fs = fs::real());
// Removes ".tlbackup-previous" once the user has confirmed it; false when
// there is none or its restore has not finished (it stays then). Fails with
// Io. The caller holds backup_lock() and `held`.
Result<bool> remove_previous(const std::filesystem::path& data_dir, const ImportLock& held,
                             fs::FileSystem& fs = fs::real());

// The import: refuses a relative archive path, and anything while a restore
// waits; stages the archive in
// ".tlbackup-restore-{ns}" (on the blocking pool), proves the database
// (backup::proof: schema, integrity, the start-up path on the copy),
// flushes the staging once, writes "restore.json" and renames
// the directory to ".tlbackup-pending".
// Returns the archive's manifest. Fails with InvalidBackup, Io, Zip, Db,
// Migrate or Json; the staging directory is gone then and an existing
// staged restore unchanged. The caller holds backup_lock() and `held`.
Result<BackupManifest> stage_import(runtime::Runtime& rt, const std::filesystem::path& data_dir,
                                    const std::filesystem::path& archive, const ImportLock& held,
                                    fs::FileSystem& fs = fs::real());

}  // namespace backup::restore
