// The one-file backup archive: its manifest, the export that writes it (a
// VACUUM INTO snapshot, the e-book tree, the interface's local storage) and
// the import's reading side, which checks an archive and stages its contents
// in a directory that the restore at the next start moves into place
// (backup::restore). The layout and the staging protocol are in
// docs/backup_staging.md. Everything here blocks; call it from a
// blocking-pool job or a task. backup_lock() makes export, import and
// cancelling exclusive across threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/backup/fs.h"
#include "core/error/error.h"
#include "core/json/record.h"
#include "core/runtime/runtime.h"

namespace zip {
class Writer;
}

namespace backup {

inline constexpr std::string_view kFormat = "tessaloom-backup";
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint64_t kMaxManifestBytes = 65536;
inline constexpr std::uint64_t kMaxLocalStorageBytes = 1048576;
inline constexpr std::string_view kBusyText = "备份操作正在进行 / Backup operation in progress";
inline constexpr std::string_view kMissingPathText = "缺少导出路径 / Export path is required";
// Names inside the application data directory.
inline constexpr std::string_view kDatabaseName = "velthorn.db";
inline constexpr std::string_view kEbooksName = "ebooks";
inline constexpr std::string_view kPendingName = ".tlbackup-pending";
inline constexpr std::string_view kPreviousName = ".tlbackup-previous";
inline constexpr std::string_view kPendingLocalStorageName = "pending-localstorage.json";

struct BackupIncludes {
  bool ebooks = false;
  bool local_storage = false;
};

struct BackupManifest {
  std::string format;
  std::uint32_t version = 0;
  std::string app_version;
  std::int64_t created_at = 0;
  BackupIncludes includes;
};

// The manifest of a new export, created now (0 before 1970).
BackupManifest new_manifest(std::string_view app_version, bool include_ebooks,
                            bool include_local_storage);

// The "manifest.json" text: two spaces per level, no line feed at the end.
std::string manifest_pretty(const BackupManifest& manifest);
// The compact text of "restore.json" and the command replies.
std::string manifest_compact(const BackupManifest& manifest);
// Reads a manifest: one JSON object, members in any order, unknown ones
// skipped, each of the five (and both of `includes`) exactly once with its
// kind. Fails with Json.
Result<BackupManifest> parse_manifest(std::string_view text);

// The process-wide backup busy lock; take it only with try_lock().
runtime::AsyncLock& backup_lock();

// A JSON object whose member values are all strings. Fails with InvalidBackup.
Result<void> validate_localstorage_json(std::string_view text);

// Refuses a target the export must never replace: the database or its -wal
// and -shm (by device and inode, after the target's directory is resolved),
// anything in or at the e-book directory, and the data directory's own names
// (the database and its log, ebooks, the staging names, the key file). Fails
// with InvalidBackup "不能覆盖应用数据库或电子书资源".
Result<void> check_export_target(const std::filesystem::path& data_dir,
                                 const std::filesystem::path& target);

// The export: checks the local storage and the target, snapshots the
// database with "VACUUM INTO ?" on a connection of its own, then writes the
// archive (mode 0600) on the blocking pool under a temporary name beside the
// target and renames it over the target. Returns the manifest. Fails with
// InvalidBackup, Db, Io, Zip or Json; the target and the library are then as
// they were and no temporary file is left.
struct ExportRequest {
  std::filesystem::path data_dir;
  std::string target;  // as given, untrimmed
  bool include_ebooks = false;
  std::optional<std::string> local_storage;
  std::string app_version;
};
Result<BackupManifest> export_archive(runtime::Runtime& rt, const ExportRequest& request);

// The snapshots ".tlbackup-snapshot-{pid}-{ns}.db" of the exports under way
// in this process, with their journals, removed at the program's end (the
// page's close, SIGTERM, SIGINT). One the end overtakes before it is made is
// swept by the next start. Any thread.
void remove_snapshots_in_progress();
// At start: removes the snapshots of processes that are gone (a kill, a
// power cut). Any thread.
void sweep_dead_snapshots(const std::filesystem::path& data_dir);

// Writes the archive from an existing snapshot file. Fails as export_archive.
Result<void> write_archive(const std::filesystem::path& target,
                           const std::filesystem::path& snapshot,
                           const std::filesystem::path& data_dir, const BackupManifest& manifest,
                           const std::optional<std::string>& local_storage);

// Adds every regular file below `ebooks_dir` as a Stored entry "ebooks/…",
// links left out. Nothing when the directory is missing. Fails with Io or Zip.
Result<void> add_ebooks_dir(zip::Writer& writer, const std::filesystem::path& ebooks_dir);

// The stored proxy setting as the export's copy keeps it: without the user
// and password of any spelling the proxy parser reads ("http:///u:p@h",
// "//u:p@h", ...); empty when it cannot be read as an address but holds "@".
std::string without_credentials(std::string_view stored);

// The reading side of an import.
struct StagedArchive {
  BackupManifest manifest;
  std::filesystem::path database_path;
  std::optional<std::string> local_storage;
};

// Opening refuses, besides a damaged container: a path that is not a
// regular file (opened without blocking), records the end record does not
// count, more than bounds::kMaxEntries entries, and entries whose bytes
// overlap. Everything written is charged to a bounds::Budget of the disk's
// free space above its margin, a block per file and directory.

// Checks the archive in order and copies its "data.db" into `staging`
// (created here), its SQLite header checked before the rest is written and
// its length held to the one the header gives; flushed. The declared sizes of
// "data.db" and the books are summed with an overflow check and compared with
// the budget first. Fails with InvalidBackup (the check's text), Io or Zip;
// `staging` may then be partly written and is the caller's to remove.
Result<StagedArchive> read_archive(const std::filesystem::path& archive,
                                   const std::filesystem::path& staging,
                                   fs::FileSystem& fs = fs::real());
// Writes the archive's "ebooks/…" files below `target_dir`, refusing unsafe
// names, links and paths deeper than bounds::kMaxPathDepth; each entry is
// stopped at its declared size; the whole tree is flushed once at the end.
// Returns the number of files. Fails with InvalidBackup, Zip or Io.
Result<std::uint64_t> extract_ebooks(const std::filesystem::path& archive,
                                     const std::filesystem::path& target_dir,
                                     fs::FileSystem& fs = fs::real());
// read_archive, the e-books when included and "localstorage.json", all from
// one opening of the archive and under one budget, flushed once.
Result<StagedArchive> stage_archive(const std::filesystem::path& archive,
                                    const std::filesystem::path& staging,
                                    fs::FileSystem& fs = fs::real());
// "PRAGMA integrity_check" is "ok" and the four tables the program needs exist,
// on a connection with trusted_schema off and the defensive flag. Fails with
// Db or InvalidBackup "不是完整有效的 Tessaloom 数据库".
Result<void> verify_database(const std::filesystem::path& database);

}  // namespace backup

template <>
struct json::Record<backup::BackupIncludes> {
  using R = backup::BackupIncludes;
  static constexpr std::string_view name = "BackupIncludes";
  static constexpr auto members = std::make_tuple(
      json::required("ebooks", &R::ebooks), json::required("localStorage", &R::local_storage));
};

template <>
struct json::Record<backup::BackupManifest> {
  using R = backup::BackupManifest;
  static constexpr std::string_view name = "BackupManifest";
  static constexpr auto members = std::make_tuple(
      json::required("format", &R::format), json::required("version", &R::version),
      json::required("app_version", &R::app_version), json::required("created_at", &R::created_at),
      json::required("includes", &R::includes));
};
