/*
 * Replaces a file by filling a temporary one in the same directory and renaming it over the
 * target. Writer does this in steps, create(), append() and commit(), and write() runs them in a
 * row; write_flushed() has its own loop because it must flush the data before the rename and the
 * directory after it. Both routes end in close_and_rename(). The test observer is state shared by
 * the whole process, guarded by one mutex.
 */
#include "core/util/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "core/util/temp_name.h"

namespace util::atomic_file {
namespace {

std::mutex observer_mu;
std::function<void(const std::filesystem::path&)>& flush_observer() {
  static std::function<void(const std::filesystem::path&)> observer;
  return observer;
}

// The observer runs with the mutex held, so it must not flush through these functions or replace
// itself.
void flushed(const std::filesystem::path& path) {
  const std::lock_guard lock(observer_mu);
  if (flush_observer()) flush_observer()(path);
}

// Closes the written temporary file and renames it over the target; on a
// failure the temporary file is removed.
Result<void> close_and_rename(int fd, const std::filesystem::path& temp,
                              const std::filesystem::path& target) {
  if (::close(fd) != 0) {
    // Saved first, since unlink() may overwrite errno before the error is built.
    const int err = errno;
    ::unlink(temp.c_str());
    return Error::io_errno("close " + temp.string(), err);
  }
  // Both names lie in one directory, so the rename stays within a file system and replaces the
  // target in one step.
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error::io_errno("rename to " + target.string(), err);
  }
  return error::ok();
}

// `flush` (fsync or syncfs) on a descriptor of `dir`.
Result<void> flush_dir(const std::filesystem::path& dir, int (*flush)(int)) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::io_errno("open " + dir.string(), errno);
  const int rc = flush(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Error::io_errno("sync " + dir.string(), err);
  return error::ok();
}

}  // namespace

void test_only_observe_flushes(std::function<void(const std::filesystem::path&)> observer) {
  const std::lock_guard lock(observer_mu);
  flush_observer() = std::move(observer);
}

Result<void> sync_dir(const std::filesystem::path& dir) {
  TRY(flush_dir(dir, ::fsync));
  flushed(dir);
  return error::ok();
}

Result<void> sync_file_system(const std::filesystem::path& dir) { return flush_dir(dir, ::syncfs); }

Result<void> write_flushed(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                           std::string_view temp_prefix) {
  std::filesystem::path dir = target.parent_path();
  // A bare name such as "state.json" has an empty parent; "." stands for the same directory and
  // can be opened by sync_dir().
  if (dir.empty()) dir = ".";
  const std::filesystem::path temp = dir / util::temp_name::owned(temp_prefix, ".tmp");
  // O_EXCL refuses a name that already exists, so two writers can't share a temporary file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::io_errno("create " + temp.string(), errno);
  auto fail = [&](std::string_view what, int err) -> Result<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return Error::io_errno(std::string(what) + " " + temp.string(), err);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write() may take fewer bytes than offered: if 4 of 10 are taken, the next round offers 6
    // from offset 4.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write", n < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  // The data must be on the disk before the rename; otherwise a crash could leave the target's
  // name on incomplete contents.
  if (::fsync(fd) != 0) return fail("sync", errno);
  flushed(temp);
  // This closes fd whatever the result, so fail() must not be used after it.
  TRY(close_and_rename(fd, temp, target));
  return sync_dir(dir);
}

std::string system_reason(const Error& error) {
  const std::string& text = error.text();
  // The last ": " counts, so colons in a path don't matter: "open a: b: reason" gives "reason". A
  // text without one is returned whole.
  const std::size_t colon = text.rfind(": ");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

Result<void> write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  Writer writer = TRY(Writer::create(target));
  TRY(writer.append(bytes));
  return writer.commit();
}

Result<Writer> Writer::create(const std::filesystem::path& target) {
  std::filesystem::path temp = target.string() + util::temp_name::owned(".tmp-");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Error::io_errno("create " + temp.string(), errno);
  return Writer(target, std::move(temp), fd);
}

// Taking the descriptor leaves -1 behind, so the destructor of the moved-from Writer neither
// closes it nor removes the file.
Writer::Writer(Writer&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)) {}

Writer::~Writer() { discard(); }

// Does nothing once fd_ is -1, so the destructor may run after a failed append() or after
// commit().
void Writer::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(temp_.c_str());
  fd_ = -1;
}

Result<void> Writer::append(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return Error::io("write " + temp_.string() + ": file already closed");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero-byte write sets no errno; report it as a full device.
      const int err = n < 0 ? errno : ENOSPC;
      discard();
      return Error::io_errno("write " + temp_.string(), err);
    }
    done += static_cast<std::size_t>(n);
  }
  return error::ok();
}

Result<void> Writer::commit() {
  if (fd_ < 0) return Error::io("close " + temp_.string() + ": file already closed");
  // fd_ becomes -1 before the outcome is known: close_and_rename() does its own clean-up, and the
  // destructor must not repeat it.
  return close_and_rename(std::exchange(fd_, -1), temp_, target_);
}

}  // namespace util::atomic_file
