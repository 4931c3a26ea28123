/*
 * Moves Docker Desktop's data folder to another volume and leaves a link in its old place; it also
 * reports where the data lies and how large it is. A move copies and checks the data while Docker
 * is stopped, records its plan in a journal, swaps the folder for a link, and deletes the old copy
 * only after Docker Desktop's engine answers again. A failure before the swap leaves the original
 * in place; a later one is rolled back, and the journal stays behind when that cannot be
 * completed. System actions go through DiskHost, and Move bundles it with progress, log and pacer
 * for the shared helpers.
 */
#include "core/companion/docker_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/companion/docker_disk_detail.h"
#include "core/util/utf8.h"

namespace companion::docker_disk {

using detail::data_dir_path;
using detail::drop_copy;
using detail::exists_followed;
using detail::exists_here;
using detail::Move;
using detail::MoveSlot;
using detail::quiesce;
using detail::recover_locked;
using detail::wait_unlocked;

namespace {

// Divides by 1024 to the third power and keeps one decimal: 1610612736 bytes print as "1.5".
std::string gb(std::uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1073741824.0);
  return text;
}

// `inner` is `outer` or lies below it, compared component by component.
bool is_within(const fs::path& inner, const fs::path& outer) {
  // Works on the text of the paths only and resolves no links. Comparing components keeps "/a/bc"
  // from counting as inside "/a/b".
  const fs::path a = inner.lexically_normal(), b = outer.lexically_normal();
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    // A normalised "/a/b/" ends in an empty component, which would never equal the "c" of
    // "/a/b/c".
    if (bi->empty() && std::next(bi) == b.end()) break;  // trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

// Given without the dot, because disk_files compares the text after the last dot.
const char* disk_extension(docker::Platform platform) {
  return platform == docker::Platform::Windows ? "vhdx" : "raw";
}

// Walks the tree with its own stack instead of recursion. A folder that cannot be read adds
// nothing, and the search goes on with the others.
std::vector<fs::path> disk_files(const fs::path& root, const char* extension) {
  std::vector<fs::path> found;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      // This refers into the iterator and changes at the next increment, so entries are copied
      // before being kept.
      const fs::path& entry = it->path();
      std::error_code kind_ec;
      if (fs::is_directory(entry, kind_ec)) {
        stack.push_back(entry);
        continue;
      }
      const std::string name = entry.filename().string();
      const std::size_t dot = name.rfind('.');
      // With "raw", "Docker.raw" matches, while "disk.raw.bak" and a bare ".raw" (dot at 0) do
      // not. The case must match too.
      if (dot != std::string::npos && dot > 0 &&
          name.compare(dot + 1, std::string::npos, extension) == 0)
        found.push_back(entry);
    }
  }
  return found;
}

// Set while a MoveSlot of this process holds it. Other processes do not see it; the lock file
// covers them.
std::atomic<bool> g_moving{false};

}  // namespace

