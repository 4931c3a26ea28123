/*
 * Starts real child processes, mostly small sh scripts, to fix how the runner passes arguments,
 * collects output, limits time and words its errors. A program that could not start or ran out of
 * time is an error, while one that ran and ended badly is a result with an exit code and output.
 * The docker functions build on this with limits chosen from the arguments and with hints for the
 * user. Further tests look at what is left in this process and what a child inherits.
 */
#include "core/companion/runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/fake_programs.h"
#include "tests/support/temp_dir.h"

namespace core_companion_runner_test {

namespace runner = companion::runner;

// A generous limit so a runner that stalls fails the test instead of hanging it.
constexpr std::chrono::milliseconds kStallLimit{60000};

// A pipe holds far less than 8 MiB. A runner that read one stream to its end before the other
// would block the child in one of the two orders, so both are run.
TEST(ProgramRunnerTest, DrainsMegabytesOnBothStreamsInEitherOrder) {
  // Bytes that differ along the way, so storage lost while the output grows
  // (heap to mapping, mapping moved) shows as a difference.
  constexpr std::size_t kSize = 8u << 20;
  testing_support::TempDir dir;
  const auto file = dir / "big";
  std::string content(kSize, '\0');
  // The pattern repeats every 251 bytes but shifts by one each 4099 bytes, so a block moved to a
  // wrong offset does not easily look right. Byte 4098 gives 72 and byte 4099 gives 80, not 79.
  for (std::size_t i = 0; i < kSize; ++i) content[i] = static_cast<char>((i * 7 + i / 4099) % 251);
  std::ofstream(file, std::ios::binary) << content;
  const std::string cat = "cat '" + file.string() + "'";
  for (const std::string& script : {cat + "; " + cat + " >&2", cat + " >&2; " + cat}) {
    SCOPED_TRACE(script);
    auto out = runner::run_program("sh", {"-c", script}, kStallLimit);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out->exit_code, 0u);
    ASSERT_EQ(out->stdout_bytes.size(), kSize);
    ASSERT_EQ(out->stderr_bytes.size(), kSize);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes.
    EXPECT_TRUE(out->stdout_bytes == content);
    EXPECT_TRUE(out->stderr_bytes == content);
  }
}

TEST(ProgramRunnerTest, BytesMoveAndStartEmpty) {
  runner::Bytes empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.view(), "");
  // One and a half times the threshold, so the loop covers moves of both small and mapped storage.
  const std::string big((runner::Bytes::kMappedFrom * 3) / 2, 'x');
  for (const std::string& text : {std::string("short"), big}) {
    runner::Bytes from(text);
    runner::Bytes to(std::move(from));
    EXPECT_TRUE(from.empty());  // NOLINT: the moved-from state is part of the contract
    EXPECT_TRUE(to == text);
    runner::Bytes again("other");
    again = std::move(to);
    EXPECT_TRUE(again == text);
  }
}

