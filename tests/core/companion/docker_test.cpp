/*
 * Checks how Docker Desktop is found, started, polled and stopped, and how a Docker engine is
 * classified, without touching a real installation. Fake command-line programs give scripted exit
 * codes and output and log their calls, while a counting pacer records the pauses asked for. The
 * tests mostly compare those logs in full, so the order of commands is part of what they pin down.
 * Windows behaviour runs through a host object whose callbacks read and write the fixture's own
 * sets and lists.
 */
#include "core/companion/docker.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/support/counting_pacer.h"
#include "tests/support/fake_programs.h"

namespace core_companion_docker_test {

namespace docker = companion::docker;
using Calls = std::vector<std::string>;

class DockerStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Real programs are hidden before the fakes go in, so a command that a test leaves out cannot
    // reach the machine's own Docker.
    fakes_.hide_real_programs();
    for (const char* name : {"docker", "systemctl", "reg", "powershell", "taskkill", "wsl"})
      fakes_.install(name);
  }

  // A Windows host whose files and starts are recorded instead of touched.
  docker::DesktopHost windows_host(std::map<std::string, std::string> env = {}) {
    docker::DesktopHost host;
    host.platform = docker::Platform::Windows;
    // The map is captured by copy because the lambda outlives this function's parameter. A name
    // missing from it gives nullopt, which is how a test leaves a variable unset.
    host.getenv = [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // Paths are matched exactly, so a wrong separator or folder in the code under test reads as a
    // missing file. Capturing this means the host must not outlive the fixture.
    host.file_exists = [this](const std::string& path) {
      checked_.push_back(path);
      return existing_.count(path) > 0;
    };
    // Starting always succeeds here, so the outcome of a launch depends on which path was found.
    host.start_detached = [this](const std::string& path) {
      started_.push_back(path);
      return true;
    };
    return host;
  }

  // Works as a fallback when registered after a narrower rule for the same command: the earlier
  // rule wins where it applies.
  void daemon_down() { fakes_.on("docker info *", 1, "", "Cannot connect to the Docker daemon\n"); }

  testing_support::FakePrograms fakes_;
  testing_support::CountingPacer pacer_;
  std::set<std::string> existing_;
  std::vector<std::string> checked_, started_;
};

TEST_F(DockerStartTest, RunningDaemonAnswersAtOnce) {
  // The CRLF in the output must be trimmed, since the expected version is the bare text.
  fakes_.on("docker info --format {{.ServerVersion}}", 0, "27.3.1\r\n");
  EXPECT_EQ(docker::docker_autostart_blocking(docker::system_desktop_host(), pacer_), "27.3.1");
  EXPECT_EQ(fakes_.joined_calls(), Calls{"docker info --format {{.ServerVersion}}"});
  EXPECT_EQ(pacer_.pause_count(), 0u);
}

TEST_F(DockerStartTest, StartsTheUserServiceAndPollsUntilTheDaemonAnswers) {
  // The first three info calls fall through to the failing rule below and the fourth succeeds: one
  // initial check plus three polls.
  fakes_.on("docker info *", 0, "27.3.1\n", "", "4+");
  daemon_down();
  fakes_.on("docker --version", 0, "Docker version 27.3.1\n");
  fakes_.on("systemctl --user start docker-desktop", 0);
  // Both container starts fail, yet the version is still returned, so their failure must not spoil
  // a successful autostart.
  fakes_.on("docker start *", 1, "", "No such container\n");
  EXPECT_EQ(docker::docker_autostart_blocking(docker::system_desktop_host(), pacer_), "27.3.1");
  const std::string info = "docker info --format {{.ServerVersion}}";
  EXPECT_EQ(fakes_.joined_calls(),
            (Calls{info, "docker --version", "systemctl --user start docker-desktop", info, info,
                   info, "docker start we-mp-rss", "docker start rss-bridge"}));
  // Three polls give three pauses, so a pause comes before each poll, the first one included.
  EXPECT_EQ(pacer_.pauses(), std::vector<std::chrono::milliseconds>(3, docker::kAutostartPause));
}

