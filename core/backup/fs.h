// The file-system steps that move a library during a restore, behind one
// narrow interface, so that a test can stop the work after any step and
// check what a crash at that point would leave (see docs/backup_staging.md).
// Every operation is on paths inside one volume; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/error/error.h"

namespace backup::fs {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // rename(2), replacing a file at `to`. Fails with Io.
  virtual Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // Removes what `path` names without following a link: a link is removed as
  // a link, a directory with everything below it, anything else as a file;
  // nothing when it is absent. Fails with Io.
  virtual Result<void> remove_path(const std::filesystem::path& path);
  // Creates the directory and its missing parents. Fails with Io.
  virtual Result<void> create_dirs(const std::filesystem::path& path);
  // Replaces `target` with `bytes`: ".tessaloom-atomic-{pid}-{ns}.tmp" beside
  // it, flushed to the disk, renamed over it, then the directory flushed.
  // Fails with Io; the temporary file is gone then.
  virtual Result<void> write_atomic(const std::filesystem::path& target,
                                    std::span<const std::uint8_t> bytes);
  // Flushes a directory's entries (the renames into and out of it) to the disk.
  virtual Result<void> sync_dir(const std::filesystem::path& dir);
  // Flushes an open file's data to the disk; `path` names it in the error.
  virtual Result<void> sync_file(int fd, const std::filesystem::path& path);
  // Whether a rename could take `path` out of its directory: the directory
  // can be written (not read-only, not immutable) and the item itself is
  // neither immutable nor append-only. An absent item passes: its rename
  // fails on its own. Fails with Io naming the cause.
  virtual Result<void> check_movable(const std::filesystem::path& path);
  // Flushes every file and directory of the file system that holds `dir`
  // (syncfs(2)): one call however many files were written. Fails with Io.
  virtual Result<void> sync_tree(const std::filesystem::path& dir);
  // What the file system holding `dir` has free for this user, and its block.
  struct Space {
    std::uint64_t available = 0;
    std::uint64_t block = 4096;
  };
  // Fails with Io.
  virtual Result<Space> space(const std::filesystem::path& dir);
};

// The real file system.
FileSystem& real();

// Whether the path names anything, links not followed (a dangling link counts).
bool exists_no_follow(const std::filesystem::path& path);

}  // namespace backup::fs