TEST(ProgramRunnerTest, ProgramNotOnPathGivesTheStartErrorText) {
  auto missing = runner::run_program("tessaloom-no-such-program", {"x"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "无法执行 tessaloom-no-such-program：No such file or directory (os error 2)");
  EXPECT_TRUE(missing.error().is(error::Reason::NotStarted));
  EXPECT_EQ(missing.error().system_errno(), ENOENT);

  testing_support::FakePrograms fakes;
  fakes.hide_real_programs();
  // run_docker adds the Docker Desktop hint to the same start error that run_program gives without
  // it.
  auto docker = runner::run_docker({"info"});
  ASSERT_FALSE(docker.ok());
  EXPECT_EQ(docker.error().text(),
            "无法执行 docker：No such file or directory (os error 2)"
            "（请确认已安装并启动 Docker Desktop）");
}

TEST(ProgramRunnerTest, ArgumentsArriveByteForByte) {
  testing_support::TempDir dir;
  const auto fake = dir / "args";
  // Ends each argument with a zero byte, the one byte an argument cannot contain, so empty
  // arguments and line breaks stay distinguishable. The result lands beside the script.
  std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$(dirname \"$0\")/got\"\n";
  ::chmod(fake.c_str(), 0755);
  const std::vector<std::string> args = {
      "Docker Desktop.exe", "",          "a \"quoted\" 'one'", "$HOME",         "*",
      "line\nbreak",        "tab\there", "中文 参数",          "\\back\\slash", "-NoProfile",
      ";rm -rf /",          "\xff\xfe"};
  auto out = runner::run_program(fake.string(), args);
  ASSERT_TRUE(out.ok()) << out.error().text();
  std::ifstream in(dir / "got", std::ios::binary);
  const std::string got(std::istreambuf_iterator<char>(in), {});
  std::string expected;
  // Adding the character '\0' appends a real zero byte, matching what the script printed.
  for (const auto& a : args) expected += a + '\0';
  EXPECT_EQ(got, expected);
}

TEST(ProgramRunnerTest, OutcomeOfAStartedProgram) {
  struct Row {
    const char* name;
    const char* script;
    std::uint32_t exit_code;
    // Standard error is used unless it is blank after trimming, then standard output. Trimming
    // covers the ideographic space, written as \343\200\200 in the second row. A signal is
    // reported as 128 plus its number, so kill -9 gives 137.
    std::string error_text;
  } rows[] = {
      {"stderr wins, trimmed", "echo out; printf '  daemon down\\r\\n' >&2; exit 1", 1,
       "daemon down"},
      {"stdout when stderr is blank",
       "printf '\\343\\200\\200only out\\r\\n'; echo '  ' >&2; exit 1", 1, "only out"},
      {"both empty", "exit 0", 0, ""},
      {"invalid UTF-8 replaced", "printf 'a\\377b' >&2; exit 7", 7,
       "a\xEF\xBF\xBD"
       "b"},
      {"standard input is empty", "cat; exit 3", 3, ""},
      {"killed by a signal", "kill -9 $$", 137, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto out = runner::run_program("sh", {"-c", row.script}, kStallLimit);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out->exit_code, row.exit_code);
    EXPECT_EQ(runner::command_error_text(*out), row.error_text);
  }
}

TEST(ProgramRunnerTest, ProbeThatOutlivesItsLimitIsKilledWithAClearText) {
  const auto start = std::chrono::steady_clock::now();
  auto out = runner::run_program("sh", {"-c", "sleep 30"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(out.ok());
  // The limit is shown in whole seconds, so 200 ms reads as 0. The command is named by its program
  // and first argument, not by the whole script.
  EXPECT_EQ(out.error().text(), "执行 sh -c 超时：0 秒内没有结束，已强制停止");
  EXPECT_FALSE(out.error().is(error::Reason::NotStarted));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ProgramRunnerTest, EveryDockerCallHasADeadline) {
  const std::vector<std::vector<std::string>> probes = {{"info", "--format", "{{.ServerVersion}}"},
                                                        {"--version"},
                                                        {"version"},
                                                        {"port", "we-mp-rss", "8001"},
                                                        {"image", "inspect", "x"},
                                                        {"inspect", "x"}};
  for (const auto& args : probes) EXPECT_TRUE(runner::is_probe(args)) << args.front();
  const std::vector<std::vector<std::string>> long_ones = {
      {"pull", "x"}, {"run", "-d"}, {"rm", "-f", "x"}, {}, {"image", "pull", "x"}};
  // "image" alone does not make a probe: "image inspect" is one and "image pull" is not. An empty
  // list must be handled without reading its first element.
  for (const auto& args : long_ones) EXPECT_FALSE(runner::is_probe(args));

  using std::chrono::seconds;
  const std::pair<std::vector<std::string>, seconds> limits[] = {
      {{"info"}, runner::kProbeTimeout},
      {{"pull", "x"}, runner::kPullTimeout},
      {{"run", "-d", "x"}, runner::kDockerTimeout},
      {{"rm", "-f", "x"}, runner::kDockerTimeout},
      {{"cp", "a", "b:c"}, runner::kDockerTimeout},
      {{"exec", "x", "sh"}, runner::kDockerTimeout},
      {{"restart", "x"}, runner::kDockerTimeout},
      {{"start", "x"}, runner::kDockerTimeout},
      {{}, runner::kDockerTimeout},
  };
  for (const auto& [args, limit] : limits) {
    SCOPED_TRACE(args.empty() ? "(none)" : args.front());
    // Commands that are neither probe nor pull get the general limit, and so does an empty
    // argument list.
    EXPECT_EQ(runner::docker_time_limit(args), limit);
  }
}

TEST(ProgramRunnerTest, DaemonFailuresGetAChineseLead) {
  const std::string lead = "Docker 没有运行（请先启动 Docker Desktop）：";
  const std::pair<const char*, bool> rows[] = {
      {"Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon "
       "running?",
       true},
      {"error during connect: Get \"http://%2F%2F.%2Fpipe%2FdockerDesktopLinuxEngine/v1.47/info\"",
       true},
      {"Error: No such container: rss-bridge", false},
  };
  for (const auto& [words, lead_expected] : rows) {
    SCOPED_TRACE(words);
    // The second argument decides whether the lead is added, but the lead goes in front of the
    // whole first argument.
    EXPECT_EQ(runner::with_daemon_lead(std::string("容器启动失败：") + words, words),
              (lead_expected ? lead : "") + std::string("容器启动失败：") + words);
  }
}

int open_descriptors() {
  int count = 0;
  // The iterator's own descriptor is counted as well. That happens in both counts, so comparing
  // them still works.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST(ProgramRunnerTest, LeavesNoDescriptorOrChildBehind) {
  const int before = open_descriptors();
  EXPECT_TRUE(runner::run_program("sh", {"-c", "head -c 3000000 /dev/zero; echo e >&2"}).ok());
  EXPECT_FALSE(runner::run_program("tessaloom-no-such-program", {}).ok());
  EXPECT_FALSE(runner::run_program("sh", {"-c", "sleep 30"}, std::chrono::milliseconds(100)).ok());
  EXPECT_EQ(open_descriptors(), before);
  errno = 0;
  // With WNOHANG a running child would give 0 and an uncollected one its process id. Only -1 with
  // ECHILD means that no child is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A descriptor left inheritable by another thread (the restart's session pipe
// until its exec) must not reach a child the runner starts meanwhile.
TEST(ProgramRunnerTest, ChildrenKeepOnlyTheStandardStreams) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inheritable on purpose
  // The numbers are built into the script, which then looks them up among its own descriptors.
  const std::string probe =
      "for fd in " + std::to_string(fds[0]) + " " + std::to_string(fds[1]) +
      "; do if [ -e /proc/self/fd/$fd ]; then echo open; else echo closed; fi; done";
  auto out = runner::run_program("sh", {"-c", probe}, kStallLimit);
  ::close(fds[0]);
  ::close(fds[1]);
  // Checked after both ends are closed, so a failure here leaves no descriptor open for later
  // tests.
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->stdout_bytes.view(), "closed\nclosed\n");
}

// Where a real Docker CLI is installed and its daemon is not running, `docker info`
// starts and fails: an outcome, not a start error.
TEST(ProgramRunnerTest, RealDockerWithoutDaemonIsAnOutcome) {
  auto version = runner::run_program("docker", {"--version"}, std::chrono::seconds(20));
  if (!version.ok()) GTEST_SKIP() << "no docker CLI installed";
  auto info = runner::run_docker({"info", "--format", "{{.ServerVersion}}"});
  // A running daemon makes the command succeed, which leaves nothing to test. A start error does
  // not skip, so the next check can report it.
  if (info.ok() && info->exit_code == 0) GTEST_SKIP() << "a Docker daemon is running";
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_NE(info->exit_code, 0u);
}

}  // namespace core_companion_runner_test
