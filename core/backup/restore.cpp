#include "core/backup/restore.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include "core/backup/proof.h"
#include "core/json/reader.h"
#include "core/repairs/repairs.h"
#include "core/store/db.h"
#include "core/store/store.h"
#include "core/util/file_lock.h"
#include "core/util/pid_name.h"
#include "core/util/temp_name.h"

namespace backup::restore {
namespace {

namespace stdfs = std::filesystem;

// How long a starting instance waits for one that holds the instance lock
// alone: that one is moving a library, which takes renames only.
constexpr std::chrono::seconds kInstanceWait{10};
constexpr std::chrono::milliseconds kInstancePoll{20};
constexpr std::string_view kImportLockName = ".tlbackup-import.lock";

using util::file_lock::open_lock_file;
using Lock = util::file_lock::Attempt::Outcome;

// A shared hold, waiting a bounded time for an exclusive holder to finish.
Result<void> lock_shared(InstanceClaim::LockFn lock, int fd, const stdfs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + kInstanceWait;
  for (;;) {
    if (lock(fd, LOCK_SH | LOCK_NB) == 0) return error::ok();
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline)
      return Error::io_errno("lock " + path.string(), errno);
    std::this_thread::sleep_for(kInstancePoll);
  }
}

// The live items a restore replaces, in journal order.
constexpr std::array<std::string_view, 5> kItems = {
    "velthorn.db", "velthorn.db-wal", "velthorn.db-shm", "pending-localstorage.json", "ebooks"};

// A book directory's name: the 64 hex digits of its content hash.
bool is_book_dir_name(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A book directory of the live library that the restore moves aside:
// "ebooks/{hash}".
std::optional<std::string_view> kept_book(std::string_view name) {
  const std::string prefix = std::string(kEbooksName) + "/";
  if (!name.starts_with(prefix) || !is_book_dir_name(name.substr(prefix.size())))
    return std::nullopt;
  return name.substr(prefix.size());
}

bool is_item(std::string_view name) {
  for (std::string_view item : kItems)
    if (item == name) return true;
  return kept_book(name).has_value();
}

Result<std::string> read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::io_errno("open " + path.string(), errno);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error::io("read " + path.string() + ": read failed");
  return text;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Paths {
  stdfs::path data;
  stdfs::path previous;
  stdfs::path journal;
  stdfs::path committed;
  stdfs::path pending;
};
Paths paths_of(const stdfs::path& data_dir) {
  Paths p;
  p.data = data_dir;
  p.previous = data_dir / kPreviousName;
  p.journal = p.previous / kJournalName;
  p.committed = p.previous / kCommittedName;
  p.pending = data_dir / kPendingName;
  return p;
}

// The live book directories that the staged database owns none of, as
// journal names ("ebooks/{hash}", sorted). A restore without books leaves the
// live books in place, and the first start would sweep these away; they go
// with the library that owns them instead. A staging without the list (an
// older import) keeps none. Fails with Io or Json.
Result<std::vector<std::string>> books_to_keep(const Paths& p) {
  std::vector<std::string> out;
  const stdfs::path list = p.pending / kOwnedBooksName;
  struct stat st {};
  const stdfs::path ebooks = p.data / kEbooksName;
  if (!fs::exists_no_follow(list) || ::lstat(ebooks.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return out;
  const std::vector<std::string> owned_list = TRY(parse_owned_books(TRY(read_file(list))));
  const std::set<std::string, std::less<>> owned(owned_list.begin(), owned_list.end());
  std::error_code ec;
  for (auto it = stdfs::directory_iterator(ebooks, ec); !ec && it != stdfs::end(it);
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_book_dir_name(name) || owned.contains(name)) continue;
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      out.push_back(std::string(kEbooksName) + "/" + name);
  }
  if (ec) return Error::io_errno("list " + ebooks.string(), ec.value());
  std::sort(out.begin(), out.end());
  return out;
}

// The moves and the commit. The first failure ends it; nothing after it runs.
Result<void> install_staged(fs::FileSystem& fs, const std::vector<Entry>& entries, const Paths& p,
                            const BackupIncludes& includes) {
  for (const Entry& entry : entries)
    if (entry.existed) TRY(fs.rename(p.data / entry.name, p.previous / entry.name));
  TRY(fs.rename(p.pending / "data.db", p.data / kDatabaseName));
  for (std::string_view suffix : {"-wal", "-shm"}) {
    const stdfs::path staged = p.pending / ("data.db" + std::string(suffix));
    if (fs::exists_no_follow(staged))
      TRY(fs.rename(staged, p.data / (std::string(kDatabaseName) + std::string(suffix))));
  }
  if (includes.ebooks) TRY(fs.rename(p.pending / kEbooksName, p.data / kEbooksName));
  if (includes.local_storage)
    TRY(fs.rename(p.pending / "localstorage.json", p.data / kPendingLocalStorageName));
  // Every move reaches the disk before the commit can.
  TRY(fs.sync_dir(p.data));
  TRY(fs.sync_dir(p.previous));
  return fs.rename(p.journal, p.committed);
}

// A staged restore that cannot be applied goes where no start looks for it.
// The old library is in place by now: a staging that cannot be moved aside
// loses its marker instead, and the start goes on either way.
Applied set_aside(fs::FileSystem& fs, const Paths& p, const Error& cause) {
  std::string note = error::error_message(cause);
  auto moved = fs.rename(p.pending, p.data / util::temp_name::stamped(kRejectedPrefix));
  if (!moved.ok()) {
    note += "；无法移开待恢复备份：" + error::error_message(moved.error());
    (void)fs.remove_path(p.pending / kRestoreJson);
  }
  (void)fs.sync_dir(p.data);
  return Applied{Applied::Outcome::kSetAside, std::move(note)};
}

}  // namespace

Result<InstanceClaim> InstanceClaim::take(const stdfs::path& data_dir,
                                          std::chrono::milliseconds alone_wait, LockFn lock) {
  if (lock == nullptr) lock = ::flock;
  const stdfs::path path = data_dir / kInstanceLockName;
  const stdfs::path journal = paths_of(data_dir).journal;
  const int fd = TRY(open_lock_file(path));
  const auto now = [] { return std::chrono::steady_clock::now(); };
  const auto alone_until = now() + alone_wait;
  const auto give_up = now() + std::max<std::chrono::milliseconds>(alone_wait, kInstanceWait);
  auto fail = [&](int err) -> Error {
    ::close(fd);
    return Error::io_errno("lock " + path.string(), err);
  };
  for (;;) {
    if (lock(fd, LOCK_EX | LOCK_NB) == 0) return InstanceClaim(fd, true, lock);
    const int err = errno;
    if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS) {
      ::close(fd);
      return InstanceClaim(-1, false, lock);
    }
    if (err != EWOULDBLOCK) return fail(err);
    // A journal is the mark of a restorer that died part-way (a live one
    // holds the lock alone): only a start alone may finish it.
    if (now() >= alone_until && !fs::exists_no_follow(journal)) {
      if (lock(fd, LOCK_SH | LOCK_NB) == 0) {
        if (!fs::exists_no_follow(journal)) return InstanceClaim(fd, false, lock);
        (void)lock(fd, LOCK_UN);
      } else if (errno != EWOULDBLOCK) {
        return fail(errno);
      }
    }
    if (now() >= give_up) {
      ::close(fd);
      return Error::io(
          fs::exists_no_follow(journal)
              ? "另一个实例正在使用此数据目录，上次被中断的备份恢复需要在单独运行时完成"
              : "lock " + path.string() + ": another instance is restoring a backup");
    }
    std::this_thread::sleep_for(kInstancePoll);
  }
}

InstanceClaim::~InstanceClaim() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> InstanceClaim::share() {
  if (!sole_) return error::ok();
  // Not atomic (flock drops the lock first): an instance starting in the gap
  // finds the restore already done.
  TRY(lock_shared(lock_, fd_, kInstanceLockName));
  sole_ = false;
  return error::ok();
}

Result<std::optional<ImportLock>> ImportLock::take(const stdfs::path& data_dir) {
  const stdfs::path path = data_dir / kImportLockName;
  const int fd = TRY(open_lock_file(path));
  const auto got = util::file_lock::try_lock(fd, util::file_lock::Mode::kExclusive);
  if (got.outcome == Lock::kTaken) return std::optional<ImportLock>(ImportLock(fd));
  ::close(fd);
  if (got.outcome == Lock::kBusy) return std::optional<ImportLock>();
  return Error::io_errno("lock " + path.string(), got.error);
}

ImportLock::~ImportLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool restore_work_waits(const stdfs::path& data_dir) {
  const Paths p = paths_of(data_dir);
  return pending_exists(data_dir) || fs::exists_no_follow(p.journal) ||
         fs::exists_no_follow(p.committed);
}

bool pending_exists(const stdfs::path& data_dir) {
  struct stat st {};
  const stdfs::path dir = data_dir / kPendingName;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The database too: a restore that was applied keeps its marker until its
  // clean-up, but never its database.
  for (std::string_view name : {kRestoreJson, std::string_view("data.db")}) {
    const stdfs::path file = dir / name;
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  return true;
}

Result<void> remove_path(const stdfs::path& path) { return fs::real().remove_path(path); }

Result<void> remove_pending_dir(const stdfs::path& data_dir) {
  return remove_path(data_dir / kPendingName);
}

std::vector<Entry> probe_entries(const std::vector<std::string>& names,
                                 const stdfs::path& data_dir) {
  std::vector<Entry> out;
  out.reserve(names.size());
  for (const std::string& name : names)
    out.push_back({name, fs::exists_no_follow(data_dir / name)});
  return out;
}

std::string owned_books_json(const std::vector<std::string>& hashes) {
  std::string out = "[";
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (i > 0) out += ',';
    out += json::to_json(hashes[i]);
  }
  return out + "]";
}

Result<std::vector<std::string>> parse_owned_books(std::string_view text) {
  const json::Value value = TRY(json::reader::parse(text));
  if (!value.is_array()) return Error::json("invalid type: expected a sequence of book hashes");
  std::vector<std::string> out;
  for (const json::Value& item : value.as_array()) {
    if (!item.is_string()) return Error::json("invalid type: expected a string");
    out.push_back(item.as_string());
  }
  return out;
}

namespace {

Result<std::vector<std::string>> owned_books(const stdfs::path& database) {
  store::db::OpenOptions options;
  options.create = false;
  options.wal = false;
  options.untrusted = true;
  auto conn = TRY(store::db::Connection::open(database.string(), options));
  auto stmt =
      TRY(conn.prepare("SELECT CAST(url AS TEXT) FROM feeds WHERE substr(url, 1, 8) = 'ebook://'"));
  std::set<std::string> hashes;
  while (TRY(stmt.step())) {
    const std::string url = TRY(stmt.row().get_at<std::optional<std::string>>(0)).value_or("");
    const std::string hash = url.substr(url.rfind('/') + 1);
    if (is_book_dir_name(hash)) hashes.insert(hash);
  }
  return std::vector<std::string>(hashes.begin(), hashes.end());
}

}  // namespace

std::string journal_json(const std::vector<Entry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"name\":" + json::to_json(entries[i].name) +
           ",\"existed\":" + (entries[i].existed ? "true" : "false") + "}";
  }
  return out + "]";
}