TEST_F(DockerStartTest, GivesUpWhereNothingCanBeStarted) {
  struct Row {
    const char* name;
    bool cli;
    bool service;
    // Zero means the attempt ended before polling began; the last row uses up the whole polling
    // budget.
    std::size_t pauses;
  } rows[] = {
      {"no CLI", false, false, 0},
      {"no Docker Desktop service", true, false, 0},
      {"daemon never answers", true, true, docker::kAutostartPolls},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh fakes for each row keep call logs and rules from carrying over to the next.
    testing_support::FakePrograms fakes;
    fakes.hide_real_programs();
    fakes.install("systemctl");
    if (row.cli) fakes.install("docker");
    fakes.on("docker info *", 1, "", "down\n");
    fakes.on("docker --version", 0);
    fakes.on("systemctl *", row.service ? 0 : 5, "", "Unit docker-desktop.service not found.\n");
    testing_support::CountingPacer pacer;
    EXPECT_EQ(docker::docker_autostart_blocking(docker::system_desktop_host(), pacer),
              std::nullopt);
    EXPECT_EQ(pacer.pause_count(), row.pauses);
    // Containers may be started only once the daemon has answered, which happens in none of these
    // rows.
    for (const auto& call : fakes.joined_calls())
      EXPECT_EQ(call.find("docker start"), std::string::npos);
  }
}

TEST_F(DockerStartTest, VersionIsNoneUnlessInfoSucceeds) {
  daemon_down();
  EXPECT_EQ(docker::docker_server_version(), std::nullopt);
  testing_support::FakePrograms empty;
  empty.install("docker");
  empty.on("docker info *", 0, "");
  EXPECT_EQ(docker::docker_server_version(), "") << "an empty version still means ready";
}

TEST_F(DockerStartTest, WindowsStartsFromTheProgramFolderFirst) {
  // With no ProgramFiles variable set, the search must fall back to the C: default.
  existing_.insert("C:\\Program Files\\Docker\\Docker\\Docker Desktop.exe");
  EXPECT_TRUE(docker::launch_docker_desktop(windows_host()));
  EXPECT_EQ(started_, Calls{"C:\\Program Files\\Docker\\Docker\\Docker Desktop.exe"});
  EXPECT_TRUE(fakes_.joined_calls().empty());

  started_.clear();
  // Replacing the whole set removes the C: path, so success now depends on ProgramFiles being
  // read.
  existing_ = {"E:\\Progs\\Docker\\Docker\\Docker Desktop.exe"};
  EXPECT_TRUE(docker::launch_docker_desktop(windows_host({{"ProgramFiles", "E:\\Progs"}})));
  EXPECT_EQ(started_, Calls{"E:\\Progs\\Docker\\Docker\\Docker Desktop.exe"});
}

TEST_F(DockerStartTest, WindowsFindsTheUninstallRecordAndThenTheStartMenu) {
  // The padding, blank lines and CRLFs test the parsing: the value must come out as D:\Apps\Docker
  // before the executable name is appended.
  fakes_.on("reg query *", 0,
            "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\...\\Docker Desktop\r\n"
            "    InstallLocation    REG_SZ     D:\\Apps\\Docker   \r\n\r\n");
  existing_.insert("D:\\Apps\\Docker\\Docker Desktop.exe");
  EXPECT_TRUE(docker::launch_docker_desktop(windows_host()));
  EXPECT_EQ(started_, Calls{"D:\\Apps\\Docker\\Docker Desktop.exe"});
  const auto reg = fakes_.calls().at(0);
  EXPECT_EQ(reg,
            (Calls{"reg", "query",
                   "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Docker Desktop",
                   "/v", "InstallLocation"}));

  // The registry still reports D:\Apps\Docker, but no executable exists there now, so the launch
  // has to move on to the Start menu.
  existing_.clear();
  started_.clear();
  // The first PowerShell call prints OK and later ones print nothing, all with exit code 0, so
  // success has to be read from the output.
  fakes_.on("powershell *", 0, "OK\r\n", "", "1");
  fakes_.on("powershell *", 0, "", "", "2+");
  EXPECT_TRUE(docker::launch_docker_desktop(windows_host()));
  const auto ps = fakes_.calls().back();
  // Asserted rather than expected, because indexing ps[3] on a shorter list would be out of
  // bounds.
  ASSERT_EQ(ps.size(), 4u);
  EXPECT_EQ(ps[3],
            "$a=(Get-StartApps | Where-Object {$_.Name -like '*Docker*'} | Select-Object -First "
            "1).AppID; if ($a) { Start-Process \"shell:AppsFolder$a\"; 'OK' }");
  EXPECT_FALSE(docker::launch_docker_desktop(windows_host())) << "no OK printed";
  EXPECT_TRUE(started_.empty());
}

