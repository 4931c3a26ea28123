// Docker's data disk: where it lies, how large it is, and the move to another
// volume with a link left in its old place. The file-system and program steps
// go through DiskHost, so tests can fail any one of them; the step log format
// is in docs/docker-disk-move.md. Every routine blocks: run it on the
// blocking pool. No shared state; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/companion/docker.h"
#include "core/companion/pacer.h"
#include "core/error/error.h"
#include "core/json/record.h"

namespace companion::docker_disk {

namespace fs = std::filesystem;

struct DockerDiskInfo {
  std::string path;  // where the data really lies
  bool linked = false;
  std::uint64_t size_bytes = 0;
};

struct MoveProgress {
  std::string phase;  // "stop", "copy", "link", "restart", "cleanup"
  std::optional<std::uint8_t> percent;
};

// A copy started by DiskHost::start_copy and polled by the move.
class CopyJob {
 public:
  virtual ~CopyJob() = default;
  // True once the copy has ended; never waits.
  virtual bool finished() = 0;
  // After finished(): nothing, or Io with the user text of the failure.
  virtual Result<void> outcome() = 0;
};

// The platform layer of the move. Failures are Io errors whose text is the
// system's own ("No such file or directory (os error 2)").
struct DiskHost {
  docker::DesktopHost desktop;  // platform and environment
  // Docker Desktop: stop (with its settle pause), start, and which engine
  // answers the CLI; the routines of companion::docker by default.
  std::function<Result<void>(Pacer& pacer)> stop_docker;
  std::function<bool()> launch_docker;
  std::function<docker::EngineAnswer()> engine_answer;
  // Both paths lie on one volume (T may not exist yet).
  std::function<bool(const fs::path& current, const fs::path& target)> same_volume;
  // Free bytes for a new directory at `target`; none when unknown.
  std::function<std::optional<std::uint64_t>(const fs::path& target)> free_bytes;
  // Another process still holds the disk file.
  std::function<bool(const fs::path& file)> is_held;
  // Copies the content of `from` into the existing directory `to`.
  std::function<Result<std::unique_ptr<CopyJob>>(const fs::path& from, const fs::path& to)>
      start_copy;
  std::function<Result<void>(const fs::path& dir)> create_dirs;
  std::function<Result<void>(const fs::path& from, const fs::path& to)> rename;
  // Removes the link itself; refuses anything that is not a link.
  std::function<Result<void>(const fs::path& link)> remove_link;
  // Through the file-system API (symlink(2) here), never a shell.
  std::function<Result<void>(const fs::path& link, const fs::path& target)> make_link;
  std::function<Result<void>(const fs::path& dir)> remove_tree;
  // Flushes the file system that holds `dir` to the disk (syncfs here).
  std::function<Result<void>(const fs::path& dir)> flush;
  // The journal: written whole under a temporary name, flushed, then
  // renamed over, and the directory flushed.
  std::function<Result<void>(const fs::path& file, std::string_view content)> write_file;
  std::function<Result<void>(const fs::path& file)> remove_file;
  // Takes the machine-wide move lock (an flock on `file`, so a second
  // process is refused too); an empty handle when another move holds it.
  std::function<std::shared_ptr<void>(const fs::path& file)> try_lock;
};

// This machine: symbolic links, statvfs and st_dev, an OFD-lock probe for
// the disk file, and `cp -a` for the copy.
DiskHost system_disk_host();

// Where Docker keeps its machines' disks: %LOCALAPPDATA%\Docker\wsl on
// Windows, ~/.docker/desktop/vms/0/data (Docker Desktop for Linux) here.
// None when the variable is unset or the path does not exist (links
// followed, so a dangling link counts as absent).
std::optional<fs::path> docker_wsl_dir(const DiskHost& host);

struct DataLocation {
  fs::path current;                // C: the link's target, or D itself
  std::optional<fs::path> stored;  // the link's stored target, when D is a link
  bool linked = false;             // C differs from D
};
// A relative stored target is resolved against D's parent, not the working
// directory. Never fails: what cannot be read counts as no link.
DataLocation data_location(const fs::path& data_dir);

// Bytes of the regular files under `dir`, links neither followed nor
// counted; unreadable directories and entries are skipped. Never fails.
std::uint64_t dir_size(const fs::path& dir);

// Windows path rules, for the Windows host: an absolute path (drive root,
// UNC or verbatim), and the volume it names as a key ("C:" or
// "\\server\share", upper case), taken from the parsed prefix so that
// "\\?\C:\x" and "C:\x" agree. Empty when there is no such prefix.
bool is_windows_absolute(std::string_view path);
std::string windows_volume_key(std::string_view path);
// Free bytes of a Windows volume key naming a drive, from PowerShell's
// Get-PSDrive; none for other keys or on any failure.
std::optional<std::uint64_t> windows_free_bytes(std::string_view volume_key);

// Never fails: null when there is no data directory.
std::optional<DockerDiskInfo> docker_disk_info_blocking(const DiskHost& host);

using ProgressSink = std::function<void(const MoveProgress&)>;

inline constexpr int kUnlockAttempts = 30;
inline constexpr std::chrono::milliseconds kUnlockPause{2000};
inline constexpr std::chrono::milliseconds kCopyPoll{2000};
inline constexpr int kDaemonAttempts = 48;
inline constexpr std::chrono::milliseconds kDaemonPause{5000};

// What a move in its link or restart stage records beside D (file
// `wsl.move-journal`), so that the next start or move finishes or undoes
// it after a crash; see docs/docker-disk-move.md.
struct MoveJournal {
  std::string stage;     // "linking": D is being replaced; "waiting": D links to N
  std::string data;      // D
  std::string fresh;     // N
  std::string backup;    // B, when D was no link
  std::string previous;  // the earlier link's stored target, when it was one
  bool linked = false;
};
inline constexpr std::string_view kJournalName = "wsl.move-journal";
inline constexpr std::string_view kLockName = "wsl.move-lock";

// Finishes or undoes a move the journal beside the data directory records.
// What needs no engine is settled at once: a roll-back that had ended, a
// clean-up that had begun. Every rename or link change waits for a stop of
// Docker Desktop that worked and for its disk files to be let go; without
// them nothing is touched. A cut before D linked to the copy is undone (D
// back as it was). With D linking to the copy and the old data still there,
// Docker Desktop is started and waited for as the move waits: its engine
// answering finishes the move; otherwise the journal stays and the text
// says where the data lies and that the next move puts it back (a move
// recovers first, rolling back as its own roll-back would). A rolled-back
// move's copy is removed. None when there was nothing to do; else the text
// of what was done (also logged, and kept for last_recovery_notice()). A
// step not taken or failed keeps the journal.
Result<std::optional<std::string>> recover_interrupted_move(const DiskHost& host,
                                                            const fs::path& log, Pacer& pacer);

// The outcome of the last recovery in this process that did or refused
// something, for the interface to show; none before one.
struct RecoveryNotice {
  std::string text;
  bool settled = false;  // the journal is gone: the data is where the text says
};
std::optional<RecoveryNotice> last_recovery_notice();

// One line "[{unix seconds}] {text}\n" appended; the directory is not made
// and a failure loses the line.
void append_move_log(const fs::path& log, std::string_view text, std::int64_t now);

// The move itself: the success text, or Io with the failure text. One move
// at a time: a second one is refused with "已有一次 Docker 数据迁移正在进行，
// 请等它结束后再试". An interrupted earlier move is recovered first. What each
// failure leaves behind is in docs/docker-disk-move.md; a roll-back that
// fails says where the data now is, in the text and the log.
Result<std::string> move_docker_data(const DiskHost& host, std::string_view target,
                                     const ProgressSink& progress, const fs::path& log,
                                     Pacer& pacer);

// move_docker_data, with a failure logged as "迁移失败：{}" and returned as
// "{}（详细日志：{log}）".
Result<std::string> move_docker_disk_blocking(const DiskHost& host, std::string_view target,
                                              const ProgressSink& progress, const fs::path& log,
                                              Pacer& pacer);

}  // namespace companion::docker_disk