Result<std::vector<Entry>> parse_journal(std::string_view text) {
  const json::Value value = TRY(json::reader::parse(text));
  if (!value.is_array()) return Error::json("invalid type: expected a sequence of Entry");
  std::vector<Entry> out;
  for (const json::Value& item : value.as_array()) {
    if (!item.is_object()) return Error::json("invalid type: expected struct Entry");
    std::optional<std::string> name;
    std::optional<bool> existed;
    for (const json::Member& member : item.as_object()) {
      if (member.key == "name") {
        if (name) return Error::json("duplicate field `name`");
        if (!member.value.is_string()) return Error::json("invalid type: expected a string");
        name = member.value.as_string();
      } else if (member.key == "existed") {
        if (existed) return Error::json("duplicate field `existed`");
        if (!member.value.is_bool()) return Error::json("invalid type: expected a boolean");
        existed = member.value.as_bool();
      }
    }
    if (!name) return Error::json("missing field `name`");
    if (!existed) return Error::json("missing field `existed`");
    out.push_back({std::move(*name), *existed});
  }
  return out;
}

namespace {

// Undoes the journal. With `discard`, the live items that leave go there
// instead of being removed.
Result<void> undo_journal(fs::FileSystem& fs, const stdfs::path& data_dir,
                          const std::optional<stdfs::path>& discard) {
  const Paths p = paths_of(data_dir);
  const std::string text = TRY(read_file(p.journal));
  const std::vector<Entry> entries = TRY(parse_journal(text));
  auto take_away = [&](const stdfs::path& live, const std::string& name) -> Result<void> {
    if (!discard || !fs::exists_no_follow(live)) return fs.remove_path(live);
    TRY(fs.create_dirs((*discard / name).parent_path()));
    TRY(fs.remove_path(*discard / name));
    return fs.rename(live, *discard / name);
  };
  for (const Entry& entry : entries) {
    if (!is_item(entry.name)) return Error::invalid_backup("恢复事务日志损坏");
    const stdfs::path saved = p.previous / entry.name;
    const stdfs::path live = p.data / entry.name;
    if (fs::exists_no_follow(saved)) {
      TRY(take_away(live, entry.name));
      TRY(fs.rename(saved, live));
    } else if (!entry.existed) {
      TRY(take_away(live, entry.name));
    }
  }
  TRY(fs.sync_dir(p.data));
  return fs.remove_path(p.journal);
}

// Failures of the disk or its permissions, which pass by themselves or by
// the user's hand: the staged restore is not to blame and keeps waiting.
bool blocked_by_disk(const Error& e) {
  if (error::is_disk_full(e)) return true;
  for (int errnum : {EACCES, EPERM, EROFS, EBUSY, ETXTBSY})
    if (e.system_errno() == errnum) return true;
  return false;
}

Applied waiting(const Error& cause) {
  return Applied{Applied::Outcome::kWaiting,
                 std::string(kWaitingPrefix) + error::error_message(cause), false};
}

// Every item the restore will move, before the first moves: a staging that
// cannot leave its directory must not send the live library out and back.
Result<void> check_moves(fs::FileSystem& fs, const std::vector<Entry>& entries, const Paths& p,
                         const BackupIncludes& includes) {
  for (const Entry& entry : entries)
    if (entry.existed) TRY(fs.check_movable(p.data / entry.name));
  TRY(fs.check_movable(p.pending / "data.db"));
  for (std::string_view suffix : {"-wal", "-shm"})
    TRY(fs.check_movable(p.pending / ("data.db" + std::string(suffix))));
  if (includes.ebooks) TRY(fs.check_movable(p.pending / kEbooksName));
  if (includes.local_storage) TRY(fs.check_movable(p.pending / "localstorage.json"));
  if (fs::exists_no_follow(p.previous)) TRY(fs.check_movable(p.previous));
  return error::ok();
}

}  // namespace

