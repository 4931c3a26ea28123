#include "app/commands/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "app/lib/profile.h"
#include "app/lib/schemes.h"
#include "core/backup/backup.h"
#include "core/backup/restore.h"
#include "core/json/record.h"
#include "core/util/base64.h"
#include "core/util/pid_name.h"
#include "core/util/temp_name.h"
#include "core/util/utf8.h"
#include "core/version.h"
#include "shell/shell.h"

namespace commands::backup {

using lib::Invocation;
using lib::Outcome;
using lib::dispatch::Mode;

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kExportFileName = "tessaloom-export.tlbackup";
// The name the browser saves a prepared export under.
constexpr std::string_view kDownloadName = "tessaloom-backup.tlbackup";
// A taken export moves to a name of its own, "{prefix}{pid}-{ns}.tlbackup": the
// next prepare then cannot replace, nor the end of its download remove, the
// file another page is still fetching.
constexpr std::string_view kTakenPrefix = "tessaloom-export-";
constexpr std::string_view kTakenSuffix = ".tlbackup";
// Taken exports older than this are left from a run that ended before their
// downloads did: the offer lapses after ten minutes.
constexpr auto kTakenLeftover = std::chrono::minutes(15);

// The prepared export this run wrote, by device and inode, so that its exit removes that file
// and never one another instance prepared under the same name since.
struct PreparedHere {
  std::mutex mu;
  std::optional<std::pair<dev_t, ino_t>> file;  // Guarded by mu
};
PreparedHere& prepared_here() {
  static PreparedHere here;
  return here;
}

Result<stdfs::path> data_dir(Invocation& inv) {
  auto dir = inv.context().app.state<lib::DataDir>();
  if (!dir) return Error::io("无法定位 app_data_dir");
  return dir->path;
}

Result<stdfs::path> export_dir() {
  const std::string id = lib::profile::identifier(std::getenv("TESSALOOM_TEST_PROFILE"));
  return lib::profile::local_dir(id);
}

Outcome run_export(Invocation& inv, const std::string& path, bool include_ebooks,
                   const std::optional<std::string>& local_storage) {
  auto held = ::backup::backup_lock().try_lock();
  if (!held) return Outcome::failure(::backup::kBusyText);
  if (util::utf8::trim(path).empty()) return Outcome::failure(::backup::kMissingPathText);
  auto dir = data_dir(inv);
  if (!dir.ok()) return Outcome::failure(dir.error().text());
  ::backup::ExportRequest request;
  request.data_dir = *dir;
  request.target = path;
  request.include_ebooks = include_ebooks;
  request.local_storage = local_storage;
  request.app_version = std::string(version::kVersion);
  return Outcome::from(::backup::export_archive(inv.context().state->runtime, request));
}

using ::backup::restore::ImportLock;

// Runs `body` under backup_lock() and the staging lock between processes,
// both taken without waiting.
template <class F>
Outcome with_staging_locks(Invocation& inv, F&& body) {
  auto held = ::backup::backup_lock().try_lock();
  if (!held) return Outcome::failure(::backup::kBusyText);
  auto dir = data_dir(inv);
  if (!dir.ok()) return Outcome::failure(dir.error().text());
  auto across = ImportLock::take(*dir);
  if (!across.ok()) return Outcome::error(across.error());
  if (!*across) return Outcome::failure(::backup::kBusyText);
  return body(*dir, **across);
}

// {"items":[{"name","kind","bytes"}…],"bytes":total,"previous":{…}|null}:
// what one click may remove, and apart from it the library the last restore
// replaced, whose removal the interface asks about first.
std::string leftovers_json(const std::vector<::backup::restore::Leftover>& items) {
  auto item_json = [](const ::backup::restore::Leftover& item) {
    return "{\"name\":" + json::to_json(item.name) + ",\"kind\":" + json::to_json(item.kind) +
           ",\"bytes\":" + std::to_string(item.bytes) + "}";
  };
  std::string out = "{\"items\":[";
  std::string previous = "null";
  std::uint64_t total = 0;
  bool first = true;
  for (const auto& item : items) {
    if (item.kind == "previous") {
      previous = item_json(item);
      continue;
    }
    if (!first) out += ',';
    first = false;
    out += item_json(item);
    total += item.bytes;
  }
  return out + "],\"bytes\":" + std::to_string(total) + ",\"previous\":" + previous + "}";
}

Outcome stage_archive(Invocation& inv, const stdfs::path& archive) {
  return with_staging_locks(inv, [&](const stdfs::path& dir, const ImportLock& held) {
    return Outcome::from(
        ::backup::restore::stage_import(inv.context().state->runtime, dir, archive, held));
  });
}

// The plain description of a file-system failure, without "IO 错误: ".
std::string system_text(int err) { return std::strerror(err); }

}  // namespace

