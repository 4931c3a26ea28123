// Docker status and start. The start goes through a small platform layer:
// on Windows the program folder, the uninstall record (`reg`) and the
// Start menu (`powershell`) as Docker Desktop is found there, and
// `taskkill`/`wsl` to stop it; on Linux Docker Desktop for Linux's user
// service (`systemctl --user`), while a system engine is used only when it
// already runs (starting it needs root). Every routine blocks: run it on
// the blocking pool. Waits go through the given Pacer.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/companion/pacer.h"
#include "core/error/error.h"

namespace companion::docker {

enum class Platform { Linux, Windows };

// What starting and stopping Docker needs from the system; tests replace it.
struct DesktopHost {
  Platform platform = Platform::Linux;
  std::function<std::optional<std::string>(const char* name)> getenv;
  // A metadata query that follows links succeeds.
  std::function<bool(const std::string& path)> file_exists;
  // Starts the program with no arguments, not waited for; true when started.
  std::function<bool(const std::string& path)> start_detached;
};

// The host this program runs on, with the real environment and files.
DesktopHost system_desktop_host();

inline constexpr int kAutostartPolls = 45;
inline constexpr std::chrono::milliseconds kAutostartPause{2000};
inline constexpr std::chrono::milliseconds kStopSettle{4000};

// `docker info --format {{.ServerVersion}}` trimmed; none when docker cannot
// be started, times out or exits non-zero. An empty text stays empty.
std::optional<std::string> docker_server_version();

// `docker --version` started and exited with 0.
bool docker_cli_present();

// Starts Docker by the platform's ways in order; true when one started it.
// Does not wait for the daemon.
bool launch_docker_desktop(const DesktopHost& host);

// Ends Docker Desktop (and on Windows its back end and the WSL machines),
// then pauses kStopSettle. A process that was not running (taskkill's 128)
// is no failure; a tool that cannot be started or reports another failure
// is Io "停止 Docker Desktop 失败：{its words}" (the later steps still run).
Result<void> stop_docker_desktop(const DesktopHost& host, Pacer& pacer);

// Which engine answers the docker CLI.
enum class EngineKind { None, Desktop, Other };
struct EngineAnswer {
  EngineKind kind = EngineKind::None;
  std::string description;  // context and operating system, for the log
};
// From `docker context show` and the `{{.OperatingSystem}}` of `docker info`
// (none when info failed): Docker Desktop's engine names itself "Docker
// Desktop", and its contexts are "desktop-linux" / "desktop-windows".
EngineAnswer classify_engine(std::optional<std::string> context,
                             std::optional<std::string> operating_system);
// Asks the CLI (two probes) and classifies the answer.
EngineAnswer desktop_engine_answer();

// The version at once when the daemon answers; otherwise, when the CLI is
// there and a start worked, polls up to kAutostartPolls times kAutostartPause
// apart, and at the first answer starts the containers `we-mp-rss` and then
// `rss-bridge` (outcomes ignored) and returns the version. None otherwise.
std::optional<std::string> docker_autostart_blocking(const DesktopHost& host, Pacer& pacer);

}  // namespace companion::docker