Result<void> rollback(fs::FileSystem& fs, const stdfs::path& data_dir) {
  return undo_journal(fs, data_dir, std::nullopt);
}

Result<Applied> apply_pending(const stdfs::path& data_dir, fs::FileSystem& fs, bool apply_staged) {
  const Paths p = paths_of(data_dir);

  // Committed earlier: the restored data stay whatever the clean-up does, and
  // the marker stays until they have opened. A staging that still holds its
  // database was imported after a commit whose marker could not be removed:
  // it is applied below, not removed.
  if (fs::exists_no_follow(p.committed)) {
    if (!pending_exists(data_dir)) {
      auto cleaned = fs.remove_path(p.pending);
      return Applied{Applied::Outcome::kRestored,
                     cleaned.ok() ? std::string() : error::error_message(cleaned.error()), true};
    }
    if (!apply_staged) return Applied{Applied::Outcome::kRestored, {}, false};
    if (auto removed = fs.remove_path(p.committed); !removed.ok())
      return Applied{Applied::Outcome::kRestored, error::error_message(removed.error()), false};
  }
  // Interrupted before its commit: the old library goes back, the staging goes.
  if (fs::exists_no_follow(p.journal)) {
    TRY(rollback(fs, data_dir));
    TRY(fs.remove_path(p.pending));
    return Applied{Applied::Outcome::kRolledBack, std::string(kInterruptedText), false};
  }
  if (!apply_staged || !pending_exists(data_dir)) return Applied{};

  auto text = read_file(p.pending / kRestoreJson);
  if (!text.ok())
    return blocked_by_disk(text.error()) ? waiting(text.error()) : set_aside(fs, p, text.error());
  auto manifest = parse_manifest(*text);
  if (!manifest.ok()) return set_aside(fs, p, manifest.error());

  std::vector<std::string> names(kItems.begin(), kItems.end() - 1);
  std::size_t books_kept = 0;
  if (manifest->includes.ebooks) {
    names.emplace_back(kEbooksName);
  } else {
    auto kept = books_to_keep(p);
    if (!kept.ok())
      return blocked_by_disk(kept.error()) ? waiting(kept.error()) : set_aside(fs, p, kept.error());
    books_kept = kept->size();
    names.insert(names.end(), kept->begin(), kept->end());
  }
  const std::vector<Entry> entries = probe_entries(names, data_dir);
  if (auto movable = check_moves(fs, entries, p, manifest->includes); !movable.ok())
    return waiting(movable.error());

  auto prepared = fs.remove_path(p.previous);
  if (prepared.ok())
    prepared = fs.create_dirs(books_kept > 0 ? p.previous / kEbooksName : p.previous);
  if (prepared.ok()) prepared = fs.write_atomic(p.journal, as_bytes(journal_json(entries)));
  if (!prepared.ok()) {
    // The journal may be in place even though its directory was not flushed.
    if (fs::exists_no_follow(p.journal)) TRY(rollback(fs, data_dir));
    // Nothing of the staging has moved: it waits for a disk with room.
    return blocked_by_disk(prepared.error()) ? waiting(prepared.error())
                                             : set_aside(fs, p, prepared.error());
  }

  if (auto installed = install_staged(fs, entries, p, manifest->includes); !installed.ok()) {
    TRY(rollback(fs, data_dir));
    return set_aside(fs, p, installed.error());
  }
  (void)fs.sync_dir(p.previous);

  auto cleaned = fs.remove_path(p.pending);
  Applied done{Applied::Outcome::kRestored,
               cleaned.ok() ? std::string() : error::error_message(cleaned.error()), true};
  done.books_kept = books_kept;
  return done;
}

