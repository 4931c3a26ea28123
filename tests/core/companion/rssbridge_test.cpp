/*
 * Checks how the rss-bridge container is started, patched with a filled PHP client script and
 * described to the user. The fixture swaps docker for a recording fake and points TMPDIR at a
 * directory of its own, so tests can compare command lines, the bytes handed over and the files
 * left behind. Fake results come from pattern rules that have to be registered before the code
 * under test runs. The template, URL, port-note and login-verdict functions are tested as plain
 * input and output, without starting a program.
 */
#include "core/companion/rssbridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/companion/runner.h"
#include "tests/support/counting_pacer.h"
#include "tests/support/fake_programs.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace core_companion_rssbridge_test {

namespace rssbridge = companion::rssbridge;
namespace containers = companion::containers;
using Calls = std::vector<std::string>;

// Each of the five placeholders stands once inside single quotes, where PHP gives a special
// meaning only to the quote and the backslash. The closing "100%%" has marker characters but no
// name, so it must come through the filling unchanged.
constexpr const char* kTemplate =
    "<?php const A = '%%UBSN_ID%%'; const B = '%%USERTWEETS_ID%%'; "
    "const P = '%%VELTHORN_PROXY%%'; const T = '%%X_AUTH_TOKEN%%'; const C = '%%X_CT0%%'; // "
    "100%%\n";
constexpr const char* kCp = "docker cp * rss-bridge:/app/lib/TwitterClient.php";
constexpr const char* kSed = "docker exec rss-bridge sed -i *";
constexpr const char* kChown = "docker exec -u 0 rss-bridge chown *";
constexpr const char* kChmod = "docker exec -u 0 rss-bridge chmod *";
constexpr const char* kRestart = "docker restart rss-bridge";
// Rules are matched against the arguments joined by spaces, so this text does not show that
// everything after -c is one argument. The star belongs to the shell command, and as a pattern it
// also matches itself.
constexpr const char* kClearCache = "docker exec rss-bridge sh -c rm -f /app/cache/*.cache";

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

rssbridge::ClientValues guest() { return {"ubsn", "tweets", std::nullopt, std::nullopt}; }

class RssBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.hide_real_programs();
    fakes_.install("docker");
    // Copied into a string because the pointer from getenv may go stale once setenv changes the
    // variable.
    if (const char* old = std::getenv("TMPDIR")) old_tmp_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    // An unset TMPDIR differs from an empty one; the optional keeps them apart, so a variable that
    // was not there before is removed again.
    if (old_tmp_) {
      ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // The first matching rule decides, so a test that wants one of these steps to fail has to
  // register its failing rule before calling this.
  void docker_answers_all() {
    fakes_.on(kCp, 0);
    fakes_.on(kChown, 0);
    fakes_.on(kChmod, 0);
    fakes_.on(kSed, 0);
    fakes_.on(kRestart, 0);
    fakes_.on(kClearCache, 0);
  }
  // Nothing of the filled script may stay behind.
  bool temp_dir_empty() const {
    // Only direct children with the prefix count, so other files a test puts here, such as a
    // copied TwitterBridge.php, do no harm.
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
      if (entry.path().filename().string().rfind("tessaloom-x-", 0) == 0) return false;
    }
    return true;
  }

  testing_support::FakePrograms fakes_;
  testing_support::TempDir tmp_;
  std::optional<std::string> old_tmp_;
};

TEST(ClientTemplate, FillsEveryPlaceholderOnceWithPhpEscaping) {
  // Two values contain placeholder names themselves. Replacing one name after another over the
  // whole text would expand them again, so the filling has to leave inserted text alone. Escaping
  // adds a backslash before each quote and backslash: u'1 becomes u\'1, and t\2 becomes t\\2.
  rssbridge::ClientValues values{"u'1", "t\\2", std::string("http://p:1/%%X_CT0%%"),
                                 rssbridge::Login("%%UBSN_ID%%", "c'\\")};
  EXPECT_EQ(rssbridge::fill_client_template(kTemplate, values),
            "<?php const A = 'u\\'1'; const B = 't\\\\2'; const P = 'http://p:1/%%X_CT0%%'; "
            "const T = '%%UBSN_ID%%'; const C = 'c\\'\\\\'; // 100%%\n");
  EXPECT_EQ(rssbridge::fill_client_template(kTemplate, guest()),
            "<?php const A = 'ubsn'; const B = 'tweets'; const P = ''; const T = ''; "
            "const C = ''; // 100%%\n");
}

