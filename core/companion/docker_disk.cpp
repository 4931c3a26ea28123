#include "core/companion/docker_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <vector>

#include "core/companion/runner.h"
#include "core/util/atomic_file.h"
#include "core/util/file_lock.h"
#include "core/util/spawn.h"
#include "core/util/utf8.h"

namespace companion::docker_disk {
namespace {

std::string system_text(int errnum) {
  char buffer[256];
  const char* text = ::strerror_r(errnum, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

Error errno_error(int errnum) { return Error::io(system_text(errnum)).with_errno(errnum); }

bool exists_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The deepest existing directory on the way to `path` (itself when present).
fs::path existing_ancestor(fs::path path) {
  path = path.lexically_normal();
  while (!path.empty() && !exists_followed(path)) {
    const fs::path parent = path.parent_path();
    if (parent == path) break;
    path = parent;
  }
  return path.empty() ? fs::path("/") : path;
}

std::string gb(std::uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1073741824.0);
  return text;
}

// `inner` is `outer` or lies below it, compared component by component.
bool is_within(const fs::path& inner, const fs::path& outer) {
  const fs::path a = inner.lexically_normal(), b = outer.lexically_normal();
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty() && std::next(bi) == b.end()) break;  // trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

class SpawnedCopy final : public CopyJob {
 public:
  explicit SpawnedCopy(pid_t pid) : pid_(pid) {}
  ~SpawnedCopy() override {
    if (!done_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  bool finished() override {
    if (done_) return true;
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == 0) return false;
    done_ = true;
    if (got < 0) {
      outcome_ = Error::io("复制进程异常：" + system_text(errno));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      outcome_ = Error::io("复制失败（cp 退出码 " + std::to_string(code) + "），未做任何改动");
    }
    return true;
  }
  Result<void> outcome() override { return outcome_; }

 private:
  pid_t pid_;
  bool done_ = false;
  Result<void> outcome_ = error::ok();
};

// `cp -a` keeps modes, times and sparse holes (the disk images are mostly
// holes); its own messages go to our standard error, as robocopy's would.
Result<std::unique_ptr<CopyJob>> start_cp(const fs::path& from, const fs::path& to) {
  auto started = util::spawn::start({"cp", "-a", "--", (from / ".").string(), to.string()},
                                    {util::spawn::kNull});
  if (!started.ok()) {
    const int err = started.error().system_errno();
    return Error::io("无法启动复制：" + system_text(err)).with_errno(err);
  }
  return std::unique_ptr<CopyJob>(std::make_unique<SpawnedCopy>(*started));
}

// Docker Desktop's machine locks its disk with OFD locks (QEMU image
// locking); a write lock over the whole file fails while any is held.
bool held_by_another(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return true;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_OFD_SETLK, &lock) != 0;
  ::close(fd);
  return held;
}

const char* disk_extension(docker::Platform platform) {
  return platform == docker::Platform::Windows ? "vhdx" : "raw";
}

std::vector<fs::path> disk_files(const fs::path& root, const char* extension) {
  std::vector<fs::path> found;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& entry = it->path();
      std::error_code kind_ec;
      if (fs::is_directory(entry, kind_ec)) {
        stack.push_back(entry);
        continue;
      }
      const std::string name = entry.filename().string();
      const std::size_t dot = name.rfind('.');
      if (dot != std::string::npos && dot > 0 &&
          name.compare(dot + 1, std::string::npos, extension) == 0)
        found.push_back(entry);
    }
  }
  return found;
}

// The old journal or the whole new one survives a crash or a power cut.
Result<void> write_journal(const fs::path& file, std::string_view content) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()),
                                            content.size());
  auto written = util::atomic_file::write_flushed(file, bytes, ".wsl.move-journal-");
  if (!written.ok()) return Error::io(util::atomic_file::system_reason(written.error()));
  return error::ok();
}

// One syncfs: the copy's files and directories, whatever wrote them.
Result<void> flush_file_system(const fs::path& dir) {
  auto flushed = util::atomic_file::sync_file_system(dir);
  if (!flushed.ok()) return errno_error(flushed.error().system_errno());
  return error::ok();
}

