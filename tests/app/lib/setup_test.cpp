/*
 * Checks application start-up at two levels: in-process calls of lib::setup against a fake app,
 * and runs of the built program as a child process. The in-process tests share a fixture whose
 * environment map points the data directory into a temporary one; some seed the database there
 * first, then read the published state, the window list and the process-wide proxy. The
 * child-process tests judge exit codes, output text and, in one case, a page fetched over HTTP.
 * Seeding has to finish and close its pool before set-up runs.
 */
#include "app/lib/setup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>

#include "app/lib/schemes.h"
#include "app/lib/state.h"
#include "core/http/http.h"
#include "core/runtime/runtime.h"
#include "core/secret/secret.h"
#include "core/store/settings.h"
#include "core/store/store.h"
#include "tests/app/lib/fake_app.h"
#include "tests/support/dbus_session.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace app_lib_setup_test {

namespace {

class SetupTest : public ::testing::Test {
 protected:
  // Builds fresh options on each call. The lookup captures the fixture and reads env_ only when
  // set-up asks, so a test may change env_ between runs; a name missing from the map yields
  // nullptr, even if the real environment has it.
  lib::SetupOptions options() {
    lib::SetupOptions o;
    o.identifier = "com.velthorn.app.qa-test";
    o.runtime = &rt_;
    o.background_tasks = false;
    o.env = [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    };
    return o;
  }
  std::filesystem::path data_dir() const { return dir_ / "data" / "com.velthorn.app.qa-test"; }