TEST(DockerHostUrl, RewritesOnlyLoopbackHosts) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"http://127.0.0.1:7890", "http://host.docker.internal:7890"},
      {"socks5://localhost:1080", "socks5://host.docker.internal:1080"},
      {"http://user:pw@127.0.0.1:8080/", "http://user:pw@127.0.0.1:8080/"},
      {"http://192.168.1.5:7890", "http://192.168.1.5:7890"},
      {"http://localhost.example:1", "http://host.docker.internal.example:1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(rssbridge::to_docker_host_url(row.in, "host.docker.internal"), row.out);
  }
}

TEST_F(RssBridgeTest, InstallCopiesThePrivateScriptRewritesLinksAndRestarts) {
  docker_answers_all();
  rssbridge::ClientValues values = guest();
  values.login = rssbridge::Login("tok", "ct0'");
  ASSERT_TRUE(rssbridge::install_twitter_client(kTemplate, values).ok());

  const auto calls = fakes_.calls();
  // ASSERT instead of EXPECT, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(calls.size(), 5u);
  ASSERT_EQ(calls[0].size(), 4u);
  EXPECT_EQ(calls[0][1], "cp");
  const std::filesystem::path copied = calls[0][2];
  EXPECT_EQ(copied.parent_path().parent_path(), tmp_.path());
  EXPECT_EQ(copied.parent_path().filename().string().rfind("tessaloom-x-", 0), 0u);
  EXPECT_EQ(calls[0][3], "rss-bridge:/app/lib/TwitterClient.php");
  // The temporary script is gone by now, as the last check shows, so this reads the copy that the
  // fake took of argument 2 during call 0.
  EXPECT_EQ(fakes_.argument_file(0, 2), rssbridge::fill_client_template(kTemplate, values));
  const std::string script = "/app/lib/TwitterClient.php";
  // Mode 0640 lets the owner read and write, the www-data group read and others do nothing. Both
  // commands run as user 0, since handing a file to root takes root.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"docker", "exec", "-u", "0", "rss-bridge", "chown",
                                                "root:www-data", script}));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"docker", "exec", "-u", "0", "rss-bridge", "chmod",
                                                "0640", script}));
  EXPECT_EQ(calls[3], (std::vector<std::string>{"docker", "exec", "rss-bridge", "sed", "-i",
                                                "s|https://twitter.com/|https://x.com/|g",
                                                "/app/bridges/TwitterBridge.php"}));
  EXPECT_EQ(calls[4], (std::vector<std::string>{"docker", "restart", "rss-bridge"}));
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(RssBridgeTest, ReceivedSedExpressionRewritesTheBridgeOnceWithGnuSed) {
  docker_answers_all();
  ASSERT_TRUE(rssbridge::install_twitter_client(kTemplate, guest()).ok());
  // Call 3 is the sed step, after cp, chown and chmod. Argument 5 follows docker, exec,
  // rss-bridge, sed and -i.
  const std::string expression = fakes_.calls().at(3).at(5);
  const auto bridge = tmp_ / "TwitterBridge.php";
  std::filesystem::copy_file(
      std::filesystem::path(testing_support::fixtures_dir()) / "xbridge/TwitterBridge.php", bridge);
  std::string before = read(bridge);
  // The absolute path is needed because the fixture hides the real programs from a lookup by name.
  auto sed = [&] { return companion::runner::run_program("/bin/sed", {"-i", expression, bridge}); };
  ASSERT_TRUE(sed().ok());
  const std::string once = read(bridge);
  EXPECT_EQ(once.find("https://twitter.com/"), std::string::npos);
  EXPECT_NE(once.find("'https://x.com/' . $screenName"), std::string::npos);
  // The expression requires a slash after the host. This address has none, so it stays.
  EXPECT_NE(once.find("https://twitter.com?q=x"), std::string::npos);
  // Installing twice must not change the file further: the replacement does not contain the
  // searched text, so the second pass finds nothing.
  ASSERT_TRUE(sed().ok());
  EXPECT_EQ(read(bridge), once);
  EXPECT_NE(before, once);
}