// A file that cannot be made (a directory we may not write) or a file system
// without locks locks nothing; the move then fails at its first write there,
// or goes on, and this process's own guard still holds.
std::shared_ptr<void> lock_file(const fs::path& file) {
  namespace lock = util::file_lock;
  auto opened = lock::open_lock_file(file);
  if (!opened.ok()) return std::make_shared<int>(-1);
  const int fd = opened.value();
  const lock::Attempt got = lock::try_lock(fd, lock::Mode::kExclusive);
  if (got.outcome != lock::Attempt::Outcome::kTaken) {
    ::close(fd);
    if (got.outcome == lock::Attempt::Outcome::kUnsupported) return std::make_shared<int>(-1);
    return nullptr;
  }
  return std::shared_ptr<void>(new int(fd), [](void* p) {
    int* held = static_cast<int*>(p);
    ::close(*held);
    delete held;
  });
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists_here(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// One move or recovery at a time in this process, whatever the host's lock.
std::atomic<bool> g_moving{false};
struct MoveSlot {
  MoveSlot() : taken(!g_moving.exchange(true)) {}
  ~MoveSlot() {
    if (taken) g_moving.store(false);
  }
  MoveSlot(const MoveSlot&) = delete;
  MoveSlot& operator=(const MoveSlot&) = delete;
  const bool taken;
};

struct Move {
  const DiskHost& host;
  const ProgressSink& progress;
  const fs::path& log_path;
  Pacer& pacer;

  void log(std::string_view text) const { append_move_log(log_path, text, pacer.unix_now()); }
  void phase(const char* name, std::optional<std::uint8_t> percent = std::nullopt) const {
    if (progress) progress(MoveProgress{name, percent});
  }
};

// Waits as the move does (kUnlockAttempts pauses) until no disk file under
// `roots` is held any more; true when none is, or there is none.
bool wait_unlocked(const DiskHost& host, Pacer& pacer, const std::vector<fs::path>& roots) {
  std::vector<fs::path> disks;
  for (const fs::path& root : roots) {
    if (!exists_followed(root)) continue;
    for (fs::path& disk : disk_files(root, disk_extension(host.desktop.platform)))
      disks.push_back(std::move(disk));
  }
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

// A stop of Docker Desktop that worked and disks let go: what every rename
// or link change of a roll-back or a recovery waits for, so the machine
// never has its disk moved under it.
Result<void> quiesce(const Move& m, const std::vector<fs::path>& roots) {
  if (auto stopped = m.host.stop_docker(m.pacer); !stopped.ok())
    return Error::io(stopped.error().text());
  if (!wait_unlocked(m.host, m.pacer, roots)) return Error::io("Docker 数据文件仍被占用");
  return error::ok();
}

// A rolled-back move's copy goes, so that the next move to that target is
// not refused; the returned text, added to the failure, says when it stays.
std::string drop_copy(const Move& m, const fs::path& fresh) {
  if (!exists_here(fresh)) return {};
  if (auto removed = m.host.remove_tree(fresh); !removed.ok()) {
    m.log("新副本未能删除（" + fresh.string() + "）：" + removed.error().text());
    return "；新副本未能删除，请手动删除 " + fresh.string();
  }
  m.log("已删除目标里的新副本：" + fresh.string());
  return {};
}

std::mutex g_notice_mu;
std::optional<RecoveryNotice> g_notice;  // Guarded by g_notice_mu

void keep_notice(const std::string& text, bool settled) {
  std::lock_guard<std::mutex> lk(g_notice_mu);
  g_notice = RecoveryNotice{text, settled};
}

}  // namespace

DiskHost system_disk_host() {
  DiskHost host;
  host.desktop = docker::system_desktop_host();
  host.stop_docker = [desktop = host.desktop](Pacer& pacer) {
    return docker::stop_docker_desktop(desktop, pacer);
  };
  host.launch_docker = [desktop = host.desktop] { return docker::launch_docker_desktop(desktop); };
  host.engine_answer = [] { return docker::desktop_engine_answer(); };
  host.same_volume = [](const fs::path& current, const fs::path& target) {
    struct stat a {};
    struct stat b {};
    if (::stat(current.c_str(), &a) != 0) return false;
    if (::stat(existing_ancestor(target).c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev;
  };
  host.free_bytes = [](const fs::path& target) -> std::optional<std::uint64_t> {
    struct statvfs vfs {};
    if (::statvfs(existing_ancestor(target).c_str(), &vfs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  };
  host.is_held = &held_by_another;
  host.start_copy = &start_cp;
  host.create_dirs = [](const fs::path& dir) -> Result<void> {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return errno_error(ec.value());
    return error::ok();
  };
  host.rename = [](const fs::path& from, const fs::path& to) -> Result<void> {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_error(errno);
    return error::ok();
  };
  host.remove_link = [](const fs::path& link) -> Result<void> {
    struct stat st {};
    if (::lstat(link.c_str(), &st) != 0) return errno_error(errno);
    if (!S_ISLNK(st.st_mode)) return errno_error(EINVAL);
    if (::unlink(link.c_str()) != 0) return errno_error(errno);
    return error::ok();
  };
  host.make_link = [](const fs::path& link, const fs::path& target) -> Result<void> {
    if (::symlink(target.c_str(), link.c_str()) != 0) return errno_error(errno);
    return error::ok();
  };
  host.remove_tree = [](const fs::path& dir) -> Result<void> {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return errno_error(ec.value());
    return error::ok();
  };
  host.flush = &flush_file_system;
  host.write_file = &write_journal;
  host.remove_file = [](const fs::path& file) -> Result<void> {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return errno_error(errno);
    return error::ok();
  };
  host.try_lock = &lock_file;
  return host;
}

namespace {

// D's path whether or not it exists (a cut move may have renamed it away).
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

}  // namespace

std::optional<fs::path> docker_wsl_dir(const DiskHost& host) {
  auto dir = data_dir_path(host);
  if (!dir || !exists_followed(*dir)) return std::nullopt;
  return dir;
}

DataLocation data_location(const fs::path& data_dir) {
  DataLocation where{data_dir, std::nullopt, false};
  std::error_code ec;
  const fs::path stored = fs::read_symlink(data_dir, ec);
  if (ec) return where;
  where.stored = stored;
  where.current =
      stored.is_absolute() ? stored : (data_dir.parent_path() / stored).lexically_normal();
  where.linked = where.current != data_dir;
  return where;
}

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
    if (fd < 0) continue;
    for (;;) {
      const ssize_t got = ::getdents64(fd, buffer.get(), kBufferBytes);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer.get() + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        unsigned char type = entry->d_type;
        struct stat st {};
        if (type == DT_LNK) continue;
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

bool is_windows_absolute(std::string_view path) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      sep(path[2]))
    return true;
  return path.size() >= 2 && sep(path[0]) && sep(path[1]);
}

std::string windows_volume_key(std::string_view path) {
  auto upper = [](std::string text) {
    for (char& c : text)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
  };
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  auto drive = [&](std::string_view rest) -> std::string {
    if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':')
      return upper(std::string(rest.substr(0, 2)));
    return {};
  };
  // "\\server\share" from the text after the two leading separators.
  auto share = [&](std::string_view rest) -> std::string {
    std::size_t first = 0;
    while (first < rest.size() && !sep(rest[first])) ++first;
    if (first == 0 || first == rest.size()) return {};
    std::size_t second = first + 1;
    while (second < rest.size() && !sep(rest[second])) ++second;
    if (second == first + 1) return {};
    return upper("\\\\" + std::string(rest.substr(0, first)) + "\\" +
                 std::string(rest.substr(first + 1, second - first - 1)));
  };
  if (path.size() >= 4 && sep(path[0]) && sep(path[1]) && (path[2] == '?' || path[2] == '.') &&
      sep(path[3])) {
    std::string_view rest = path.substr(4);
    if (rest.size() >= 4 && upper(std::string(rest.substr(0, 3))) == "UNC" && sep(rest[3]))
      return share(rest.substr(4));
    return drive(rest);
  }
  if (path.size() >= 2 && sep(path[0]) && sep(path[1])) return share(path.substr(2));
  return drive(path);
}

std::optional<std::uint64_t> windows_free_bytes(std::string_view volume_key) {
  if (volume_key.size() != 2 || volume_key[1] != ':') return std::nullopt;
  auto out = runner::run_program(
      "powershell",
      {"-NoProfile", "-Command", "(Get-PSDrive -Name " + std::string(1, volume_key[0]) + ").Free"});
  if (!out.ok() || out->exit_code != 0) return std::nullopt;
  std::string text = runner::decode_trimmed(out->stdout_bytes);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<DockerDiskInfo> docker_disk_info_blocking(const DiskHost& host) {
  auto dir = docker_wsl_dir(host);
  if (!dir) return std::nullopt;
  const DataLocation where = data_location(*dir);
  return DockerDiskInfo{util::utf8::to_valid(where.current.string()), where.linked,
                        dir_size(where.current)};
}

void append_move_log(const fs::path& log, std::string_view text, std::int64_t now) {
  std::FILE* file = std::fopen(log.c_str(), "ae");
  if (file == nullptr) return;
  std::fprintf(file, "[%" PRId64 "] %.*s\n", now < 0 ? std::int64_t{0} : now,
               static_cast<int>(text.size()), text.data());
  std::fclose(file);
}

namespace {

fs::path resolved_previous(const MoveJournal& j) {
  const fs::path stored(j.previous);
  if (stored.is_absolute()) return stored;
  return (fs::path(j.data).parent_path() / stored).lexically_normal();
}

// The journal's move, finished or undone; the caller holds the move lock.
// `undo_unproven`: a move asked for by the user, which may roll back a move
// whose new place Docker Desktop never proved; at start that is only said.
Result<std::optional<std::string>> recover_locked(const DiskHost& host, const Move& m,
                                                  const fs::path& journal_path,
                                                  bool undo_unproven) {
  std::ifstream in(journal_path, std::ios::binary);
  if (!in) return std::optional<std::string>();
  const std::string text(std::istreambuf_iterator<char>(in), {});
  auto read = json::read_text<MoveJournal>(text);
  if (!read.ok())
    return Error::io("上次迁移的记录无法读取（" + journal_path.string() + "），请手动检查");
  const MoveJournal j = std::move(read).value();
  const fs::path data(j.data), fresh(j.fresh), backup(j.backup);
  const fs::path previous = j.linked ? resolved_previous(j) : fs::path();
  std::error_code ec;
  const bool links_to_new = is_link(data) && fs::read_symlink(data, ec) == fresh;
  // Puts D back as it was before the move.
  auto restore = [&]() -> Result<void> {
    // Nothing is touched unless the old copy is there to come back to.
    if (!j.linked && !exists_here(backup))
      return Error::io("原目录的备份 " + backup.string() + " 不存在");
    if (exists_here(data)) {
      // Something made D anew beside the backup: which one holds the data
      // is for the user to say.
      if (!is_link(data))
        return Error::io("原位置 " + data.string() + " 与备份同时存在，未做改动，请手动检查");
      TRY(host.remove_link(data));
    }
    return j.linked ? host.make_link(data, fs::path(j.previous)) : host.rename(backup, data);
  };
  auto where = [&] { return (j.linked ? previous : backup).string(); };
  // A roll-back that ran to its end, or a cut before D changed, with only
  // the journal (and maybe the copy) left.
  const bool already_back =
      j.linked ? is_link(data) && fs::read_symlink(data, ec) == fs::path(j.previous)
               : exists_here(data) && !is_link(data) && !exists_here(backup);

  // The journal goes only once D is as the text says.
  auto settled = [&](const std::string& done) -> Result<std::optional<std::string>> {
    (void)host.remove_file(journal_path);
    m.log(done);
    keep_notice(done, true);
    return std::optional<std::string>(done);
  };
  auto kept = [&](const std::string& why) -> Result<std::optional<std::string>> {
    m.log(why);
    keep_notice(why, false);
    return Error::io(why);
  };
  auto not_restored = [&](const Error& why) -> Result<std::optional<std::string>> {
    m.log("还原中断的迁移失败：" + why.text());
    const std::string text = "上次中断的迁移未能还原：" + why.text() + "，数据现在位于 " + where() +
                             "，新副本位于 " + fresh.string();
    keep_notice(text, false);
    return Error::io(text);
  };
  // D back as it was, only with Docker Desktop stopped and its disks let go.
  auto undo = [&](const std::string& done) -> Result<std::optional<std::string>> {
    if (auto quiet = quiesce(m, {data, fresh}); !quiet.ok())
      return kept("上次中断的迁移暂未还原：" + quiet.error().text() + "。数据保留在 " + where() +
                  "，新副本位于 " + fresh.string() +
                  "；关闭 Docker Desktop 后重启本程序或再次迁移即可还原");
    auto back = restore();
    (void)host.launch_docker();
    if (!back.ok()) return not_restored(back.error());
    return settled(done + drop_copy(m, fresh));
  };

  if (already_back) return settled("上次中断的迁移已回到原位置" + drop_copy(m, fresh));
  if (!links_to_new) return undo("上次迁移在切换存储位置时中断，已还原到原位置");

  // The clean-up had begun: the old copy is gone, so only finishing is left.
  const fs::path old_copy = j.linked ? previous : backup;
  if (!exists_here(old_copy))
    return settled("上次迁移在等待 Docker 恢复时中断；旧副本已清理，迁移已完成");
  // Only Docker Desktop's own engine, waited for as the move waits, proves
  // the copy; one probe during a slow login start proves nothing.
  const bool launched = host.launch_docker();
  m.log(std::string("上次迁移在等待 Docker 恢复时中断，重启 Docker Desktop：launch=") +
        (launched ? "true" : "false"));
  for (int attempt = 1; attempt <= kDaemonAttempts; ++attempt) {
    m.pacer.sleep(kDaemonPause);
    if (host.engine_answer().kind == docker::EngineKind::Desktop) {
      (void)host.remove_tree(old_copy);
      return settled("上次迁移在等待 Docker 恢复时中断；Docker 已在新位置运行，迁移已完成");
    }
  }
  if (!undo_unproven)
    return kept("上次迁移尚未完成：Docker Desktop 没有在新位置 " + fresh.string() +
                " 应答，数据暂在那里，原数据保留在 " + where() +
                "。Docker Desktop 正常运行后重启本程序即可完成；再次迁移会先还原到原位置");
  m.log("上次迁移的新位置未得到 Docker Desktop 应答，开始回滚");
  return undo("上次迁移在等待 Docker 恢复时中断，Docker Desktop 没有应答，已还原到原位置");
}

}  // namespace

std::optional<RecoveryNotice> last_recovery_notice() {
  std::lock_guard<std::mutex> lk(g_notice_mu);
  return g_notice;
}

Result<std::optional<std::string>> recover_interrupted_move(const DiskHost& host,
                                                            const fs::path& log, Pacer& pacer) {
  const auto data = data_dir_path(host);
  if (!data) return std::optional<std::string>();
  const fs::path journal = data->parent_path() / kJournalName;
  if (!exists_here(journal)) return std::optional<std::string>();
  // A move that runs now recovers it itself.
  const MoveSlot slot;
  if (!slot.taken) return std::optional<std::string>();
  const auto held = host.try_lock(data->parent_path() / kLockName);
  if (!held) return std::optional<std::string>();
  const ProgressSink silent;
  const Move m{host, silent, log, pacer};
  return recover_locked(host, m, journal, false);
}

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
  const auto held = slot.taken ? host.try_lock(dir_path->parent_path() / kLockName) : nullptr;
  if (!held) return Error::io("已有一次 Docker 数据迁移正在进行，请等它结束后再试");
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
  if (windows ? !is_windows_absolute(target_text) : (target_text.empty() || target_text[0] != '/'))
    return Error::io("目标路径必须是绝对路径");
  const fs::path target_dir = fs::path(target_text).lexically_normal();
  const fs::path fresh = target_dir / "wsl";
  // Copying a tree into itself, or moving it under its own backup, loses it.
  if (is_within(fresh, current) || is_within(fresh, data) || is_within(current, fresh))
    return Error::io("目标不能位于 Docker 数据目录之内");
  if (host.same_volume(current, target_dir))
    return Error::io("目标与当前位置在同一盘，迁移无法释放空间");
  if (exists_followed(fresh))
    return Error::io("目标里已有 wsl 目录（" + fresh.string() + "），请换一个空目录");
  const std::uint64_t size = dir_size(current);
  m.log("开始迁移：" + current.string() + " → " + fresh.string() + "（" + gb(size) + " GB，原位置" +
        (where.linked ? "已是" : "非") + "链接）");
  if (auto free = host.free_bytes(target_dir)) {
    m.log("目标盘剩余 " + gb(*free) + " GB");
    if (*free < size + size / 20)
      return Error::io("目标盘剩余空间不足：需要约 " + gb(size) + " GB，仅剩 " + gb(*free) + " GB");
  }

  // Stop, then wait until the machine lets go of its disks.
  m.phase("stop");
  if (auto stopped = host.stop_docker(pacer); !stopped.ok()) {
    m.log(stopped.error().text());
    return Error::io(stopped.error().text() + "，未做任何改动");
  }
  m.log("已停止 Docker Desktop / WSL");
  const bool unlocked = wait_unlocked(host, pacer, {current});
  if (!unlocked) return Error::io("Docker 数据文件仍被占用，请关闭 Docker Desktop 后重试");
  m.log("数据文件已解锁");

  // Copy and verify; a failure here leaves the data where it was.
  if (auto made = host.create_dirs(fresh); !made.ok())
    return Error::io("创建目标目录失败：" + made.error().text());
  m.phase("copy", 0);
  auto copied = [&]() -> Result<void> {
    auto job = host.start_copy(current, fresh);
    if (!job.ok()) return job.error();
    while (!(*job)->finished()) {
      if (size > 0) {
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
                     "，已清理目标目录，未做任何改动");
  }
  m.log("新副本已写入磁盘");

  // Link: the old place gives way to a link to the copy.
  m.phase("link");
  fs::path backup = data;
  backup.replace_filename("wsl.migrated-" + std::to_string(pacer.unix_now()));
  // Written before D changes: a crash from here on is finished or undone by
  // the next start or move.
  MoveJournal record{"linking",
                     data.string(),
                     fresh.string(),
                     where.linked ? std::string() : backup.string(),
                     where.stored ? where.stored->string() : std::string(),
                     where.linked};
  if (auto noted = host.write_file(journal, json::to_json(record)); !noted.ok())
    return Error::io("写入迁移记录失败：" + noted.error().text() + "（未做改动）" +
                     drop_copy(m, fresh));
  auto forget = [&] { (void)host.remove_file(journal); };
  if (!where.linked) {
    if (auto moved = host.rename(data, backup); !moved.ok()) {
      const std::string stays = drop_copy(m, fresh);
      forget();
      return Error::io("备份原目录失败：" + moved.error().text() + "（未做改动）" + stays);
    }
  } else if (auto removed = host.remove_link(data); !removed.ok()) {
    const std::string stays = drop_copy(m, fresh);
    forget();
    return Error::io("移除旧链接失败：" + removed.error().text() + stays);
  }
  // Puts the old place back; on failure, the text of where the data is.
  auto restore = [&]() -> Result<void> {
    auto back = where.linked ? host.make_link(data, *where.stored) : host.rename(backup, data);
    if (back.ok()) return error::ok();
    const fs::path& lies = where.linked ? current : backup;
    return Error::io(back.error().text() + "，数据现在位于 " + lies.string() + "，新副本位于 " +
                     fresh.string());
  };
  if (auto linked = host.make_link(data, fresh); !linked.ok()) {
    const std::string why = linked.error().text();
    m.log("创建链接失败：" + why);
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
    if (answer.kind == docker::EngineKind::Other && !other_noted) {
      m.log("应答的不是 Docker Desktop 的引擎（" + answer.description + "），继续等待");
      other_noted = true;
    }
  }
  if (!back_up) {
    m.log("daemon 4 分钟内未恢复，开始回滚");
    const fs::path& lies = where.linked ? current : backup;
    // The link is not taken from under a machine that may still run on it:
    // the journal stays, and the next start or move settles it.
    if (auto quiet = quiesce(m, {fresh}); !quiet.ok()) {
      const std::string why = quiet.error().text() + "，未做还原：数据目录仍链接到 " +
                              fresh.string() + "，原数据保留在 " + lies.string();
      m.log("回滚暂缓：" + why);
      return Error::io("迁移后 Docker 未能正常启动，且未能停止 Docker：" + why);
    }
    Result<void> rolled = host.remove_link(data);
    if (!rolled.ok()) {
      rolled = Error::io("移除新链接失败：" + rolled.error().text() + "，数据现在位于 " +
                         lies.string() + "，新副本位于 " + fresh.string());
    } else {
      rolled = restore();
    }
    (void)host.launch_docker();
    if (!rolled.ok()) {
      m.log("回滚失败：" + rolled.error().text());
      return Error::io("迁移后 Docker 未能正常启动，自动还原失败：" + rolled.error().text());
    }
    const std::string stays = drop_copy(m, fresh);
    forget();
    return Error::io("迁移后 Docker 未能正常启动，已自动还原到原位置" + stays);
  }

  // Clean-up: the old copy goes; the log says what really happened to it.
  m.phase("cleanup");
  const fs::path& old_copy = where.linked ? current : backup;
  if (auto removed = host.remove_tree(old_copy); removed.ok()) {
    m.log(where.linked ? "迁移成功，原位置的旧副本已清理：" + old_copy.string()
                       : std::string("迁移成功，旧副本已清理"));
  } else {
    m.log("迁移成功，旧副本未能清理（" + old_copy.string() + "）：" + removed.error().text());
  }
  forget();
  return "已迁移到 " + fresh.string() + "（约 " + gb(size) + " GB），Docker 已恢复运行";
}

Result<std::string> move_docker_disk_blocking(const DiskHost& host, std::string_view target,
                                              const ProgressSink& progress, const fs::path& log,
                                              Pacer& pacer) {
  auto moved = move_docker_data(host, target, progress, log, pacer);
  if (moved.ok()) return moved;
  append_move_log(log, "迁移失败：" + moved.error().text(), pacer.unix_now());
  return Error::io(moved.error().text() + "（详细日志：" + log.string() + "）");
}

}  // namespace companion::docker_disk