namespace detail {

// False for a link whose target is gone, where exists_here is true: this one asks for usable data,
// the other whether the name is taken.
bool exists_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists_here(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Builds the path without checking that it exists. A move needs it in that state too, to find the
// journal after a crash that left no folder there.
std::optional<fs::path> data_dir_path(const DiskHost& host) {
  const auto& getenv = host.desktop.getenv;
  if (!getenv) return std::nullopt;
  fs::path dir;
  if (host.desktop.platform == docker::Platform::Windows) {
    auto base = getenv("LOCALAPPDATA");
    if (!base || base->empty()) return std::nullopt;
    std::string text = *base;
    if (text.back() != '\\' && text.back() != '/') text += '\\';
    dir = text + "Docker\\wsl";
  } else {
    auto home = getenv("HOME");
    if (!home || home->empty()) return std::nullopt;
    dir = fs::path(*home) / ".docker" / "desktop" / "vms" / "0" / "data";
  }
  return dir;
}

// exchange returns the earlier value, so of several simultaneous callers exactly one sees false
// and gets the slot.
MoveSlot::MoveSlot() : taken(!g_moving.exchange(true)) {}
MoveSlot::~MoveSlot() {
  // A slot that was refused must not clear the flag, or it would release the move that holds it.
  if (taken) g_moving.store(false);
}

// Collects the disk images once, then asks about them round by round until none is held. One held
// image ends the round, and a pause follows each failed round.
bool wait_unlocked(const DiskHost& host, Pacer& pacer, const std::vector<fs::path>& roots) {
  std::vector<fs::path> disks;
  for (const fs::path& root : roots) {
    if (!exists_followed(root)) continue;
    for (fs::path& disk : disk_files(root, disk_extension(host.desktop.platform)))
      disks.push_back(std::move(disk));
  }
  // With no disk image there is nothing to wait for, and the result is true without a pause.
  bool unlocked = disks.empty();
  for (int attempt = 0; attempt < kUnlockAttempts && !unlocked; ++attempt) {
    unlocked = true;
    for (const fs::path& disk : disks) {
      if (host.is_held(disk)) {
        unlocked = false;
        break;
      }
    }
    if (!unlocked) pacer.sleep(kUnlockPause);
  }
  return unlocked;
}

// Stops Docker and waits for its disk images. The rollback calls it before touching the link,
// since a running machine may still have files open behind it.
Result<void> quiesce(const Move& m, const std::vector<fs::path>& roots) {
  if (auto stopped = m.host.stop_docker(m.pacer); !stopped.ok())
    return Error::io(stopped.error().text()).caused_by(stopped.error());
  if (!wait_unlocked(m.host, m.pacer, roots)) return Error::io("Docker 数据文件仍被占用");
  return error::ok();
}

// Returns text to append to an error: empty when the copy is gone or was never there, otherwise a
// request to delete it by hand.
std::string drop_copy(const Move& m, const fs::path& fresh) {
  if (!exists_here(fresh)) return {};
  if (auto removed = m.host.remove_tree(fresh); !removed.ok()) {
    m.log("新副本未能删除（" + fresh.string() + "）：" + removed.error().text());
    return "；新副本未能删除，请手动删除 " + fresh.string();
  }
  m.log("已删除目标里的新副本：" + fresh.string());
  return {};
}

}  // namespace detail

// Unlike data_dir_path, requires the folder to exist, links followed, so a link to a missing
// target gives none.
std::optional<fs::path> docker_wsl_dir(const DiskHost& host) {
  auto dir = data_dir_path(host);
  if (!dir || !exists_followed(*dir)) return std::nullopt;
  return dir;
}

DataLocation data_location(const fs::path& data_dir) {
  DataLocation where{data_dir, std::nullopt, false};
  std::error_code ec;
  const fs::path stored = fs::read_symlink(data_dir, ec);
  // Reading a link fails on an ordinary folder, which is then its own current place. Otherwise a
  // relative target is resolved against the link's parent: "../d" stored in "/x/y/wsl" means
  // "/x/d". The stored text is kept unchanged so that a rollback can recreate the same link.
  if (ec) return where;
  where.stored = stored;
  where.current =
      stored.is_absolute() ? stored : (data_dir.parent_path() / stored).lexically_normal();
  where.linked = where.current != data_dir;
  return where;
}

// Adds up the lengths of all entries that are neither folders nor links. Folder sizes are left out
// because they differ between file systems, which would upset the comparison of original and copy.
// A sparse file counts with its full length, not with the blocks it uses.
std::uint64_t dir_size(const fs::path& dir) {
  std::uint64_t sum = 0;
  std::vector<std::string> stack{dir.string()};
  constexpr std::size_t kBufferBytes = 256 * 1024;
  const std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
  bool first = true;
  while (!stack.empty()) {
    const std::string path = std::move(stack.back());
    stack.pop_back();
    // Below the root a directory that turned into a link is not followed.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (first ? 0 : O_NOFOLLOW);
    first = false;
    const int fd = ::open(path.c_str(), flags);
    // A folder that cannot be opened counts as nothing; so does the rest of one whose reading
    // fails midway.
    if (fd < 0) continue;
    for (;;) {
      const ssize_t got = ::getdents64(fd, buffer.get(), kBufferBytes);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer.get() + at);
        // Records vary in length, so the next one is found through d_reclen, never through a fixed
        // step.
        at += entry->d_reclen;
        const char* name = entry->d_name;
        // Pushing "." or ".." would send the walk round in circles.
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        unsigned char type = entry->d_type;
        struct stat st {};
        if (type == DT_LNK) continue;
        // Some file systems leave the type unknown, so everything not marked as a folder is
        // queried. A folder recognised only by that query falls through and is pushed below.
        if (type != DT_DIR) {
          if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          if (S_ISLNK(st.st_mode)) continue;
          if (!S_ISDIR(st.st_mode)) {
            sum += static_cast<std::uint64_t>(st.st_size);
            continue;
          }
        }
        std::string child = path;
        if (child.empty() || child.back() != '/') child += '/';
        child += name;
        stack.push_back(std::move(child));
      }
    }
    ::close(fd);
  }
  return sum;
}

