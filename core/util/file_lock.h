// Advisory whole-file locks (flock), tried without waiting or waited for, and
// the lock files they are taken on. The lock belongs to the open file description: a second open
// in the same process is refused like another process would be, and closing
// the descriptor releases it. Any thread.
#pragma once

#include <filesystem>

#include "core/error/error.h"

namespace util::file_lock {

enum class Mode { kShared, kExclusive };

struct Attempt {
  enum class Outcome {
    kTaken,
    kBusy,         // another description holds a conflicting lock
    kUnsupported,  // the file system has no such locks (ENOLCK, EOPNOTSUPP)
    kFailed,       // anything else; `error` says what
  };
  Outcome outcome = Outcome::kFailed;
  int error = 0;  // the errno of every outcome but kTaken
};

// One try to take (or change to) `mode` on `fd`, without waiting.
Attempt try_lock(int fd, Mode mode);

// Takes (or changes to) `mode` on `fd`, waiting while another description
// holds a conflicting lock: kTaken, kUnsupported or kFailed, never kBusy.
Attempt lock(int fd, Mode mode);

// Opens `path` for locking, creating it (mode 0600) when missing; a
// symbolic link is refused. Fails with Error::io carrying the errno; the
// caller owns the descriptor.
Result<int> open_lock_file(const std::filesystem::path& path);

}  // namespace util::file_lock
