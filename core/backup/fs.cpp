/*
 * Carries out single file-system steps with POSIX calls and std::filesystem, and turns their
 * failures into Errors that name the path. Items are looked at with lstat, so a symbolic link is
 * judged as itself and not as its target. The class holds no state, so one shared instance can
 * serve its callers. A restore runs check_movable over its items before the first rename, because
 * a refusal found half way would mean moving the library back.
 */
#include "core/backup/fs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

#include "core/util/atomic_file.h"

namespace backup::fs {

// False covers each way lstat can fail, such as a parent that cannot be searched, and not just a
// missing name.
bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<void> FileSystem::rename(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    return Error::io_errno("rename " + from.string() + " to " + to.string(), errno);
  return error::ok();
}

Result<void> FileSystem::remove_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // With ENOTDIR a parent element is no directory, so nothing can exist under this name; a
    // repeated clean-up therefore succeeds.
    if (errno == ENOENT || errno == ENOTDIR) return error::ok();
    return Error::io_errno("stat " + path.string(), errno);
  }
  if (S_ISDIR(st.st_mode)) {
    // remove_all looks at every item with lstat: links below are removed as links.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return Error::io_errno("remove " + path.string(), ec.value());
    return error::ok();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Error::io_errno("remove " + path.string(), errno);
  return error::ok();
}

Result<void> FileSystem::create_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Error::io_errno("create " + path.string(), ec.value());
  return error::ok();
}

Result<void> FileSystem::sync_dir(const std::filesystem::path& dir) {
  return util::atomic_file::sync_dir(dir);
}

Result<void> FileSystem::sync_file(int fd, const std::filesystem::path& path) {
  if (::fsync(fd) != 0) return Error::io_errno("sync " + path.string(), errno);
  return error::ok();
}

Result<void> FileSystem::sync_tree(const std::filesystem::path& dir) {
  return util::atomic_file::sync_file_system(dir);
}

Result<FileSystem::Space> FileSystem::space(const std::filesystem::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return Error::io_errno("statvfs " + dir.string(), errno);
  Space out;
  // f_bavail counts units of f_frsize, widened before the product: 2,000,000 units of 4096 are
  // 8,192,000,000 bytes, past 32 bits.
  out.available = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  if (st.f_frsize > 0) out.block = st.f_frsize;
  return out;
}

Result<void> FileSystem::write_atomic(const std::filesystem::path& target,
                                      std::span<const std::uint8_t> bytes) {
  return util::atomic_file::write_flushed(target, bytes, ".tessaloom-atomic-");
}

Result<void> FileSystem::check_movable(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return error::ok();
  std::filesystem::path dir = path.parent_path();
  // A bare name such as "data.db" has an empty parent, which access() would refuse with ENOENT.
  if (dir.empty()) dir = ".";
  // access() sees a read-only mount and an immutable directory as a rename would.
  if (::access(dir.c_str(), W_OK | X_OK) != 0)
    return Error::io_errno("move out of " + dir.string(), errno);
  // A directory moved to another parent has its ".." rewritten.
  if (S_ISDIR(st.st_mode) && ::access(path.c_str(), W_OK) != 0)
    return Error::io_errno("move " + path.string(), errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return error::ok();
  // O_NONBLOCK keeps the open from waiting should a pipe have taken the name since the lstat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  // A rename needs no read permission on the item, so one that cannot be opened still passes.
  if (fd < 0) return error::ok();
  int flags = 0;
  const bool read = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  ::close(fd);
  // Where the file system has no such flags the ioctl fails, and flags is not consulted.
  if (read && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0)
    return Error::io_errno("move " + path.string(), EPERM);
  return error::ok();
}

FileSystem& real() {
  static FileSystem instance;
  return instance;
}

}  // namespace backup::fs
