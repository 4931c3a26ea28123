// The system seam of the Docker disk move: system_disk_host() and the steps
// it gives the move on this machine (see docker_disk.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/companion/docker_disk.h"
#include "core/companion/docker_disk_detail.h"
#include "core/util/atomic_file.h"
#include "core/util/file_lock.h"
#include "core/util/spawn.h"

namespace companion::docker_disk {
namespace {

using detail::exists_followed;

std::string system_text(int errnum) {
  char buffer[256];
  const char* text = ::strerror_r(errnum, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

Error errno_error(int errnum) { return Error::io(system_text(errnum)).with_errno(errnum); }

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

// The old journal or the whole new one survives a crash or a power cut.
Result<void> write_journal(const fs::path& file, std::string_view content) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()),
                                            content.size());
  auto written = util::atomic_file::write_flushed(file, bytes, ".wsl.move-journal-");
  // The temporary name is ours: only the system's reason is shown, its code kept.
  if (!written.ok())
    return Error::io(util::atomic_file::system_reason(written.error())).caused_by(written.error());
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

}  // namespace companion::docker_disk
