/*
 * Reads the pid out of a name and asks the system whether that process exists; the clean-up
 * deletes only files whose process is gone. A name that can't be read counts as kUnreadable and is
 * therefore kept.
 */
#include "core/util/pid_name.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace util::pid_name {

Owner owner_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return Owner::kUnreadable;
  const std::string_view rest = name.substr(prefix.size());
  const std::size_t dash = rest.find('-');
  // Nine digits are at most 999999999, which fits a 32-bit pid_t, so the sum below can't overflow.
  if (dash == std::string_view::npos || dash == 0 || dash > 9) return Owner::kUnreadable;
  pid_t pid = 0;
  for (const char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return Owner::kUnreadable;
    pid = pid * 10 + (c - '0');
  }
  // Zero must not reach kill(), where it means the caller's whole process group.
  if (pid <= 0) return Owner::kUnreadable;
  if (pid == ::getpid()) return Owner::kThisProcess;
  // EPERM: it exists, under another user.
  return ::kill(pid, 0) == 0 || errno == EPERM ? Owner::kRunning : Owner::kGone;
}

void remove_files_of_gone(const std::filesystem::path& dir, std::string_view prefix) {
  std::error_code ec;
  // increment(ec), not a range-for: a failing readdir must not throw at start.
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::end(it); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // lstat() doesn't follow links, so a symbolic link isn't a regular file here and stays.
    struct stat st {};
    if (owner_of(name, prefix) == Owner::kGone && ::lstat(it->path().c_str(), &st) == 0 &&
        S_ISREG(st.st_mode))
      ::unlink(it->path().c_str());
  }
}

}  // namespace util::pid_name