std::string books_kept_text(const stdfs::path& data_dir, std::size_t count) {
  return "备份已恢复。备份中没有电子书：恢复前的数据库及它独有的 " + std::to_string(count) +
         " 本电子书的文件已一并保存在 " +
         util::utf8::to_valid((data_dir / ::backup::kPreviousName).string()) + " 中";
}

void sweep_taken_exports() {
  auto dir = export_dir();
  if (!dir.ok()) return;
  std::error_code ec;
  const auto now = stdfs::file_time_type::clock::now();
  // increment(ec), not a range-for: a failing readdir must not throw at start.
  for (auto it = stdfs::directory_iterator(*dir, ec); !ec && it != stdfs::end(it);
       it.increment(ec)) {
    const stdfs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.size() <= kTakenPrefix.size() + kTakenSuffix.size() ||
        !name.starts_with(kTakenPrefix) || !name.ends_with(kTakenSuffix))
      continue;
    std::error_code time_ec;
    // A taken export names its process: once that is gone, so is its offer.
    if (util::pid_name::owner_of(name, kTakenPrefix) == util::pid_name::Owner::kGone) {
      stdfs::remove(entry.path(), time_ec);
      continue;
    }
    const auto written = stdfs::last_write_time(entry.path(), time_ec);
    if (!time_ec && now - written > kTakenLeftover) stdfs::remove(entry.path(), time_ec);
  }
}

void remove_prepared_export() {
  auto dir = export_dir();
  if (!dir.ok()) return;
  std::error_code ec;
  stdfs::remove(*dir / kExportFileName, ec);
}

void remove_export_prepared_by_this_run() {
  // An export the end cut short leaves its snapshot in the data directory.
  ::backup::remove_snapshots_in_progress();
  auto dir = export_dir();
  if (!dir.ok()) return;
  const stdfs::path prepared = *dir / kExportFileName;
  std::lock_guard lock(prepared_here().mu);
  struct stat st {};
  if (prepared_here().file && ::stat(prepared.c_str(), &st) == 0 &&
      *prepared_here().file == std::pair{st.st_dev, st.st_ino}) {
    std::error_code ec;
    stdfs::remove(prepared, ec);
  }
  prepared_here().file.reset();
}

