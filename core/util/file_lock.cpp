/*
 * Takes flock locks and sorts the errno of a failure into outcomes. try_lock() and lock() share
 * take() and differ only in LOCK_NB.
 */
#include "core/util/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace util::file_lock {

namespace {

Attempt take(int fd, int operation) {
  int rc;
  do {
    // A signal can interrupt a waiting flock(), which is then simply asked again.
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {Attempt::Outcome::kTaken, 0};
  const int err = errno;
  // Arises only with LOCK_NB, so lock() doesn't report kBusy.
  if (err == EWOULDBLOCK) return {Attempt::Outcome::kBusy, err};
  if (err == ENOLCK || err == EOPNOTSUPP) return {Attempt::Outcome::kUnsupported, err};
  return {Attempt::Outcome::kFailed, err};
}

int operation_of(Mode mode) { return mode == Mode::kShared ? LOCK_SH : LOCK_EX; }

}  // namespace

Attempt try_lock(int fd, Mode mode) { return take(fd, operation_of(mode) | LOCK_NB); }

Attempt lock(int fd, Mode mode) { return take(fd, operation_of(mode)); }

Result<int> open_lock_file(const std::filesystem::path& path) {
  // There is no O_TRUNC or O_EXCL: an existing file is opened with its contents kept.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::io_errno("open " + path.string(), errno);
  return fd;
}

}  // namespace util::file_lock