TEST_F(DockerStartTest, StopEndsDesktopBackEndAndWslThenSettles) {
  // Exit code 128 from both taskkill calls still yields success, unlike the exit code 1 used in
  // the next test.
  fakes_.on("taskkill *", 128, "", "process not found\n");
  fakes_.on("wsl *", 0);
  EXPECT_TRUE(docker::stop_docker_desktop(windows_host(), pacer_).ok())
      << "a process that is not running counts as stopped";
  EXPECT_EQ(fakes_.joined_calls(),
            (Calls{"taskkill /F /IM Docker Desktop.exe", "taskkill /F /IM com.docker.backend.exe",
                   "wsl --shutdown"}));
  // The joined text looks the same whether or not the name was split at its space, so the separate
  // argument is checked too.
  EXPECT_EQ(fakes_.calls().at(0).at(3), "Docker Desktop.exe") << "the image name is one argument";
  EXPECT_EQ(pacer_.pauses(), std::vector<std::chrono::milliseconds>{docker::kStopSettle});
}

// A move goes on only when the stop worked, so the stop's outcome counts.
TEST_F(DockerStartTest, FailedStopSaysWhichToolFailed) {
  // The narrow rule must precede the general one, so that just the first taskkill fails and the
  // back end's succeeds.
  fakes_.on("taskkill */IM Docker Desktop.exe", 1, "", "ERROR: Access is denied.\n");
  fakes_.on("taskkill *", 0);
  fakes_.on("wsl *", 0);
  auto stopped = docker::stop_docker_desktop(windows_host(), pacer_);
  ASSERT_FALSE(stopped.ok());
  // The error carries the tool's stderr with its trailing newline removed.
  EXPECT_EQ(stopped.error().text(), "停止 Docker Desktop 失败：ERROR: Access is denied.");
  EXPECT_EQ(fakes_.calls().size(), 3u) << "the later steps still run";

  // Changing the platform on a copied host selects the systemctl route, whatever system the test
  // runs on.
  docker::DesktopHost linux_host = windows_host();
  linux_host.platform = docker::Platform::Linux;
  fakes_.on("systemctl --user stop docker-desktop", 5, "",
            "Unit docker-desktop.service not loaded.\n");
  auto on_linux = docker::stop_docker_desktop(linux_host, pacer_);
  ASSERT_FALSE(on_linux.ok());
  EXPECT_EQ(on_linux.error().text(),
            "停止 Docker Desktop 失败：Unit docker-desktop.service not loaded.");
}

// Either a Desktop context or a Desktop operating system name is enough for Desktop. Without an
// operating system name the result is None, even when the context is desktop-linux.
TEST(DockerEngineTest, OnlyDockerDesktopsEngineCounts) {
  using docker::EngineKind;
  const struct {
    std::optional<std::string> context, os;
    EngineKind kind;
  } rows[] = {
      {"desktop-linux", "Docker Desktop", EngineKind::Desktop},
      {"default", "Docker Desktop", EngineKind::Desktop},
      {"desktop-windows", "Ubuntu 22.04", EngineKind::Desktop},
      {"default", "Debian GNU/Linux 12 (bookworm)", EngineKind::Other},
      {std::nullopt, "Debian GNU/Linux 12 (bookworm)", EngineKind::Other},
      {"desktop-linux", std::nullopt, EngineKind::None},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.context.value_or("-") + " / " + row.os.value_or("-"));
    EXPECT_EQ(docker::classify_engine(row.context, row.os).kind, row.kind);
  }
  EXPECT_EQ(docker::classify_engine("default", "Debian").description, "context default, Debian");
}

}  // namespace core_companion_docker_test