Result<void> confirm_restored(const stdfs::path& data_dir, fs::FileSystem& fs) {
  const Paths p = paths_of(data_dir);
  if (!fs::exists_no_follow(p.committed)) return error::ok();
  TRY(fs.remove_path(p.committed));
  return fs.sync_dir(p.previous);
}

Result<void> revert_restored(const stdfs::path& data_dir, fs::FileSystem& fs) {
  const Paths p = paths_of(data_dir);
  // Back to "interrupted before the commit": a cut from here on is rolled
  // back by the next start.
  TRY(fs.rename(p.committed, p.journal));
  TRY(fs.sync_dir(p.previous));
  TRY(undo_journal(fs, data_dir, p.data / util::temp_name::stamped(kRejectedPrefix)));
  return fs.remove_path(p.pending);
}

namespace {

std::uint64_t bytes_below(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(path, ec); !ec && it != stdfs::end(it);
       it.increment(ec))
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += static_cast<std::uint64_t>(st.st_size);
  return total;
}

std::optional<std::string_view> leftover_kind(std::string_view name) {
  if (name.starts_with(".tlbackup-restore-")) return "restore";
  if (name.starts_with(kRejectedPrefix)) return "rejected";
  if (name.starts_with(".tlbackup-snapshot-")) return "snapshot";
  return std::nullopt;
}