TEST_F(RssBridgeTest, FailedStepStopsTheInstallAndTheScriptIsRemovedAnyway) {
  struct Row {
    const char* name;
    const char* failing;
    // The failing command is counted too: a failing chmod gives 3, for cp, chown and chmod.
    std::size_t calls;
    std::string error;
  } rows[] = {
      {"no container", kCp, 1, "Error: No such container: rss-bridge"},
      {"owner cannot be set", kChown, 2,
       "设置 X 客户端脚本的读取权限失败：Error: No such container: rss-bridge"},
      {"mode cannot be set", kChmod, 3,
       "设置 X 客户端脚本的读取权限失败：Error: No such container: rss-bridge"},
      {"not running", kSed, 4, "修正文章链接域名失败：Error: No such container: rss-bridge"},
      {"restart fails", kRestart, 5, "Error: No such container: rss-bridge"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::FakePrograms fakes;
    fakes.hide_real_programs();
    fakes.install("docker");
    // Has to come before the catch-all rule, which would otherwise answer this command with
    // success.
    fakes.on(row.failing, 1, "", "Error: No such container: rss-bridge\n");
    fakes.on("docker *", 0);
    // This entry point clears the cache as a sixth command. The restart row stops at 5, so
    // clearing depends on a successful restart.
    auto installed = rssbridge::apply_x_auth_to_bridge(kTemplate, guest());
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().text(), row.error);
    EXPECT_EQ(fakes.calls().size(), row.calls) << "no later step, and no cache clear";
    EXPECT_TRUE(temp_dir_empty());
  }
}

TEST_F(RssBridgeTest, MissingDockerIsTheStartErrorAndLeavesNoScript) {
  testing_support::FakePrograms bare;
  // No fake is installed after the hiding, so docker cannot be found and the first command already
  // fails to start.
  bare.hide_real_programs();
  auto installed = rssbridge::install_twitter_client(kTemplate, guest());
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().text().rfind("无法执行 docker：", 0), 0u) << installed.error().text();
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(RssBridgeTest, HotApplyClearsTheCacheAndIgnoresItsFailure) {
  fakes_.on(kClearCache, 1, "", "rm: denied\n");
  docker_answers_all();
  ASSERT_TRUE(rssbridge::apply_x_auth_to_bridge(kTemplate, guest()).ok());
  const auto calls = fakes_.joined_calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[5], "docker exec rss-bridge sh -c rm -f /app/cache/*.cache");
}

// A stand-in container: `cp` keeps mode and owner as docker cp does, and
// `exec -u 0` runs chmod on the container's files and records chown, so the
// test sees the script as the bridge's PHP workers would find it.
TEST_F(RssBridgeTest, ScriptReachesTheContainerReadableByThePhpWorkersOnly) {
  testing_support::TempDir container;
  testing_support::TempDir bin;
  const auto docker = bin / "docker";
  // The raw string is interrupted to insert the container directory. The script sets its own PATH
  // because the fixture hides mkdir, stat, cp and chmod. In "exec -u 0 rss-bridge chmod 0640
  // <path>" the program is $5, the mode $6 and the path $7; the sed and restart calls do nothing
  // and end with 0.
  std::ofstream(docker) << R"(#!/bin/sh
PATH=/usr/bin:/bin
root=")" << container.path().string()
                        << R"("
case "$1" in
  cp) mkdir -p "$root/app/lib"; stat -c %a "$2" > "$root/mode-at-copy"
      cp -p "$2" "$root/${3#rss-bridge:}" ;;
  exec) if [ "$2" = -u ] && [ "$3" = 0 ]; then
          case "$5" in
            chmod) chmod "$6" "$root$7" ;;
            chown) printf %s "$6" > "$root$7.owner" ;;
          esac
        fi ;;
