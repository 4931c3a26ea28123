// Names that carry the pid of the process that made them,
// "{prefix}{pid}-{rest}": whose the named thing is, for clean-ups that must
// spare what a running process still uses. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace util::pid_name {

enum class Owner {
  kUnreadable,  // no prefix, or no decimal pid of 1 to 9 digits ended by '-'
  kThisProcess,
  kRunning,  // another process with that pid exists (maybe not ours)
  kGone,
};

Owner owner_of(std::string_view name, std::string_view prefix);

// Removes the regular files directly in `dir` whose name starts with `prefix`
// and names a process that is gone: what a killed run left. Errors are ignored.
void remove_files_of_gone(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace util::pid_name
