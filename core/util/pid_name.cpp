#include "core/util/pid_name.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace util::pid_name {

Owner owner_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return Owner::kUnreadable;
  const std::string_view rest = name.substr(prefix.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 9) return Owner::kUnreadable;
  pid_t pid = 0;
  for (const char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return Owner::kUnreadable;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0) return Owner::kUnreadable;
  if (pid == ::getpid()) return Owner::kThisProcess;
  // EPERM: it exists, under another user.
  return ::kill(pid, 0) == 0 || errno == EPERM ? Owner::kRunning : Owner::kGone;
}

}  // namespace util::pid_name