std::optional<DockerDiskInfo> docker_disk_info_blocking(const DiskHost& host) {
  auto dir = docker_wsl_dir(host);
  if (!dir) return std::nullopt;
  const DataLocation where = data_location(*dir);
  // Measured at the real place, because dir_size skips links it meets and reports only what lies
  // under its root.
  return DockerDiskInfo{util::utf8::to_valid(where.current.string()), where.linked,
                        dir_size(where.current)};
}

void append_move_log(const fs::path& log, std::string_view text, std::int64_t now) {
  // The "e" keeps the handle out of executed programs. A log that cannot be opened is skipped, so
  // logging does not fail a move.
  std::FILE* file = std::fopen(log.c_str(), "ae");
  if (file == nullptr) return;
  // The text is not zero-terminated, hence the explicit length. A negative clock is written as 0.
  std::fprintf(file, "[%" PRId64 "] %.*s\n", now < 0 ? std::int64_t{0} : now,
               static_cast<int>(text.size()), text.data());
  std::fclose(file);
}

// Moves the data to the folder `wsl` below `target`: for "/mnt/big" the copy lies in
// "/mnt/big/wsl" and the old path becomes a link to it. Success returns the text for the user. The
// steps depend on their order, above all journal before swap and engine check before deletion.
Result<std::string> move_docker_data(const DiskHost& host, std::string_view target,
                                     const ProgressSink& progress, const fs::path& log,
                                     Pacer& pacer) {
  const Move m{host, progress, log, pacer};
  const bool windows = host.desktop.platform == docker::Platform::Windows;

  // One move at a time, across processes too: two copies of a live disk
  // image tear it.
  const auto dir_path = data_dir_path(host);
  if (!dir_path) return Error::io("未找到 Docker 数据目录（Docker Desktop 未安装？）");
  const fs::path journal = dir_path->parent_path() / kJournalName;
  const MoveSlot slot;
  // The lock is tried only with the slot in hand, and a null means that either was refused. Both
  // are locals, so every return releases them, the lock first.
  const auto held = slot.taken ? host.try_lock(dir_path->parent_path() / kLockName) : nullptr;
  if (!held) return Error::io("已有一次 Docker 数据迁移正在进行，请等它结束后再试");
  // Settled before the folder is looked up, because an interrupted swap may have left nothing at
  // the usual path.
  if (exists_here(journal)) {
    auto recovered = recover_locked(host, m, journal, true);
    if (!recovered.ok()) return recovered.error();
  }

  // Checks: nothing is changed yet.
  const auto found = docker_wsl_dir(host);
  if (!found) return Error::io("未找到 Docker 数据目录（Docker Desktop 未安装？）");
  const fs::path data = *found;
  const DataLocation where = data_location(data);
  const fs::path& current = where.current;
  const std::string target_text(util::utf8::trim(target));
  // The rule follows the host's platform value, since fs::path would judge a Windows path by the
  // rules of the system this runs on.
  if (windows ? !is_windows_absolute(target_text) : (target_text.empty() || target_text[0] != '/'))
    return Error::io("目标路径必须是绝对路径");
  const fs::path target_dir = fs::path(target_text).lexically_normal();
  const fs::path fresh = target_dir / "wsl";
  // Copying a tree into itself, or moving it under its own backup, loses it.
  if (is_within(fresh, current) || is_within(fresh, data) || is_within(current, fresh))
    return Error::io("目标不能位于 Docker 数据目录之内");
  if (host.same_volume(current, target_dir))
    return Error::io("目标与当前位置在同一盘，迁移无法释放空间");
  // The failure paths below delete `fresh` as a whole, so a folder that already existed there
  // would be lost with it.
  if (exists_followed(fresh))
    return Error::io("目标里已有 wsl 目录（" + fresh.string() + "），请换一个空目录");
  // This one figure serves the space check, the progress and the comparison after the copy.
  const std::uint64_t size = dir_size(current);
  m.log("开始迁移：" + current.string() + " → " + fresh.string() + "（" + gb(size) + " GB，原位置" +
        (where.linked ? "已是" : "非") + "链接）");
  if (auto free = host.free_bytes(target_dir)) {
    m.log("目标盘剩余 " + gb(*free) + " GB");
    // Asks for 5 percent more than the data: 100 GB need 105 GB. When the free space is unknown,
    // the check is skipped.
    if (*free < size + size / 20)
      return Error::io("目标盘剩余空间不足：需要约 " + gb(size) + " GB，仅剩 " + gb(*free) + " GB");
  }

  // Stop, then wait until the machine lets go of its disks.
  m.phase("stop");
  if (auto stopped = host.stop_docker(pacer); !stopped.ok()) {
    m.log(stopped.error().text());
    return Error::io(stopped.error().text() + "，未做任何改动").caused_by(stopped.error());
  }
  m.log("已停止 Docker Desktop / WSL");
  // An image still held by the virtual machine could change during the copy, so copying does not
  // begin.
  const bool unlocked = wait_unlocked(host, pacer, {current});
  if (!unlocked) return Error::io("Docker 数据文件仍被占用，请关闭 Docker Desktop 后重试");
  m.log("数据文件已解锁");

  // Copy and verify; a failure here leaves the data where it was.
  if (auto made = host.create_dirs(fresh); !made.ok())
    return Error::io("创建目标目录失败：" + made.error().text()).caused_by(made.error());
  m.phase("copy", 0);
  // Wrapped in a lambda so that a job that cannot start and a job that fails reach the same
  // clean-up below.
  auto copied = [&]() -> Result<void> {
    auto job = host.start_copy(current, fresh);
    if (!job.ok()) return job.error();
    while (!(*job)->finished()) {
      // Empty data would mean dividing by zero, so it gets no percentage.
      if (size > 0) {
        // The wide type keeps `done * 100` from overflowing. With 30 of 120 bytes it gives 25; the
        // cap of 99 holds back 100 while the job is still running.
        const unsigned __int128 done = dir_size(fresh);
        const auto percent =
            static_cast<std::uint8_t>(std::min<unsigned __int128>(99, done * 100 / size));
        m.phase("copy", percent);
      }
      pacer.sleep(kCopyPoll);
    }
    return (*job)->outcome();
  }();
  if (!copied.ok()) {
    m.log("复制失败：" + copied.error().text());
    (void)host.remove_tree(fresh);
    return copied.error();
  }
  const std::uint64_t copy_size = dir_size(fresh);
  // Compares the totals in bytes, not the contents.
  if (copy_size != size) {
    m.log("复制校验失败：源 " + std::to_string(size) + " 字节，目标 " + std::to_string(copy_size) +
          " 字节");
    (void)host.remove_tree(fresh);
    return Error::io("复制校验失败（两边大小不一致），已清理目标目录，未做任何改动");
  }
  m.log("复制完成且校验一致");
  // The original goes once Docker runs on the copy: the copy must be on the
  // disk by then, not in the page cache a power cut empties.
  if (auto flushed = host.flush(fresh); !flushed.ok()) {
    m.log("新副本写入磁盘失败：" + flushed.error().text());
    (void)host.remove_tree(fresh);
    return Error::io("新副本写入磁盘失败：" + flushed.error().text() +
                     "，已清理目标目录，未做任何改动")
        .caused_by(flushed.error());
  }
  m.log("新副本已写入磁盘");

  // Link: the old place gives way to a link to the copy.
  m.phase("link");
  fs::path backup = data;
  // The backup stays in the same parent folder, so the swap is a plain rename and needs no second
  // copy. The time in its name keeps backups of different moves apart.
  backup.replace_filename("wsl.migrated-" + std::to_string(pacer.unix_now()));
  // Written before D changes: a crash from here on is finished or undone by
  // the next start or move.
  MoveJournal record{"linking",
                     data.string(),
                     fresh.string(),
                     where.linked ? std::string() : backup.string(),
                     where.stored ? where.stored->string() : std::string(),
                     where.linked};
  // Without a journal a crash during the swap could not be sorted out, so a failed write ends the
  // move while the old place is still intact.
  if (auto noted = host.write_file(journal, json::to_json(record)); !noted.ok())
    return Error::io("写入迁移记录失败：" + noted.error().text() + "（未做改动）" +
                     drop_copy(m, fresh))
        .caused_by(noted.error());
  // Called only where the folders are settled. Where it is left out, the journal tells the next
  // start or move to finish the work.
  auto forget = [&] { (void)host.remove_file(journal); };
  // A real folder is renamed and so becomes the backup. A link left by an earlier move is merely
  // removed; the data it pointed to stays where it is until the clean-up.
  if (!where.linked) {
    if (auto moved = host.rename(data, backup); !moved.ok()) {
      // The copy goes before the journal does, so a crash between the two still leaves a record
      // that names the copy.
      const std::string stays = drop_copy(m, fresh);
      forget();
      return Error::io("备份原目录失败：" + moved.error().text() + "（未做改动）" + stays)
          .caused_by(moved.error());
    }
  } else if (auto removed = host.remove_link(data); !removed.ok()) {
    const std::string stays = drop_copy(m, fresh);
    forget();
    return Error::io("移除旧链接失败：" + removed.error().text() + stays)
        .caused_by(removed.error());
  }
  // Puts the old place back; on failure, the text of where the data is.
  auto restore = [&]() -> Result<void> {
    // `stored` is set whenever `linked` is, so it can be read here. Its original text brings back
    // a relative link as it was.
    auto back = where.linked ? host.make_link(data, *where.stored) : host.rename(backup, data);
    if (back.ok()) return error::ok();
    const fs::path& lies = where.linked ? current : backup;
    return Error::io(back.error().text() + "，数据现在位于 " + lies.string() + "，新副本位于 " +
                     fresh.string())
        .caused_by(back.error());
  };
  if (auto linked = host.make_link(data, fresh); !linked.ok()) {
    const std::string why = linked.error().text();
    m.log("创建链接失败：" + why);
    // When restoring fails too, journal and both copies are kept, and the error names where they
    // lie.
    if (auto back = restore(); !back.ok()) {
      m.log("还原失败：" + back.error().text());
      return Error::io("创建目录链接失败：" + why + "；还原失败：" + back.error().text());
    }
    const std::string stays = drop_copy(m, fresh);
    forget();
    return Error::io("创建目录链接失败：" + why + "，已还原" + stays);
  }
  m.log("链接已建立：" + data.string() + " → " + fresh.string());
  // A failed update is harmless: the next start sees D already linking to N.
  record.stage = "waiting";
  (void)host.write_file(journal, json::to_json(record));

  // Restart and wait for the daemon; roll back when it stays away.
  m.phase("restart");
  // The result is only logged. Polling follows either way, and the engine's answer decides.
  const bool launched = host.launch_docker();
  m.log(std::string("重启 Docker Desktop：launch=") + (launched ? "true" : "false"));
  // Only Docker Desktop's own engine proves the moved disk works; another
  // engine (a system one) answering must not get the old copy deleted.
  bool back_up = false;
  bool other_noted = false;
  for (int attempt = 1; attempt <= kDaemonAttempts; ++attempt) {
    pacer.sleep(kDaemonPause);
    const docker::EngineAnswer answer = host.engine_answer();
    if (answer.kind == docker::EngineKind::Desktop) {
      m.log("daemon 在第 " + std::to_string(attempt) + " 轮恢复");
      back_up = true;
      break;
    }
    // Logged once, as the same answer may come back in every round.
    if (answer.kind == docker::EngineKind::Other && !other_noted) {
      m.log("应答的不是 Docker Desktop 的引擎（" + answer.description + "），继续等待");
      other_noted = true;
    }
  }
  if (!back_up) {
    m.log("daemon 4 分钟内未恢复，开始回滚");
    // Where the original data lies: behind the old link for a folder already moved once, else in
    // the renamed backup.
    const fs::path& lies = where.linked ? current : backup;
    // The link is not taken from under a machine that may still run on it:
    // the journal stays, and the next start or move settles it.
    if (auto quiet = quiesce(m, {fresh}); !quiet.ok()) {
      const std::string why = quiet.error().text() + "，未做还原：数据目录仍链接到 " +
                              fresh.string() + "，原数据保留在 " + lies.string();
      m.log("回滚暂缓：" + why);
      return Error::io("迁移后 Docker 未能正常启动，且未能停止 Docker：" + why);
    }
    // The name must be free before restore can rename or link to it. If the removal fails, restore
    // is not tried and the error names both places.
    Result<void> rolled = host.remove_link(data);
    if (!rolled.ok()) {
      rolled = Error::io("移除新链接失败：" + rolled.error().text() + "，数据现在位于 " +
                         lies.string() + "，新副本位于 " + fresh.string());
    } else {
      rolled = restore();
    }
    (void)host.launch_docker();
    // Journal and new copy both stay after a failed rollback, as neither place is settled yet.
    if (!rolled.ok()) {
      m.log("回滚失败：" + rolled.error().text());
      return Error::io("迁移后 Docker 未能正常启动，自动还原失败：" + rolled.error().text());
    }
    // The new copy is given up only now, with the old place restored.
    const std::string stays = drop_copy(m, fresh);
    forget();
    return Error::io("迁移后 Docker 未能正常启动，已自动还原到原位置" + stays);
  }

  // Clean-up: the old copy goes; the log says what really happened to it.
  m.phase("cleanup");
  // Never `data` itself, which by now is the link to the new copy.
  const fs::path& old_copy = where.linked ? current : backup;
  // A failed deletion costs space but not the move, so it is logged and the move still counts as
  // done.
  if (auto removed = host.remove_tree(old_copy); removed.ok()) {
    m.log(where.linked ? "迁移成功，原位置的旧副本已清理：" + old_copy.string()
                       : std::string("迁移成功，旧副本已清理"));
  } else {
    m.log("迁移成功，旧副本未能清理（" + old_copy.string() + "）：" + removed.error().text());
  }
  forget();
  return "已迁移到 " + fresh.string() + "（约 " + gb(size) + " GB），Docker 已恢复运行";
}

// Wraps the move so that every failure is logged in one place and the user text gains the log's
// path, with the first error kept as its cause. A success passes through unchanged.
Result<std::string> move_docker_disk_blocking(const DiskHost& host, std::string_view target,
                                              const ProgressSink& progress, const fs::path& log,
                                              Pacer& pacer) {
  auto moved = move_docker_data(host, target, progress, log, pacer);
  if (moved.ok()) return moved;
  append_move_log(log, "迁移失败：" + moved.error().text(), pacer.unix_now());
  return Error::io(moved.error().text() + "（详细日志：" + log.string() + "）")
      .caused_by(moved.error());
}

}  // namespace companion::docker_disk