// ".tlbackup-snapshot-{pid}-…" of a process that still runs, not this one
// (whose exports wait for backup_lock()).
bool snapshot_in_use(std::string_view name) {
  return util::pid_name::owner_of(name, ".tlbackup-snapshot-") == util::pid_name::Owner::kRunning;
}

// The previous library while a restore is under way or its clean-up waits.
bool previous_in_use(const Paths& p) {
  return fs::exists_no_follow(p.journal) || fs::exists_no_follow(p.committed);
}

}  // namespace

std::vector<Leftover> list_leftovers(const stdfs::path& data_dir) {
  const Paths p = paths_of(data_dir);
  std::vector<Leftover> out;
  std::error_code ec;
  for (auto it = stdfs::directory_iterator(data_dir, ec); !ec && it != stdfs::end(it);
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (auto kind = leftover_kind(name))
      out.push_back({name, std::string(*kind), bytes_below(it->path())});
  }
  if (fs::exists_no_follow(p.pending) && !pending_exists(data_dir))
    out.push_back({std::string(kPendingName), "pending", bytes_below(p.pending)});
  if (!previous_in_use(p)) {
    const std::uint64_t bytes = bytes_below(p.previous);
    if (bytes > 0) out.push_back({std::string(kPreviousName), "previous", bytes});
  }
  std::sort(out.begin(), out.end(),
            [](const Leftover& a, const Leftover& b) { return a.name < b.name; });
  return out;
}

