#include "core/backup/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

namespace backup::fs {

std::string nanos_text() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? "0" : std::to_string(ns);
}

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
    if (errno == ENOENT || errno == ENOTDIR) return error::ok();
    return Error::io_errno("stat " + path.string(), errno);
  }
  if (S_ISDIR(st.st_mode)) {
    // remove_all looks at every item with lstat: links below are removed as links.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return Error::io("remove " + path.string() + ": " + ec.message());
    return error::ok();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Error::io_errno("remove " + path.string(), errno);
  return error::ok();
}

Result<void> FileSystem::create_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Error::io("create " + path.string() + ": " + ec.message());
  return error::ok();
}

Result<void> FileSystem::sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::io_errno("open " + dir.string(), errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Error::io_errno("sync " + dir.string(), err);
  return error::ok();
}

Result<void> FileSystem::sync_file(int fd, const std::filesystem::path& path) {
  if (::fsync(fd) != 0) return Error::io_errno("sync " + path.string(), errno);
  return error::ok();
}

Result<void> FileSystem::write_atomic(const std::filesystem::path& target,
                                      std::span<const std::uint8_t> bytes) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::filesystem::path temp =
      dir / (".tessaloom-atomic-" + std::to_string(::getpid()) + "-" + nanos_text() + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::io_errno("create " + temp.string(), errno);
  auto fail = [&](std::string_view what, int err) -> Result<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return Error::io_errno(std::string(what) + " " + temp.string(), err);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write", n < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error::io_errno("close " + temp.string(), err);
  }
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error::io_errno("rename to " + target.string(), err);
  }
  return sync_dir(dir);
}

FileSystem& real() {
  static FileSystem instance;
  return instance;
}

}  // namespace backup::fs