void register_backup_commands(lib::CommandTable& table) {
  table.add("export_backup", Mode::Task, [](Invocation& inv) {
    const std::string path = ARG(inv.arg<std::string>("path"));
    const bool include_ebooks = ARG(inv.arg<bool>("includeEbooks"));
    const std::optional<std::string> local_storage = ARG(inv.opt<std::string>("localstorageJson"));
    return run_export(inv, path, include_ebooks, local_storage);
  });

  table.add("prepare_backup_export", Mode::Task, [](Invocation& inv) {
    const bool include_ebooks = ARG(inv.arg<bool>("includeEbooks"));
    const std::optional<std::string> local_storage = ARG(inv.opt<std::string>("localstorageJson"));
    auto dir = export_dir();
    if (!dir.ok()) return Outcome::failure(dir.error().text());
    std::error_code ec;
    stdfs::create_directories(*dir, ec);
    if (ec) return Outcome::failure(ec.message());
    const std::string target = util::utf8::to_valid((*dir / kExportFileName).string());
    Outcome exported = run_export(inv, target, include_ebooks, local_storage);
    if (!exported.ok) return exported;
    if (struct stat st{}; ::stat(target.c_str(), &st) == 0) {
      std::lock_guard lock(prepared_here().mu);
      prepared_here().file = std::pair{st.st_dev, st.st_ino};
    }
    return Outcome::value(target);
  });

  // The prepared archive leaves the backend once, as a download the shell
  // streams from the disk and removes once sent; the reply is its address.
  table.add("take_backup_export", Mode::Task, [](Invocation& inv) {
    auto dir = export_dir();
    if (!dir.ok()) return Outcome::failure(dir.error().text());
    const stdfs::path prepared = *dir / kExportFileName;
    std::error_code ec;
    if (!stdfs::is_regular_file(prepared, ec))
      return Outcome::failure(ec && ec != std::errc::no_such_file_or_directory
                                  ? "无法读取准备好的备份：" + system_text(ec.value())
                                  : std::string(kNothingPreparedText));
    const stdfs::path file = *dir / util::temp_name::owned(kTakenPrefix, kTakenSuffix);
    if (::rename(prepared.c_str(), file.c_str()) != 0)
      return Outcome::failure("无法交出准备好的备份：" + system_text(errno));
    // Its age from now on is the offer's, which the sweep at start goes by.
    ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
    auto address = inv.context().app.offer_download(file, kDownloadName, true);
    if (!address.ok()) return Outcome::failure(address.error().text());
    return Outcome::value(*address);
  });

  table.add("import_backup", Mode::Task, [](Invocation& inv) {
    const std::string path = ARG(inv.arg<std::string>("path"));
    return stage_archive(inv, path);
  });

  // The browser's file picker sends the archive as the call's bytes, which
  // the web host has streamed to a file of its own.
  table.add("import_backup_upload", Mode::Task, [](Invocation& inv) {
    const stdfs::path archive = inv.context().upload_file;
    if (archive.empty())
      return Outcome::failure("没有收到上传的备份文件 / No uploaded archive came with the call");
    return stage_archive(inv, archive);
  });

  table.add("cancel_backup_restore", Mode::Task, [](Invocation& inv) {
    return with_staging_locks(inv, [](const stdfs::path& dir, const ImportLock&) {
      return Outcome::from(::backup::restore::remove_pending_dir(dir));
    });
  });

  // What earlier restores, imports and exports left behind, and its removal.
  table.add("backup_leftovers", Mode::Task, [](Invocation& inv) {
    auto dir = data_dir(inv);
    if (!dir.ok()) return Outcome::failure(dir.error().text());
    return Outcome{true, leftovers_json(::backup::restore::list_leftovers(*dir))};
  });

  table.add("remove_backup_leftovers", Mode::Task, [](Invocation& inv) {
    return with_staging_locks(inv, [](const stdfs::path& dir, const ImportLock& held) {
      if (auto removed = ::backup::restore::remove_leftovers(dir, held); !removed.ok())
        return Outcome::error(removed.error());
      return Outcome{true, leftovers_json(::backup::restore::list_leftovers(dir))};
    });
  });

  // Only after the interface has asked: the way back from the last restore.
  table.add("remove_backup_previous", Mode::Task, [](Invocation& inv) {
    return with_staging_locks(inv, [](const stdfs::path& dir, const ImportLock& held) {
      if (auto removed = ::backup::restore::remove_previous(dir, held); !removed.ok())
        return Outcome::error(removed.error());
      return Outcome{true, leftovers_json(::backup::restore::list_leftovers(dir))};
    });
  });

  table.add("backup_status", Mode::Sync, [](Invocation& inv) {
    auto dir = data_dir(inv);
    if (!dir.ok()) return Outcome::failure(dir.error().text());
    const bool pending = ::backup::restore::pending_exists(*dir);
    return Outcome{true, pending ? "{\"pending\":true}" : "{\"pending\":false}"};
  });

  table.add("pending_localstorage", Mode::Sync, [](Invocation& inv) {
    auto dir = data_dir(inv);
    if (!dir.ok()) return Outcome::failure(dir.error().text());
    const stdfs::path file = *dir / ::backup::kPendingLocalStorageName;
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) {
      if (errno == ENOENT || errno == ENOTDIR) return Outcome::null();
      return Outcome::failure(system_text(errno));
    }
    std::string text;
    char chunk[8192];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed) return Outcome::failure(system_text(err));
    if (!util::utf8::is_valid(text)) return Outcome::failure("stream did not contain valid UTF-8");
    return Outcome::value(text);
  });

  table.add("confirm_localstorage_restore", Mode::Sync, [](Invocation& inv) {
    auto dir = data_dir(inv);
    if (!dir.ok()) return Outcome::failure(dir.error().text());
    const stdfs::path file = *dir / ::backup::kPendingLocalStorageName;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return Outcome::null();
    if (::unlink(file.c_str()) != 0) return Outcome::failure(system_text(errno));
    return Outcome::null();
  });

  table.add("backup_restore_report", Mode::Sync, [](Invocation& inv) {
    auto report = inv.context().app.state<RestoreReport>();
    if (!report || report->text.empty()) return Outcome::null();
    return Outcome::value(report->text);
  });
}

}  // namespace commands::backup