  testing_support::TempDir dir_;
  // Declared after dir_, because its initializer already uses that directory.
  std::map<std::string, std::string> env_{{"XDG_DATA_HOME", (dir_ / "data").string()}};
  runtime::Runtime rt_;
};

// Records whether AppState was published when the window was made.
class OrderCheckingApp : public testing_support::FakeApp {
 public:
  Result<void> create_window(const shell::WindowConfig& config) override {
    // Sampled before delegating to the base class, so a window made ahead of the state leaves the
    // flag false.
    state_at_window = state<lib::AppState>() != nullptr;
    return FakeApp::create_window(config);
  }
  bool state_at_window = false;
};

TEST_F(SetupTest, PublishesStateBeforeTheOneUndecoratedWindow) {
  OrderCheckingApp app;
  ASSERT_EQ(lib::setup(app, options()), std::nullopt);
  EXPECT_TRUE(app.state_at_window);
  ASSERT_EQ(app.created.size(), 1u);
  const shell::WindowConfig& w = app.created[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Tessaloom");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1320, 840));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(800, 640));
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.centered);
  EXPECT_TRUE(app.has_tray("main-tray"));

  struct stat st {};
  ASSERT_EQ(::stat((data_dir() / "velthorn.db").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves only the permissions: the database is
  // for its owner alone, and so is its directory below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The setting is compared as exact text: "true" and "1 " with a trailing space both count as off.
// The last row stores "1" but has no tray, and a window closed to a missing tray could not be
// brought back.
TEST_F(SetupTest, CloseToTrayIsOnOnlyForExactlyOneAndOffWithoutATray) {
  const struct {
    const char* stored;
    bool tray;
    bool expected;
  } cases[] = {{"1", true, true}, {"true", true, false}, {"1 ", true, false}, {"1", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    testing_support::TempDir dir;
    // Each case gets its own data directory, so no setting stored by an earlier row carries over.
    env_["XDG_DATA_HOME"] = (dir / "data").string();
    {
      // Seeds the same path that set-up derives from XDG_DATA_HOME and the identifier.
      auto pool = store::open(dir / "data" / "com.velthorn.app.qa-test" / "velthorn.db");
      ASSERT_TRUE(pool.ok());
      ASSERT_TRUE(store::settings::set(*pool, "close_to_tray", c.stored).ok());
      pool->close();
    }
    testing_support::FakeApp app;
    app.tray_available = c.tray;
    ASSERT_EQ(lib::setup(app, options()), std::nullopt);
    EXPECT_EQ(app.state<lib::AppState>()->close_to_tray.load(), c.expected);
  }
}

TEST_F(SetupTest, StoredProxyModeBecomesTheProcessWideProxyOfTheSharedClient) {
  ::setenv("HTTPS_PROXY", "127.0.0.1:7890", 1);
  const struct {
    const char* mode;  // nullptr: never stored
    const char* url;
    std::optional<std::string> proxy;
    int port;  // of the shared client's explicit proxy; 0 for none
  } cases[] = {
      {"auto", "127.0.0.1:7897", "http://127.0.0.1:7890", 7890},
      {"manual", "127.0.0.1:7897", "127.0.0.1:7897", 7897},
      {"manual", "", std::nullopt, 0},
      {"off", "127.0.0.1:7897", std::nullopt, 0},
      {nullptr, "socks5://127.0.0.1", "socks5://127.0.0.1", 1080},
      {"Manual", "", "http://127.0.0.1:7890", 7890},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode ? c.mode : "(none)") + " " + c.url);
    testing_support::TempDir dir;
    env_["XDG_DATA_HOME"] = (dir / "data").string();
    {
      auto pool = store::open(dir / "data" / "com.velthorn.app.qa-test" / "velthorn.db");
      ASSERT_TRUE(pool.ok());
      // Leaves the key absent for the nullptr row, which is a different case from storing an empty
      // mode.
      if (c.mode) {
        ASSERT_TRUE(store::settings::set(*pool, "proxy_mode", c.mode).ok());
      }
      ASSERT_TRUE(store::settings::set(*pool, "proxy_url", c.url).ok());
      pool->close();
    }
    // A leftover value that set-up has to overwrite; without it, the rows expecting no proxy would
    // pass even if set-up never touched the setting.
    http::set_proxy_url("stale");
    testing_support::FakeApp app;
    ASSERT_EQ(lib::setup(app, options()), std::nullopt);
    EXPECT_EQ(http::current_proxy_url(), c.proxy);
    auto applied = app.state<lib::AppState>()->http.current().proxy_for("https");
    // An explicit proxy is recognised by its list of bypassed hosts. One found without that list
    // counts as none, hence port 0 in the table.
    const bool is_explicit = applied && applied->no_proxy == http::kNoProxyHosts;
    EXPECT_EQ(is_explicit ? applied->port : 0, c.port);
    ASSERT_NE(app.state<lib::DataDir>(), nullptr);
    EXPECT_EQ(app.state<lib::DataDir>()->path, dir / "data" / "com.velthorn.app.qa-test");
  }
  ::unsetenv("HTTPS_PROXY");
  http::set_proxy_url(std::nullopt);
}

// The failure comes back as text, and neither the window nor AppState exists by then.
TEST_F(SetupTest, UnreadableDatabaseEndsSetUpBeforeAnyWindow) {
  std::filesystem::create_directories(data_dir());
  std::ofstream(data_dir() / "velthorn.db") << "not a database";
  testing_support::FakeApp app;
  auto failure = lib::setup(app, options());
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->starts_with("打开数据库失败: Db(")) << *failure;
  EXPECT_TRUE(app.created.empty());
  EXPECT_EQ(app.state<lib::AppState>(), nullptr);
}

// Runs the program on the web host with a clean environment; returns exit
// code and output.
// `streams` redirects standard error: by default into what is read, with standard output.
std::pair<int, std::string> run_program(const std::string& env, const std::string& args = "",
                                        const std::string& streams = "2>&1") {
  // The shell splits `args` into words, and env -i drops the caller's variables, so the program
  // sees only PATH and what `env` names. The redirection comes last and applies to the whole
  // command.
  const std::string cmd = "env -i PATH=/usr/bin:/bin " + env + " " +
                          testing_support::program_path() + " --host web " + args + " " + streams;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 512> buf{};
  while (pipe && std::fgets(buf.data(), buf.size(), pipe)) out += buf.data();
  const int status = pipe ? ::pclose(pipe) : -1;
  // A failed popen or a status that is no normal exit becomes -1, which no case expects.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A socket listening on a free loopback port, held until destroyed.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The chain stops at the first failing call and leaves port_ at 0, which the test checks
    // before using it.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(SetupTest, ProgramExitsWith101AndTheTextOnStandardError) {
  // The program runs under its own identifier, so this directory lacks the suffix of the fixture's
  // data_dir().
  std::filesystem::create_directories(dir_ / "data" / "com.velthorn.app");
  std::ofstream(dir_ / "data" / "com.velthorn.app" / "velthorn.db") << "not a database";
  HeldPort held;
  ASSERT_NE(held.port(), 0);
  const std::string port = std::to_string(held.port());
  // The first row has no variable from which to derive a data directory, the second reaches the
  // broken database, and the third asks for the port that `held` is listening on.
  const struct {
    std::string env;
    std::string args;
    std::string text;
  } cases[] = {
      {"", "", "无法定位 app_data_dir: "},
      {"XDG_DATA_HOME=" + (dir_ / "data").string(), "", "打开数据库失败: Db("},
      // The host fails before set-up: the data directory is never reached.
      {"", "--port " + port, "Velthorn 运行失败: cannot listen on 127.0.0.1:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env + c.args);
    auto [code, out] = run_program(c.env, c.args);
    EXPECT_EQ(code, 101);
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    EXPECT_EQ(out.find("token="), std::string::npos) << "no page may be served: " << out;
  }
}

// The command line is read before anything starts: neither answer creates the data directory.
TEST_F(SetupTest, HelpPrintsTheUsageAndARefusedOptionFails) {
  const std::string data = "XDG_DATA_HOME=" + (dir_ / "data").string();
  // Standard error goes to its own file, so the two streams can be told apart. It lies beside
  // "data", not in it, to keep the check that "data" was never created meaningful.
  const std::filesystem::path err_file = dir_ / "stderr";
  // 70000 is above the highest port, 65535, and the message names the option "--port"; "--host=tv"
  // is a single argument and is named whole. Help wins even after a valid option.
  const struct {
    std::string args;
    int code;
    std::string refused;  // empty: the usage goes to standard output
  } cases[] = {
      {"--help", 0, ""},
      {"--port 8123 -h", 0, ""},
      {"--frobnicate", 2, "--frobnicate"},
      {"--port 70000", 2, "--port"},
      {"--host=tv", 2, "--host=tv"},
      {"feeds.opml", 2, "feeds.opml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto [code, out] = run_program(data, c.args, "2>" + err_file.string());
    std::ifstream in(err_file);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(code, c.code);
    const std::string& usage = c.refused.empty() ? out : err;
    EXPECT_NE(usage.find("Usage: tessaloom [--host web|gtk] [--port N]"), std::string::npos)
        << usage;
    if (c.refused.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(out, "");
      // The newline in the expected text ensures that nothing follows the refused word on its
      // line.
      EXPECT_NE(err.find("unknown option or value: " + c.refused + "\n"), std::string::npos) << err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data"));
  }
}

TEST_F(SetupTest, SilentKeyringDoesNotKeepThePageFromComingUp) {
  testing_support::PrivateBus bus;
  if (const std::string why = bus.start(dir_ / "session"); !why.empty()) GTEST_SKIP() << why;
  std::string why;
  const pid_t service = testing_support::start_silent_secret_service(bus, why);
  ASSERT_GT(service, 0) << why;

  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of spawned programs. The parent closes its
  // write end after the spawn, so the pipe can reach end of file once the program is gone.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t program = testing_support::spawn_capturing(
      {testing_support::program_path(), "--host", "web"}, bus.child_env(), out[1]);
  ::close(out[1]);
  ASSERT_GT(program, 0);
  // Set-up waits a few seconds for the keyring, never for good.
  std::string said;
  std::string address;
  std::smatch url;
  // Group 1 is the port, which the program chooses here, and group 2 the path with its token, both
  // needed for the request below.
  const std::regex url_line(R"(^http://127\.0\.0\.1:(\d+)(/\?token=\w+)$)");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    // One deadline covers all lines: if the first took 5 s, the next may take at most 55 s.
    const auto line = testing_support::read_line(
        out[0], std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (!line) break;
    said += *line + "\n";
    if (std::regex_match(*line, url_line)) {
      address = *line;
      break;
    }
  }
  ::close(out[0]);
  // Matched again on `address`, because a match result points into the string it was made from and
  // `line` is gone after the loop. If no address was seen, the match fails and `url` stays empty.
  std::regex_match(address, url, url_line);
  ASSERT_FALSE(url.empty()) << "no address within 60 s; the program said:\n" << said;
  httplib::Client client("127.0.0.1", std::stoi(url[1]));
  auto page = client.Get(url[2].str());
  // Both processes are stopped before the page is checked, so a failed check on it does not leave
  // them running.
  testing_support::stop_process(program);
  testing_support::stop_process(service);

  ASSERT_TRUE(page);
  EXPECT_LT(page->status, 400);
  const std::string key_file =
      (bus.home() / ".local/share/com.velthorn.app" / secret::kKeyFileName).string();
  // `said` ends at the address line, so finding the notice in it also shows that it was printed
  // before the address.
  EXPECT_NE(said.find("Keyring not used, the key is in " + key_file +
                      ": the keyring did not answer within 5 s\n"),
            std::string::npos)
      << said;
}

}  // namespace

}  // namespace app_lib_setup_test