Result<void> remove_leftovers(const stdfs::path& data_dir, const ImportLock&, fs::FileSystem& fs) {
  for (const Leftover& item : list_leftovers(data_dir)) {
    if (item.kind == "snapshot" && snapshot_in_use(item.name)) continue;
    // The only way back from the last restore: it goes only when asked for by name.
    if (item.kind == "previous") continue;
    TRY(fs.remove_path(data_dir / item.name));
  }
  return fs.sync_dir(data_dir);
}

Result<bool> remove_previous(const stdfs::path& data_dir, const ImportLock&, fs::FileSystem& fs) {
  const Paths p = paths_of(data_dir);
  if (previous_in_use(p) || !fs::exists_no_follow(p.previous)) return false;
  TRY(fs.remove_path(p.previous));
  TRY(fs.sync_dir(data_dir));
  return true;
}

Result<BackupManifest> stage_import(runtime::Runtime& rt, const stdfs::path& data_dir,
                                    const stdfs::path& archive, const ImportLock&,
                                    fs::FileSystem& fs) {
  // A relative name would be found wherever the program happens to run.
  if (!archive.is_absolute())
    return Error::invalid_backup("备份文件路径必须是完整的绝对路径：" + archive.string());
  if (pending_exists(data_dir)) return Error::invalid_backup("已有待恢复备份，请先重启或取消恢复");
  const stdfs::path staging = data_dir / util::temp_name::stamped(".tlbackup-restore-");
  auto fail = [&staging, &fs](Error e) -> Error {
    (void)fs.remove_path(staging);
    return e;
  };

  Result<StagedArchive> staged = Error::io("the staging job did not run");
  try {
    staged = rt.spawn_blocking([archive, staging, &fs] {
                 return stage_archive(archive, staging, fs);
               }).get();
  } catch (const std::exception& e) {
    return fail(Error::io(std::string("the staging job failed: ") + e.what()));
  }
  if (!staged.ok()) return fail(std::move(staged).error());
  // The copy must start as the live library would before it may become one
  // (no sealer: nothing sealed in it is opened here).
  if (auto proven = proof::prove(staged->database_path); !proven.ok()) return fail(proven.error());
  // No larger than what it holds: the rebuilt index and whatever lay past
  // the copy's pages would otherwise become the live database's size.
  if (auto compacted = proof::compact(staged->database_path); !compacted.ok())
    return fail(compacted.error());
  // The books it owns, which a restore without books leaves live.
  auto owned = owned_books(staged->database_path);
  if (!owned.ok()) return fail(owned.error());
  if (auto w = fs.write_atomic(staging / kOwnedBooksName, as_bytes(owned_books_json(*owned)));
      !w.ok())
    return fail(w.error());

  // The books, their directories and the migrated copy reach the disk before
  // the marker can, so a power cut never leaves a pending restore half written.
  if (auto synced = fs.sync_tree(staging); !synced.ok()) return fail(synced.error());
  const std::string restore_json = manifest_compact(staged->manifest);
  if (auto w = fs.write_atomic(staging / kRestoreJson, as_bytes(restore_json)); !w.ok())
    return fail(w.error());
  if (auto removed = remove_pending_dir(data_dir); !removed.ok()) return fail(removed.error());
  if (auto moved = fs.rename(staging, data_dir / kPendingName); !moved.ok())
    return fail(moved.error());
  (void)fs.sync_dir(data_dir);
  return staged->manifest;
}

}  // namespace backup::restore
