// Whole-file replacement that readers never see half done: the bytes go to
// a uniquely named temporary file beside the target, which is then renamed
// over it. Concurrent writers of one target each use their own temporary
// name and the last rename wins. Any thread. write() and Writer are not
// flushed to disk: a crash may lose the new file but never leaves a partial
// one under the target; write_flushed() is, for files that must survive one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace util::atomic_file {

// Replaces `target` with `bytes` through "{target}.tmp-{pid}-{ns}"
// (util::temp_name). Fails with Error::io when the temporary
// file cannot be written or renamed; the target is then unchanged and no
// temporary file is left behind.
Result<void> write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// Replaces `target` with `bytes` so that a crash leaves the old file or the
// whole new one on the disk: "{temp_prefix}{pid}-{ns}.tmp" is created new
// beside it, written, flushed to the disk, renamed over it, and then the
// directory is flushed. Fails with Error::io; the temporary file is gone
// then (a failed directory flush comes after the rename).
Result<void> write_flushed(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                           std::string_view temp_prefix);

// Flushes a directory's entries (the renames into and out of it) to the disk.
// Fails with Error::io.
Result<void> sync_dir(const std::filesystem::path& dir);

// Flushes every file and directory of the file system that holds `dir`
// (syncfs(2)). Fails with Error::io.
Result<void> sync_file_system(const std::filesystem::path& dir);

// Calls `observer` with the path of every file and directory write_flushed
// and sync_dir flush, after the flush; an empty function stops it. Tests only.
void test_only_observe_flushes(std::function<void(const std::filesystem::path&)> observer);

// The system's description of a failure these functions returned ("No such
// file or directory"), without the operation and the temporary path before it.
std::string system_reason(const Error& error);

// The same as write() for content written piece by piece. Until commit() succeeds the
// target is untouched; a Writer dropped without a successful commit removes
// its temporary file. One thread at a time.
class Writer {
 public:
  // Creates the temporary file beside `target`. Fails with Error::io (the
  // directory is missing or not writable).
  static Result<Writer> create(const std::filesystem::path& target);

  Writer(Writer&& other) noexcept;
  Writer& operator=(Writer&&) = delete;
  Writer(const Writer&) = delete;
  ~Writer();

  // Appends to the temporary file. Fails with Error::io; the Writer is then
  // spent and only removes its temporary file.
  Result<void> append(std::span<const std::uint8_t> bytes);
  // Closes the temporary file and renames it over the target. Fails with
  // Error::io, leaving the target unchanged and no temporary file.
  Result<void> commit();

 private:
  Writer(std::filesystem::path target, std::filesystem::path temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  void discard();

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;  // -1 once committed or discarded
};

}  // namespace util::atomic_file
