/*
 * Tests how the system proxy is detected, from environment variables first and then from the
 * Windows Internet Settings read through the `reg` program. A fake `reg` script in a temporary
 * directory stands in for the real one: registry_value writes the answer files it prints, and
 * calls returns the log it keeps. The fixture clears the proxy variables and changes PATH for the
 * whole process, so TearDown has to put both back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "core/http/http.h"
#include "tests/support/temp_dir.h"

namespace core_http_detect_test {

namespace {

constexpr const char* kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                           "http_proxy",  "ALL_PROXY",   "all_proxy"};

// Puts a fake `reg` first on PATH. It logs each call's value name and prints
// what the test set for that value, exiting 1 for values it was not given.
class DetectProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVariables) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const auto script = dir_ / "reg";
    // The call is logged before the answer file is looked up, so queries for missing values show
    // in the log too. In `reg query KEY /v NAME` the fourth argument is the value name, which
    // picks the file. The stream is a temporary that closes at the end of this statement, before
    // the script can be run.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "dir=\"$(dirname \"$0\")\"\n"
                          << "echo \"$1|$2|$3|$4\" >> \"$dir/calls\"\n"
                          << "[ -f \"$dir/$4.out\" ] || { echo missing >&2; exit 1; }\n"
                          << "cat \"$dir/$4.out\"\n";
    ::chmod(script.c_str(), 0755);
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // Clearing first removes variables a test set that did not exist before; restoring the saved
    // ones alone would leave those behind.
    for (const char* name : kProxyVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  // What `reg query ... /v name` prints for a value of `type` holding `data`.
  void registry_value(const std::string& name, const std::string& type, const std::string& data) {
    // Opening the file truncates it, so a second call for the same name replaces the value.
    std::ofstream(dir_ / (name + ".out"))
        << "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
           "Settings\r\n    "
        << name << "    " << type << "    " << data << "\r\n\r\n";
  }
  void proxy_enabled(bool on) { registry_value("ProxyEnable", "REG_DWORD", on ? "0x1" : "0x0"); }
  std::string calls() {
    // If `reg` was not run there is no log file, and reading the unopened stream gives an empty
    // string.
    std::ifstream in(dir_ / "calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing_support::TempDir dir_;
  std::string old_path_;
  std::map<std::string, std::string> saved_;
};

TEST_F(DetectProxyTest, EnvironmentComesFirst) {
  proxy_enabled(true);
  // The registry holds a different, usable proxy, so a wrong order of sources would show in the
  // result.
  registry_value("ProxyServer", "REG_SZ", "10.0.0.1:1");
  ::setenv("HTTPS_PROXY", "  127.0.0.1:7890 ", 1);
  EXPECT_EQ(http::detect_system_proxy(), "http://127.0.0.1:7890");

  ::setenv("HTTPS_PROXY", "   ", 1);
  ::setenv("http_proxy", "socks5://127.0.0.1:1080", 1);
  EXPECT_EQ(http::detect_system_proxy(), "socks5://127.0.0.1:1080");
  EXPECT_EQ(calls(), "") << "the registry was read although the environment named a proxy";
}

TEST_F(DetectProxyTest, ReadsTheInternetSettings) {
  // ProxyServer is one address or a list of scheme=address entries. Of two socks entries the last
  // wins, names are matched without regard to case or spaces, an empty entry is passed over, and a
  // list with just ftp gives no proxy.
  struct Row {
    const char* server;
    std::optional<std::string> expected;
  } rows[] = {
      {"127.0.0.1:7897", "http://127.0.0.1:7897"},
      {"https=127.0.0.1:8443;http=127.0.0.1:8080;socks=127.0.0.1:1080", "http://127.0.0.1:8443"},
      {"socks=127.0.0.1:1080;socks=127.0.0.1:1081", "socks5://127.0.0.1:1081"},
      {" HTTP = 127.0.0.1:3128 ; ftp=x:21", "http://127.0.0.1:3128"},
      {"ftp=127.0.0.1:21", std::nullopt},
      {"http=;socks=s:1", "socks5://s:1"},
  };
  proxy_enabled(true);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.server);
    registry_value("ProxyServer", "REG_SZ", row.server);
    EXPECT_EQ(http::detect_system_proxy(), row.expected);
  }
  const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  // The first query must be for ProxyEnable, under exactly this key.
  EXPECT_EQ(calls().substr(0, calls().find('\n')), "query|" + key + "|/v|ProxyEnable");
}

TEST_F(DetectProxyTest, DisabledOrMissingValuesGiveNone) {
  proxy_enabled(false);
  registry_value("ProxyServer", "REG_SZ", "127.0.0.1:7897");
  EXPECT_EQ(http::detect_system_proxy(), std::nullopt);
  EXPECT_EQ(calls().find("ProxyServer"), std::string::npos) << "ProxyServer read while disabled";

  proxy_enabled(true);
  // Without its answer file the fake `reg` exits with 1, as for a value that does not exist.
  std::remove((dir_ / "ProxyServer.out").c_str());
  EXPECT_EQ(http::detect_system_proxy(), std::nullopt);

  // Without any `reg` program (as on Linux) detection gives none.
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(http::detect_system_proxy(), std::nullopt);
}

}  // namespace

}  // namespace core_http_detect_test
