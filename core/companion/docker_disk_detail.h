// What the files of the Docker disk move share; callers include
// core/companion/docker_disk.h. The move (docker_disk.cpp) and the recovery
// from its journal (docker_disk_journal.cpp) take the same steps under the
// same one-move guard; the system seam (docker_disk_system.cpp) uses only
// the file checks, the Windows path rules (docker_disk_windows.cpp) none.
// Every routine blocks; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/companion/docker_disk.h"
#include "core/companion/pacer.h"
#include "core/error/error.h"

namespace companion::docker_disk::detail {

// stat(2): a link is followed, so a dangling one counts as absent.
bool exists_followed(const fs::path& path);
// lstat(2): the name itself, a link as a link.
bool is_link(const fs::path& path);
bool exists_here(const fs::path& path);

// D's path whether or not it exists (a cut move may have renamed it away).
std::optional<fs::path> data_dir_path(const DiskHost& host);

// One move or recovery at a time in this process, whatever the host's lock.
struct MoveSlot {
  MoveSlot();
  ~MoveSlot();
  MoveSlot(const MoveSlot&) = delete;
  MoveSlot& operator=(const MoveSlot&) = delete;
  const bool taken;
};

struct Move {
  const DiskHost& host;
  const ProgressSink& progress;
  const fs::path& log_path;
  Pacer& pacer;

  void log(std::string_view text) const { append_move_log(log_path, text, pacer.unix_now()); }
  void phase(const char* name, std::optional<std::uint8_t> percent = std::nullopt) const {
    if (progress) progress(MoveProgress{name, percent});
  }
};

// Waits as the move does (kUnlockAttempts pauses) until no disk file under
// `roots` is held any more; true when none is, or there is none.
bool wait_unlocked(const DiskHost& host, Pacer& pacer, const std::vector<fs::path>& roots);

// A stop of Docker Desktop that worked and disks let go: what every rename
// or link change of a roll-back or a recovery waits for, so the machine
// never has its disk moved under it.
Result<void> quiesce(const Move& m, const std::vector<fs::path>& roots);

// A rolled-back move's copy goes, so that the next move to that target is
// not refused; the returned text, added to the failure, says when it stays.
std::string drop_copy(const Move& m, const fs::path& fresh);

// The journal's move, finished or undone; the caller holds the move lock.
// `undo_unproven`: a move asked for by the user, which may roll back a move
// whose new place Docker Desktop never proved; at start that is only said.
Result<std::optional<std::string>> recover_locked(const DiskHost& host, const Move& m,
                                                  const fs::path& journal_path, bool undo_unproven);

}  // namespace companion::docker_disk::detail