esac
exit 0
)";
  std::filesystem::permissions(docker, std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  auto installed = rssbridge::install_twitter_client(kTemplate, guest());
  ::setenv("PATH", old_path.c_str(), 1);
  // Checked only after PATH is restored, because a failed ASSERT leaves the test at once.
  ASSERT_TRUE(installed.ok()) << installed.error().text();

  const auto script = container / "app/lib/TwitterClient.php";
  EXPECT_EQ(read(container / "mode-at-copy"), "600\n") << "our side stays private";
  // cp -p brought mode 600 along, so the group's read bit can only come from the chmod step.
  EXPECT_EQ(std::filesystem::status(script).permissions() & std::filesystem::perms::mask,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
  EXPECT_EQ(read(container / "app/lib/TwitterClient.php.owner"), "root:www-data");
  EXPECT_EQ(read(script), rssbridge::fill_client_template(kTemplate, guest()));
}

TEST(RunArguments, PublishOnLoopbackAndPinTheApiHostOnlyWithoutProxy) {
  const Calls head = {
      "run",           "-d", "--name", "rss-bridge", "-p", "127.0.0.1:3001:80", "--restart",
      "unless-stopped"};
  const Calls tail = {"-v", "rss-bridge-config:/config", "rssbridge/rss-bridge:latest"};
  // The optional part has to stand before the image name, because docker run takes what follows
  // the image as the container's command.
  auto with = [&](Calls middle) {
    Calls all = head;
    all.insert(all.end(), middle.begin(), middle.end());
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  EXPECT_EQ(rssbridge::rssbridge_run_arguments(3001, false, std::string("203.0.113.7")),
            with({"--add-host", "api.x.com:203.0.113.7"}));
  // A known address is ignored once a proxy is in use, and without an address there is nothing to
  // pin.
  EXPECT_EQ(rssbridge::rssbridge_run_arguments(3001, true, std::string("203.0.113.7")), with({}));
  EXPECT_EQ(rssbridge::rssbridge_run_arguments(3001, false, std::nullopt), with({}));
}

TEST_F(RssBridgeTest, DeploymentStatusTextGrowsPartByPartInOrder) {
  const std::string base = "部署成功，实例已在本机就绪";
  const std::string proxy = "，X 请求走你的本机代理";
  const std::string login = "，已带 X 登录态";
  const std::string slow = "（服务还在初始化，请稍候再订阅）";
  const std::string patched = "；X 接口补丁已应用";
  struct Row {
    const char* name;
    // Neither a port that stays closed nor a failing sed makes the deployment fail; each only
    // changes its own part of the text.
    bool with_proxy, with_login, opens, sed_fails;
    std::string want;
  } rows[] = {
      {"plain", false, false, true, false, base + patched},
      {"everything", true, true, false, false, base + proxy + login + slow + patched},
      {"login, script failed", false, true, true, true,
       base + login +
           "；X 接口补丁应用失败（修正文章链接域名失败：no sed），可重新点「一键部署」重试"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::FakePrograms fakes;
    fakes.hide_real_programs();
    fakes.install("docker");
    if (row.sed_fails) fakes.on(kSed, 1, "", "no sed\n");
    fakes.on("docker image inspect rssbridge/rss-bridge:latest", 0);
    fakes.on("docker *", 0);
    int waits = 0;
    containers::PortProbe ports{[](std::uint16_t start) { return start; },
                                [&](std::uint16_t port, int attempts) {
                                  ++waits;
                                  EXPECT_EQ(port, 3000);
                                  EXPECT_EQ(attempts, 60);
                                  return row.opens;
                                }};
    rssbridge::RunInput input;
    input.client = guest();
    if (row.with_proxy) input.client.proxy = "http://host.docker.internal:7890";
    if (row.with_login) input.client.login = rssbridge::Login("a", "b");
    // Set in each row, so the proxy alone decides whether --add-host appears.
    input.x_api_ip = "203.0.113.7";
    auto text = rssbridge::run_rssbridge_container(kTemplate, input, {"", ""}, ports);
    ASSERT_TRUE(text.ok()) << text.error().text();
    EXPECT_EQ(*text, row.want);
    EXPECT_EQ(waits, 1);
    const auto calls = fakes.joined_calls();
    ASSERT_GE(calls.size(), 2u);
    // Call 0 is the image inspection. It succeeds, so no pull comes between and call 1 is the run.
    EXPECT_EQ(calls[1].find("--add-host") != std::string::npos, !row.with_proxy);
  }
}

TEST_F(RssBridgeTest, RunFailureIsTheContainerStartText) {
  fakes_.on("docker image inspect rssbridge/rss-bridge:latest", 0);
  // Exit code 125 is what docker run returns when docker itself fails, as opposed to the program
  // in the container.
  fakes_.on("docker run *", 125, "", "port is already allocated\n");
  containers::PortProbe ports{[](std::uint16_t s) { return s; },
                              [](std::uint16_t, int) { return true; }};
  rssbridge::RunInput input;
  input.client = guest();
  auto text = rssbridge::run_rssbridge_container(kTemplate, input, {"", ""}, ports);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().text(), "容器启动失败：port is already allocated");
  EXPECT_EQ(fakes_.calls().size(), 2u);
}

TEST_F(RssBridgeTest, ServiceWaitIsSixtyPollsOneSecondApart) {
  testing_support::CountingPacer pacer;
  const std::uint16_t closed = containers::find_free_port(45000);
  EXPECT_FALSE(containers::real_port_probe(pacer).wait_open(closed, rssbridge::kWaitAttempts));
  // Sixty pauses for sixty attempts: the last failed poll is followed by a pause as well.
  EXPECT_EQ(pacer.pauses(), std::vector<std::chrono::milliseconds>(60, std::chrono::seconds(1)));
}

// The first field is the previous port, absent for a new deployment, and the second the port now
// in use. A note appears when the port changed, or when a new deployment did not get 3000.
TEST(PortNote, MovedPortOrReservedPortOrNothing) {
  EXPECT_EQ(rssbridge::port_note({3001, 3000}, 2),
            "；端口 3001 不可用，改用 3000 并迁移了 2 个旧订阅");
  EXPECT_EQ(rssbridge::port_note({std::nullopt, 3001}, 0), "；3000 端口被系统保留，已改用 3001");
  EXPECT_EQ(rssbridge::port_note({3000, 3000}, 0), "");
  EXPECT_EQ(rssbridge::port_note({std::nullopt, 3000}, 0), "");
}

TEST(LoginCheck, VerdictNeedsAnEntryMarkedLoggedIn) {
  const std::string unexpected = "服务返回了未预期的内容：";
  const std::string guest_text =
      "登录态没有生效（服务仍是访客模式）：请重新保存登录态，或点一次「一键部署」";
  const std::string expired = "Cookie 无效或已过期，请重新从浏览器复制 auth_token/ct0";
  // The cut counts characters: of 250 three-byte characters, 750 bytes, the first 200 are kept,
  // which is 600 bytes. Cutting at byte 200 would split a character.
  const std::string long_body(300, 'x');
  struct Row {
    const char* name;
    std::string body;
    // Passed apart from the body. With the mark, an entry means success even if its text quotes
    // the failure message; without it, an entry only proves visitor mode.
    bool marked;
    std::string want;  // success text or error text
    bool ok;
  } rows[] = {
      {"marked feed", "<feed><entry>a</entry></feed>", true, "登录态有效，受保护账号也能拉了",
       true},
      {"marked feed with a marker text", "<entry>登录态下仍取不到</entry>", true,
       "登录态有效，受保护账号也能拉了", true},
      {"unmarked feed is guest mode", "<feed><entry>a</entry></feed>", false, guest_text, false},
      {"logged-in failure", "Exception: 登录态下仍取不到该账号时间线", true, expired, false},
      {"guest failure", "X 没有向未登录访问提供该账号的推文", false, guest_text, false},
      {"long body cut to 200 characters", long_body, false, unexpected + std::string(200, 'x'),
       false},
      {"characters, not bytes", repeat("推", 250), false, unexpected + repeat("推", 200), false},
      {"empty body", "", false, unexpected, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto verdict = rssbridge::judge_login_check(row.body, row.marked);
    ASSERT_EQ(verdict.ok(), row.ok);
    EXPECT_EQ(row.ok ? *verdict : verdict.error().text(), row.want);
  }
}

TEST(LoginCheck, UrlCarriesTheTestAccountAndTheTime) {
  EXPECT_EQ(rssbridge::login_check_url(3001, 1700000000),
            "http://localhost:3001/?action=display&bridge=TwitterBridge&context=By+username&u=X"
            "&norep=on&noretweet=on&format=Atom&_t=1700000000");
}

}  // namespace core_companion_rssbridge_test
