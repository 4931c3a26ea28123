// A real file system with no space left, for the failures only a full disk
// shows: a small tmpfs mounted in a mount namespace of a helper process
// (`unshare -rm`, no privilege needed where user namespaces are allowed) and
// filled, reached from this process through /proc/<pid>/root. Opening and
// creating files there works; writing a byte fails with ENOSPC. Everything in
// it goes with the object.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace testing_support {

class FullFileSystem {
 public:
  FullFileSystem();
  ~FullFileSystem();
  FullFileSystem(const FullFileSystem&) = delete;
  FullFileSystem& operator=(const FullFileSystem&) = delete;

  // False when no namespace could be made here; why() says what failed.
  bool ok() const { return !dir_.empty(); }
  const std::string& why() const { return why_; }
  // The full file system's top directory, writable by this process.
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return dir_ / rel; }

 private:
  pid_t pid_ = -1;
  int hold_fd_ = -1;  // the helper's standard input: it ends when this closes
  std::filesystem::path mount_point_;
  std::filesystem::path dir_;
  std::string why_;
};

}  // namespace testing_support
