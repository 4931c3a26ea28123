/*
 * Asks the docker command line whether a daemon answers and which engine it is, and starts or
 * stops Docker Desktop with the platform's own tools. The platform is a value in DesktopHost, so
 * the Windows or Linux way is chosen at run time, and environment and file access go through the
 * same object. Autostart chains the parts: ask for the version, check the CLI, launch, then poll.
 * A launch that reports true means only that a start was accepted; the version answer is what
 * shows a running daemon.
 */
#include "core/companion/docker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "core/companion/runner.h"
#include "core/util/utf8.h"

namespace companion::docker {
namespace {

namespace runner = companion::runner;

bool ran_ok(const Result<runner::CommandOutput>& out) { return out.ok() && out->exit_code == 0; }

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a", "b" and a final
// empty line; an empty text gives one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

// Docker Desktop's folder from the `InstallLocation` line of `reg query`.
std::optional<std::string> install_location_from_registry() {
  auto out = runner::run_program(
      "reg",
      {"query", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Docker Desktop",
       "/v", "InstallLocation"});
  // The exit code is not looked at: output without a matching line ends as none anyway.
  if (!out.ok()) return std::nullopt;
  const std::string text = runner::decode(out->stdout_bytes);
  for (std::string_view line : split_lines(text)) {
    if (line.find("InstallLocation") == std::string_view::npos) continue;
    const std::size_t type = line.find("REG_SZ");
    if (type == std::string_view::npos) continue;
    // Skips the six characters of "REG_SZ". A line `InstallLocation    REG_SZ    D:\Docker` gives
    // `D:\Docker`, and a second "REG_SZ" would end the value.
    std::string_view rest = line.substr(type + 6);
    if (const std::size_t again = rest.find("REG_SZ"); again != std::string_view::npos)
      rest = rest.substr(0, again);
    return std::string(util::utf8::trim(rest));
  }
  return std::nullopt;
}

// Adds a backslash only where one is needed: `D:\Docker` and `D:\Docker\` give the same result. An
// empty folder returns `rest` alone.
std::string windows_join(std::string dir, std::string_view rest) {
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir + std::string(rest);
}

// Tries the program folder, the registry's folder and the Start menu in that order, moving on when
// the file is absent or does not start.
bool launch_on_windows(const DesktopHost& host) {
  std::string program_files = "C:\\Program Files";
  if (auto value = host.getenv("ProgramFiles"); value && util::utf8::is_valid(*value))
    program_files = *value;
  const std::string default_exe = windows_join(program_files, "Docker\\Docker\\Docker Desktop.exe");
  if (host.file_exists(default_exe) && host.start_detached(default_exe)) return true;

  if (auto folder = install_location_from_registry()) {
    const std::string exe = windows_join(*folder, "Docker Desktop.exe");
    if (host.file_exists(exe) && host.start_detached(exe)) return true;
  }

  auto out = runner::run_program(
      "powershell",
      {"-NoProfile", "-Command",
       "$a=(Get-StartApps | Where-Object {$_.Name -like '*Docker*'} | Select-Object -First "
       "1).AppID; if ($a) { Start-Process \"shell:AppsFolder$a\"; 'OK' }"});
  // The script prints OK only inside the branch that found an app, so the exit code alone would
  // not show that something was launched.
  return ran_ok(out) && runner::decode(out->stdout_bytes).find("OK") != std::string::npos;
}

bool launch_on_linux() {
  // Docker Desktop for Linux runs as the user's service; a system engine is
  // root's to start, so nothing is tried for it.
  return ran_ok(runner::run_program(
      "systemctl", {"--user", "start", "docker-desktop"},
      std::chrono::duration_cast<std::chrono::milliseconds>(runner::kServiceTimeout)));
}

}  // namespace

DesktopHost system_desktop_host() {
  DesktopHost host;
  host.platform = Platform::Linux;
  host.getenv = [](const char* name) -> std::optional<std::string> {
    // Copied at once, because a later change to the environment can invalidate the pointer.
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  host.file_exists = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  };
  host.start_detached = [](const std::string&) { return false; };  // Windows only
  return host;
}

std::optional<std::string> docker_server_version() {
  auto out = runner::run_docker({"info", "--format", "{{.ServerVersion}}"});
  if (!ran_ok(out)) return std::nullopt;
  return runner::decode_trimmed(out->stdout_bytes);
}

bool docker_cli_present() { return ran_ok(runner::run_docker({"--version"})); }

bool launch_docker_desktop(const DesktopHost& host) {
  return host.platform == Platform::Windows ? launch_on_windows(host) : launch_on_linux();
}

// Runs every step even after a failure, and reports the first failure once the pause is over.
Result<void> stop_docker_desktop(const DesktopHost& host, Pacer& pacer) {
  std::string failed;
  // taskkill's 128: no such process, which is as good as stopped.
  auto note = [&](const Result<runner::CommandOutput>& out, std::uint32_t also_fine) {
    // An empty `failed` stands for success so far, so the first failure is kept and later ones are
    // dropped.
    if (!failed.empty()) return;
    if (!out.ok()) {
      failed = out.error().text();
    } else if (out->exit_code != 0 && out->exit_code != also_fine) {
      failed = runner::command_error_text(*out);
      // Without this text, a tool that fails silently would leave `failed` empty and count as
      // stopped.
      if (failed.empty()) failed = "退出码 " + std::to_string(out->exit_code);
    }
  };
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(runner::kServiceTimeout);
  if (host.platform == Platform::Windows) {
    note(runner::run_program("taskkill", {"/F", "/IM", "Docker Desktop.exe"}, limit), 128);
    note(runner::run_program("taskkill", {"/F", "/IM", "com.docker.backend.exe"}, limit), 128);
    note(runner::run_program("wsl", {"--shutdown"}, limit), 0);
  } else {
    // An `also_fine` of 0 accepts no further exit code, since 0 already passes.
    note(runner::run_program("systemctl", {"--user", "stop", "docker-desktop"}, limit), 0);
  }
  pacer.sleep(kStopSettle);
  if (!failed.empty()) return Error::io("停止 Docker Desktop 失败：" + failed);
  return error::ok();
}

// Without an operating system no engine answered, whatever the context says. Either sign is enough
// for Desktop: the system name "Docker Desktop" with an unknown context (described as "?"), or a
// context such as "desktop-linux" with another system name.
EngineAnswer classify_engine(std::optional<std::string> context,
                             std::optional<std::string> operating_system) {
  if (!operating_system) return {EngineKind::None, ""};
  const std::string ctx = context ? *context : "?";
  EngineAnswer answer{EngineKind::Other, "context " + ctx + ", " + *operating_system};
  if (operating_system->find("Docker Desktop") != std::string::npos || ctx.starts_with("desktop-"))
    answer.kind = EngineKind::Desktop;
  return answer;
}

EngineAnswer desktop_engine_answer() {
  auto info = runner::run_docker({"info", "--format", "{{.OperatingSystem}}"});
  // Asked first because it needs a daemon; `docker context show` answers from local configuration
  // even when none runs.
  if (!ran_ok(info)) return {};
  std::optional<std::string> os = runner::decode_trimmed(info->stdout_bytes);
  auto ctx = runner::run_docker({"context", "show"});
  std::optional<std::string> context;
  if (ran_ok(ctx)) context = runner::decode_trimmed(ctx->stdout_bytes);
  return classify_engine(std::move(context), std::move(os));
}

std::optional<std::string> docker_autostart_blocking(const DesktopHost& host, Pacer& pacer) {
  // A daemon that already answers ends the routine here, so the two containers are started only
  // after a launch made below.
  if (auto version = docker_server_version()) return version;
  // Every poll goes through the CLI, so without it a launch could not be confirmed.
  if (!docker_cli_present()) return std::nullopt;
  if (!launch_docker_desktop(host)) return std::nullopt;
  // 45 rounds of 2 s make 90 s of pauses, plus the time the version queries take.
  for (int poll = 0; poll < kAutostartPolls; ++poll) {
    pacer.sleep(kAutostartPause);
    if (auto version = docker_server_version()) {
      (void)runner::run_docker({"start", "we-mp-rss"});
      (void)runner::run_docker({"start", "rss-bridge"});
      return version;
    }
  }
  return std::nullopt;
}

}  // namespace companion::docker
