#include "app/lib/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>

#include "app/lib/schemes.h"
#include "app/lib/state.h"
#include "core/http/http.h"
#include "core/runtime/runtime.h"
#include "core/store/settings.h"
#include "core/store/store.h"
#include "tests/app/lib/fake_app.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace {

class SetupTest : public ::testing::Test {
 protected:
  lib::SetupOptions options() {
    lib::SetupOptions o;
    o.identifier = "com.velthorn.app.qa-test";
    o.runtime = &rt_;
    o.env = [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    };
    return o;
  }
  std::filesystem::path data_dir() const { return dir_ / "data" / "com.velthorn.app.qa-test"; }

  testing_support::TempDir dir_;
  std::map<std::string, std::string> env_{{"XDG_DATA_HOME", (dir_ / "data").string()}};
  runtime::Runtime rt_;
};

// Records whether AppState was published when the window was made.
class OrderCheckingApp : public testing_support::FakeApp {
 public:
  Result<void> create_window(const shell::WindowConfig& config) override {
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
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(960, 640));
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.centered);
  EXPECT_TRUE(app.has_tray("main-tray"));

  struct stat st {};
  ASSERT_EQ(::stat((data_dir() / "velthorn.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SetupTest, CloseToTrayIsOnOnlyForExactlyOneAndOffWithoutATray) {
  const struct {
    const char* stored;
    bool tray;
    bool expected;
  } cases[] = {{"1", true, true}, {"true", true, false}, {"1 ", true, false}, {"1", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    testing_support::TempDir dir;
    env_["XDG_DATA_HOME"] = (dir / "data").string();
    {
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
      if (c.mode) {
        ASSERT_TRUE(store::settings::set(*pool, "proxy_mode", c.mode).ok());
      }
      ASSERT_TRUE(store::settings::set(*pool, "proxy_url", c.url).ok());
      pool->close();
    }
    http::set_proxy_url("stale");
    testing_support::FakeApp app;
    ASSERT_EQ(lib::setup(app, options()), std::nullopt);
    EXPECT_EQ(http::current_proxy_url(), c.proxy);
    auto applied = app.state<lib::AppState>()->http.current().proxy_for("https");
    const bool is_explicit = applied && applied->no_proxy == http::kNoProxyHosts;
    EXPECT_EQ(is_explicit ? applied->port : 0, c.port);
    ASSERT_NE(app.state<lib::DataDir>(), nullptr);
    EXPECT_EQ(app.state<lib::DataDir>()->path, dir / "data" / "com.velthorn.app.qa-test");
  }
  ::unsetenv("HTTPS_PROXY");
  http::set_proxy_url(std::nullopt);
}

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

// Runs the program with a clean environment; returns exit code and output.
std::pair<int, std::string> run_program(const std::string& env) {
  const std::string cmd = "env -i PATH=/usr/bin:/bin " + env + " " +
                          testing_support::program_path() + " --host web 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 512> buf{};
  while (pipe && std::fgets(buf.data(), buf.size(), pipe)) out += buf.data();
  const int status = pipe ? ::pclose(pipe) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_F(SetupTest, ProgramExitsWith101AndTheTextOnStandardError) {
  std::filesystem::create_directories(dir_ / "data" / "com.velthorn.app");
  std::ofstream(dir_ / "data" / "com.velthorn.app" / "velthorn.db") << "not a database";
  const struct {
    std::string env;
    const char* text;
  } cases[] = {
      {"", "无法定位 app_data_dir: "},
      {"XDG_DATA_HOME=" + (dir_ / "data").string(), "打开数据库失败: Db("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    auto [code, out] = run_program(c.env);
    EXPECT_EQ(code, 101);
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    EXPECT_EQ(out.find("token="), std::string::npos) << "no page may be served: " << out;
  }
}

}  // namespace