template <>
struct json::Record<companion::docker_disk::DockerDiskInfo> {
  using Info = companion::docker_disk::DockerDiskInfo;
  static constexpr std::string_view name = "DockerDiskInfo";
  static constexpr auto members =
      std::make_tuple(required("path", &Info::path), required("linked", &Info::linked),
                      required("size_bytes", &Info::size_bytes));
};
template <>
struct json::Record<companion::docker_disk::MoveJournal> {
  using Journal = companion::docker_disk::MoveJournal;
  static constexpr std::string_view name = "MoveJournal";
  static constexpr auto members = std::make_tuple(
      required("stage", &Journal::stage), required("data", &Journal::data),
      required("fresh", &Journal::fresh), required("backup", &Journal::backup),
      required("previous", &Journal::previous), required("linked", &Journal::linked));
};
template <>
struct json::Record<companion::docker_disk::RecoveryNotice> {
  using Notice = companion::docker_disk::RecoveryNotice;
  static constexpr std::string_view name = "RecoveryNotice";
  static constexpr auto members =
      std::make_tuple(required("text", &Notice::text), required("settled", &Notice::settled));
};
template <>
struct json::Record<companion::docker_disk::MoveProgress> {
  using Progress = companion::docker_disk::MoveProgress;
  static constexpr std::string_view name = "MoveProgress";
  static constexpr auto members =
      std::make_tuple(required("phase", &Progress::phase), required("percent", &Progress::percent));
};
