#include "core/secret/secret.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

secret::Sealer file_sealer(const fs::path& dir) {
  auto sealer = secret::init(dir, secret::KeyStorage::FileOnly);
  EXPECT_TRUE(sealer.ok()) << (sealer.ok() ? "" : sealer.error().text());
  return std::move(sealer).value();
}

std::string sealed(const secret::Sealer& sealer, std::string_view plain) {
  auto out = sealer.seal(plain);
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : std::string();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the base64 character at `index` (counted after the prefix) with
// another one, which changes the decoded bytes when the character carries data.
std::string with_char_changed(std::string value, std::size_t index) {
  char& c = value[secret::kSealedPrefix.size() + index];
  c = c == 'A' ? 'B' : 'A';
  return value;
}

class SecretTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(SecretTest, SealedValuesOpenToTheirText) {
  const secret::Sealer sealer = file_sealer(dir_.path());
  const struct {
    const char* name;
    std::string plain;
  } cases[] = {
      {"ascii", "sk-proj-1234567890abcdef"},
      {"chinese", "密码：开门吧🔑"},
      {"one byte", "!"},  // outside the base64 alphabet, so it cannot appear by chance
      {"long", std::string(5000, 'k')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stored = sealed(sealer, c.plain);
    EXPECT_TRUE(secret::is_sealed(stored));
    EXPECT_EQ(stored.find(c.plain), std::string::npos);
    EXPECT_EQ(sealer.open(stored), c.plain);
  }
  // The empty text is no secret: it stays empty and opens as itself.
  EXPECT_EQ(sealed(sealer, ""), "");
  EXPECT_EQ(sealer.open(""), "");
}

TEST_F(SecretTest, EqualTextsSealDifferently) {
  const secret::Sealer sealer = file_sealer(dir_.path());
  const std::string a = sealed(sealer, "same password");
  const std::string b = sealed(sealer, "same password");
  EXPECT_NE(a, b);
  EXPECT_EQ(sealer.open(a), "same password");
  EXPECT_EQ(sealer.open(b), "same password");
}

TEST_F(SecretTest, ClearTextOfOlderVersionsPassesThrough) {
  const secret::Sealer sealer = file_sealer(dir_.path());
  for (std::string_view clear :
       {"sk-live-abc", "  padded  ", "sealed:v1", "sealed:v2:AAAA", "密钥"}) {
    SCOPED_TRACE(clear);
    EXPECT_FALSE(secret::is_sealed(clear));
    EXPECT_EQ(sealer.open(clear), clear);
    auto reask = sealer.open_or_reask(clear, &Error::ai);
    ASSERT_TRUE(reask.ok());
    EXPECT_EQ(*reask, clear);
  }
}

TEST_F(SecretTest, ValuesThatDoNotOpenReadAsAbsentAndAskAgain) {
  const secret::Sealer sealer = file_sealer(dir_.path());
  TempDir other_dir;
  const std::string good = sealed(sealer, "hunter2-password");
  const std::size_t len = good.size() - secret::kSealedPrefix.size();
  const std::string prefix(secret::kSealedPrefix);
  const struct {
    const char* name;
    std::string stored;
  } cases[] = {
      {"nonce changed", with_char_changed(good, 2)},
      {"ciphertext changed", with_char_changed(good, 17)},
      {"tag changed", with_char_changed(good, len - 4)},
      {"last quad dropped", good.substr(0, good.size() - 4)},
      {"shorter than nonce and tag", prefix + "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {"empty payload", prefix},
      {"not base64", prefix + "****" + good.substr(prefix.size() + 4)},
      {"padding missing", good.substr(0, good.size() - 1)},
      {"line break inside", good.substr(0, 20) + "\n" + good.substr(20)},
      {"another installation", sealed(file_sealer(other_dir.path()), "hunter2-password")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(secret::is_sealed(c.stored));
    EXPECT_EQ(sealer.open(c.stored), std::nullopt);
    auto reask = sealer.open_or_reask(c.stored, &Error::account);
    ASSERT_FALSE(reask.ok());
    EXPECT_TRUE(reask.error().is(error::Kind::Account));
    EXPECT_EQ(reask.error().text(), secret::kReenterText);
  }
  EXPECT_EQ(sealer.open(good), "hunter2-password");
}

TEST_F(SecretTest, KeyFileIsPrivateAndReusedBySecondInit) {
  const secret::Sealer first = file_sealer(dir_.path());
  EXPECT_EQ(first.key_source(), secret::KeySource::File);
  const fs::path key_file = dir_ / secret::kKeyFileName;
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  const std::string key_bytes = read_file(key_file);
  // No temporary file is left next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);

  const std::string stored = sealed(first, "token-42");
  const secret::Sealer second = file_sealer(dir_.path());
  EXPECT_EQ(second.open(stored), "token-42");
  EXPECT_EQ(read_file(key_file), key_bytes);
}

TEST_F(SecretTest, DamagedKeyFileFailsAndIsLeftAlone) {
  const fs::path key_file = dir_ / secret::kKeyFileName;
  for (const std::string& damaged : {std::string("short"), std::string(33, 'k'), std::string()}) {
    SCOPED_TRACE(damaged.size());
    std::ofstream(key_file, std::ios::binary | std::ios::trunc) << damaged;
    auto sealer = secret::init(dir_.path(), secret::KeyStorage::FileOnly);
    ASSERT_FALSE(sealer.ok());
    EXPECT_TRUE(sealer.error().is(error::Kind::Io));
    EXPECT_NE(sealer.error().text().find("secret.key"), std::string::npos);
    EXPECT_EQ(read_file(key_file), damaged);
  }
}

TEST_F(SecretTest, MissingDataDirectoryFailsAsIo) {
  auto sealer = secret::init(dir_ / "missing", secret::KeyStorage::FileOnly);
  ASSERT_FALSE(sealer.ok());
  EXPECT_TRUE(sealer.error().is(error::Kind::Io));
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SecretTest, WithoutReachableKeyringFallsBackToKeyFileQuietly) {
  const struct {
    const char* name;
    std::optional<std::string> bus_address;
  } cases[] = {
      {"no session bus", std::nullopt},
      {"bus address with nobody there", "unix:path=" + (dir_ / "no-bus").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", c.bus_address);
    env.set("XDG_RUNTIME_DIR", dir_.path().string());
    env.set("DISPLAY", std::nullopt);
    auto sealer = secret::init(data.path());
    ASSERT_TRUE(sealer.ok()) << sealer.error().text();
    EXPECT_EQ(sealer->key_source(), secret::KeySource::File);
    EXPECT_TRUE(fs::exists(data / secret::kKeyFileName));
  }
}

// --- against a real Secret Service ------------------------------------------

// Starts `argv` with `env`; stdin and stdout from the given fds or
// /dev/null, stderr inherited or /dev/null.
pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int stdin_fd, int stdout_fd, bool keep_stderr = false) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (!keep_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// A private D-Bus session with gnome-keyring's secrets component, its login
// keyring created and unlocked with an empty password, all under a temp HOME.
class KeyringSession {
 public:
  ~KeyringSession() {
    stop(keyring_pid_);
    stop(bus_pid_);
  }

  // Empty on success, otherwise why the session could not be had.
  std::string start(const TempDir& root) {
    home_ = root / "home";
    runtime_ = root / "run";
    fs::create_directories(home_ / ".local/share");
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    const std::string listen = "--address=unix:path=" + (runtime_ / "bus").string();
    bus_pid_ = spawn_process({"dbus-daemon", "--session", "--nofork", listen, "--print-address=1"},
                             child_env(), -1, out[1]);
    ::close(out[1]);
    address_ = read_line(out[0], std::chrono::seconds(10));
    ::close(out[0]);
    if (bus_pid_ <= 0 || address_.empty()) return "dbus-daemon did not start";

    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
    keyring_pid_ =
        spawn_process({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                      child_env(), in[0], -1);
    ::close(in[0]);
    // An empty line is the empty login password.
    const bool fed = ::write(in[1], "\n", 1) == 1;
    ::close(in[1]);
    if (keyring_pid_ <= 0 || !fed) return "gnome-keyring-daemon did not start";

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (secrets_name_owned() && fs::exists(home_ / ".local/share/keyrings/login.keyring"))
        return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "gnome-keyring-daemon did not offer an unlocked login keyring "
           "within 15 s";
  }

  // The environment of a process that belongs to this session.
  std::vector<std::string> child_env() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view kv(*e);
      if (kv.starts_with("HOME=") || kv.starts_with("XDG_") || kv.starts_with("DBUS_") ||
          kv.starts_with("DISPLAY="))
        continue;
      env.emplace_back(kv);
    }
    env.push_back("HOME=" + home_.string());
    env.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
    env.push_back("XDG_DATA_HOME=" + (home_ / ".local/share").string());
    env.push_back("XDG_CONFIG_HOME=" + (home_ / ".config").string());
    if (!address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    return env;
  }

 private:
  static std::string read_line(int fd, std::chrono::seconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      if (::read(fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return {};
  }

  bool secrets_name_owned() const {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    const pid_t pid =
        spawn_process({"dbus-send", "--bus=" + address_, "--print-reply=literal",
                       "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                       "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                      child_env(), -1, out[1]);
    ::close(out[1]);
    std::string reply;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) reply.append(buf, n);
    ::close(out[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return reply.find("true") != std::string::npos;
  }

  static void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }

  fs::path home_;
  fs::path runtime_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path dir(rest.substr(0, colon));
    if (::access((dir / program).c_str(), X_OK) == 0) return true;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return false;
}

// What the keyring scenario observed, as one line so a mismatch shows it all.
std::string keyring_scenario(const fs::path& data_a, const fs::path& data_b) {
  const auto source = [](const Result<secret::Sealer>& s) -> std::string {
    if (!s.ok()) return "error";
    return s->key_source() == secret::KeySource::Keyring ? "keyring" : "file";
  };
  const auto opens = [](const Result<secret::Sealer>& s, const std::string& stored,
                        const char* plain) { return s.ok() && s->open(stored) == plain; };
  std::string report;

  auto first = secret::init(data_a);
  const std::string v1 = first.ok() ? first->seal("keyring-sealed").value_or("") : "";
  auto second = secret::init(data_a);
  report += "first=" + source(first) + " second=" + source(second);
  report += " reopened=" + std::to_string(opens(second, v1, "keyring-sealed"));
  report += " key_file=" + std::to_string(fs::exists(data_a / secret::kKeyFileName));

  // Another data directory gets a keyring entry of its own.
  auto other = secret::init(data_b);
  report += " other=" + source(other) +
            " other_opens=" + std::to_string(opens(other, v1, "keyring-sealed"));

  // A session without the keyring wrote a key file; both keys keep opening.
  auto offline = secret::init(data_a, secret::KeyStorage::FileOnly);
  const std::string v2 = offline.ok() ? offline->seal("file-sealed").value_or("") : "";
  auto both = secret::init(data_a);
  report += " both=" + source(both) + " opens_both=" +
            std::to_string(opens(both, v1, "keyring-sealed") && opens(both, v2, "file-sealed"));
  return report;
}

// Set in the copy of this test binary that runs the scenario: the folder
// that holds the data directories and receives the report.
constexpr char kScenarioRootEnv[] = "TL_TEST_KEYRING_SCENARIO_ROOT";

TEST(SecretKeyringTest, KeyLivesInTheSessionKeyring) {
  if (const char* scenario_root = std::getenv(kScenarioRootEnv)) {
    const fs::path root(scenario_root);
    std::ofstream(root / "report") << keyring_scenario(root / "data-a", root / "data-b");
    std::_Exit(0);
  }
  for (const char* program : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon"}) {
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed";
  }
  TempDir root;
  KeyringSession session;
  if (const std::string why = session.start(root); !why.empty()) GTEST_SKIP() << why;
  fs::create_directories(root / "data-a");
  fs::create_directories(root / "data-b");

  // The scenario runs in a fresh copy of this binary: the bus connection that
  // libsecret opens ends its process when the bus goes away, and a fork of a
  // process whose GLib threads already run could deadlock.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> env = session.child_env();
  env.push_back(std::string(kScenarioRootEnv) + "=" + root.path().string());
  const pid_t child = spawn_process({"/proc/self/exe", filter}, env, -1, -1, true);
  ASSERT_GT(child, 0);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the keyring scenario did not finish within 120 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(root / "report"),
            "first=keyring second=keyring reopened=1 key_file=0 "
            "other=keyring other_opens=0 "
            "both=file opens_both=1");
}

}  // namespace
