#include "core/secret/secret.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/dbus_session.h"
#include "tests/support/temp_dir.h"

namespace core_secret_secret_test {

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

TEST_F(SecretTest, InstancesStartingTogetherShareOneKeyFile) {
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    TempDir data;
    std::atomic<int> waiting{2};
    std::optional<std::string> stored[2];
    const auto start = [&](int i) {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
      }
      auto sealer = secret::init(data.path(), secret::KeyStorage::FileOnly);
      if (sealer.ok()) stored[i] = sealer->seal("instance-" + std::to_string(i)).value_or("");
    };
    std::thread a(start, 0);
    std::thread b(start, 1);
    a.join();
    b.join();
    const secret::Sealer later = file_sealer(data.path());
    ASSERT_TRUE(stored[0] && stored[1]);
    EXPECT_EQ(later.open(*stored[0]), "instance-0");
    EXPECT_EQ(later.open(*stored[1]), "instance-1");
  }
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

TEST_F(SecretTest, WithoutReachableKeyringFallsBackToKeyFile) {
  const std::string nobody = "unix:path=" + (dir_ / "no-bus").string();
  const struct {
    const char* name;
    std::optional<std::string> bus_address;
    const char* recorded;  // nullptr: no record
    const char* note;      // a prefix of it
  } cases[] = {
      {"no session bus", std::nullopt, nullptr, ""},
      {"bus address with nobody there", nobody, nullptr, ""},
      // Only a keyring that held the key before is worth a word.
      {"no session bus, keyring before", std::nullopt, "keyring\n",
       "no session bus to reach the keyring"},
      {"nobody there, keyring before", nobody, "keyring\n", "cannot open the keyring: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    if (c.recorded) std::ofstream(data / secret::kKeyLocationFileName) << c.recorded;
    ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", c.bus_address);
    env.set("XDG_RUNTIME_DIR", dir_.path().string());
    env.set("DISPLAY", std::nullopt);
    auto sealer = secret::init(data.path());
    ASSERT_TRUE(sealer.ok()) << sealer.error().text();
    EXPECT_EQ(sealer->key_source(), secret::KeySource::File);
    EXPECT_TRUE(sealer->keyring_note().starts_with(c.note)) << sealer->keyring_note();
    EXPECT_EQ(sealer->keyring_note().empty(), *c.note == '\0');
    EXPECT_TRUE(fs::exists(data / secret::kKeyFileName));
    // Nothing is settled while the keyring cannot be asked.
    EXPECT_EQ(read_file(data / secret::kKeyLocationFileName), c.recorded ? c.recorded : "");
  }
}

// --- against Secret Services on private buses --------------------------------
//
// Each start runs in a fresh copy of this binary: GDBus keeps one session-bus
// connection per process and ends the process when that bus goes away, and a
// fork of a process whose GLib threads already run could deadlock.

using testing_support::PrivateBus;

// A private D-Bus session with gnome-keyring's secrets component, all under
// a temp HOME; with `unlock`, its login keyring created and unlocked with an
// empty password, otherwise with no keyring at all (making one would prompt).
class KeyringSession {
 public:
  ~KeyringSession() { testing_support::stop_process(keyring_pid_); }

  // Empty on success, otherwise why the session could not be had.
  std::string start(const fs::path& root, bool unlock = true) {
    for (const char* program : {"dbus-send", "gnome-keyring-daemon"}) {
      if (!testing_support::on_path(program)) return std::string(program) + " is not installed";
    }
    if (std::string why = bus_.start(root); !why.empty()) return why;
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
    std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground",
                                     "--components=secrets"};
    if (unlock) argv.push_back("--unlock");
    keyring_pid_ = testing_support::spawn_process(argv, bus_.child_env(), in[0], -1);
    ::close(in[0]);
    // An empty line is the empty login password.
    const bool fed = !unlock || ::write(in[1], "\n", 1) == 1;
    ::close(in[1]);
    if (keyring_pid_ <= 0 || !fed) return "gnome-keyring-daemon did not start";

    const fs::path login = bus_.home() / ".local/share/keyrings/login.keyring";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (bus_.name_owned("org.freedesktop.secrets") && (!unlock || fs::exists(login))) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "gnome-keyring-daemon did not offer its keyring within 15 s";
  }

  // Locks the login keyring the way a screen lock would; true when it did.
  bool lock_login() const {
    const std::string login = "/org/freedesktop/secrets/collection/login";
    return send({"/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                 "array:objpath:" + login})
               .find(login) != std::string::npos;
  }

  // Deletes this data directory's entries, as a user clearing the keyring
  // would; true when at least one went.
  bool delete_entries(const fs::path& data_dir) const {
    const std::string listed =
        send({"/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
              "dict:string:string:data_dir," + data_dir.string()});
    const std::regex item_path(R"(/org/freedesktop/secrets/collection/[A-Za-z0-9_/]+)");
    bool deleted = false;
    for (std::sregex_iterator it(listed.begin(), listed.end(), item_path), end; it != end; ++it) {
      send({it->str(), "org.freedesktop.Secret.Item.Delete"});
      deleted = true;
    }
    return deleted;
  }

  std::vector<std::string> child_env() const { return bus_.child_env(); }
  // What the last call to the Secret Service printed, for a failure's message.
  const std::string& last_reply() const { return last_reply_; }

 private:
  // A call to the Secret Service through dbus-send; its printed reply.
  std::string send(const std::vector<std::string>& call) const {
    std::vector<std::string> argv = {"dbus-send", "--bus=" + bus_.address(),
                                     "--print-reply=literal", "--dest=org.freedesktop.secrets"};
    argv.insert(argv.end(), call.begin(), call.end());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t pid = testing_support::spawn_process(argv, bus_.child_env(), -1, out[1]);
    ::close(out[1]);
    std::string reply;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) reply.append(buf, n);
    ::close(out[0]);
    int status = -1;
    if (pid > 0) ::waitpid(pid, &status, 0);
    last_reply_ = reply;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      last_reply_ += "(dbus-send ended with status " + std::to_string(status) + ")";
    return reply;
  }

  PrivateBus bus_;
  pid_t keyring_pid_ = -1;
  mutable std::string last_reply_;
};

std::string source_name(const Result<secret::Sealer>& s) {
  if (!s.ok()) return "error";
  return s->key_source() == secret::KeySource::Keyring ? "keyring" : "file";
}

std::string recorded_location(const fs::path& data_dir) {
  const fs::path path = data_dir / secret::kKeyLocationFileName;
  return fs::exists(path) ? read_file(path) : "(none)";
}

// What the keyring scenario observed, as one line so a mismatch shows it all.
std::string keyring_scenario(const fs::path& data_a, const fs::path& data_b) {
  const auto opens = [](const Result<secret::Sealer>& s, const std::string& stored,
                        const char* plain) { return s.ok() && s->open(stored) == plain; };
  std::string report;

  auto first = secret::init(data_a);
  const std::string v1 = first.ok() ? first->seal("keyring-sealed").value_or("") : "";
  auto second = secret::init(data_a);
  report += "first=" + source_name(first) + " second=" + source_name(second);
  report += " reopened=" + std::to_string(opens(second, v1, "keyring-sealed"));
  report += " key_file=" + std::to_string(fs::exists(data_a / secret::kKeyFileName));

  // Another data directory gets a keyring entry of its own.
  auto other = secret::init(data_b);
  report += " other=" + source_name(other) +
            " other_opens=" + std::to_string(opens(other, v1, "keyring-sealed"));

  // A run without the keyring wrote a key file; the keyring stays the place
  // and both keys keep opening.
  auto offline = secret::init(data_a, secret::KeyStorage::FileOnly);
  const std::string v2 = offline.ok() ? offline->seal("file-sealed").value_or("") : "";
  auto both = secret::init(data_a);
  report += " both=" + source_name(both) + " opens_both=" +
            std::to_string(opens(both, v1, "keyring-sealed") && opens(both, v2, "file-sealed"));
  report += " recorded=" + recorded_location(data_a);
  return report;
}

// In a copy of this binary: what it does and the folder that holds the data
// directory and receives the report.
constexpr char kStepEnv[] = "TL_TEST_SECRET_STEP";
constexpr char kRootEnv[] = "TL_TEST_SECRET_ROOT";
constexpr char kDeadlineEnv[] = "TL_TEST_SECRET_DEADLINE_MS";
constexpr char kSealedText[] = "sealed-in-an-earlier-start";

// One start: "seal" seals kSealedText into root/sealed, "open" opens it.
// Reports the key's source, whether the value opened, whether set-up took
// under 15 s, and the note.
void run_start(const std::string& step, const fs::path& root) {
  secret::InitOptions options;
  if (const char* ms = std::getenv(kDeadlineEnv))
    options.keyring_deadline = std::chrono::milliseconds(std::atoi(ms));
  const auto started = std::chrono::steady_clock::now();
  auto sealer = secret::init(root / "data", options);
  const bool quick = std::chrono::steady_clock::now() - started < std::chrono::seconds(15);
  bool opens = false;
  if (sealer.ok() && step == "seal") {
    std::ofstream(root / "sealed") << sealer->seal(kSealedText).value_or("");
  } else if (sealer.ok()) {
    opens = sealer->open(read_file(root / "sealed")) == kSealedText;
  }
  std::ofstream(root / "report") << source_name(sealer) << "\n"
                                 << opens << "\n"
                                 << quick << "\n"
                                 << (sealer.ok() ? sealer->keyring_note() : "");
}

[[maybe_unused]] const bool kIsStartCopy = [] {
  const char* step = std::getenv(kStepEnv);
  const char* root = std::getenv(kRootEnv);
  if (step == nullptr || root == nullptr) return false;
  if (std::string_view(step) == "scenario") {
    std::ofstream(fs::path(root) / "report")
        << keyring_scenario(fs::path(root) / "data-a", fs::path(root) / "data-b");
  } else {
    run_start(step, root);
  }
  std::_Exit(0);
}();

struct StartReport {
  std::string source;
  bool opens = false;
  bool quick = false;
  std::string note;
};

// Runs `step` in a fresh copy of this binary with `env`; its report.
std::string run_copy(const std::string& step, const fs::path& root, std::vector<std::string> env,
                     std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  env.push_back(std::string(kStepEnv) + "=" + step);
  env.push_back(std::string(kRootEnv) + "=" + root.string());
  env.push_back(std::string(kDeadlineEnv) + "=" + std::to_string(deadline.count()));
  fs::remove(root / "report");
  const pid_t child = testing_support::spawn_process({"/proc/self/exe"}, env, -1, -1, true);
  if (child <= 0) return "cannot start";
  int status = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return "did not finish within 120 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "failed";
  return read_file(root / "report");
}

StartReport start_in_copy(const std::string& step, const fs::path& root,
                          const std::vector<std::string>& env,
                          std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  std::istringstream in(run_copy(step, root, env, deadline));
  StartReport r;
  std::string opens;
  std::string quick;
  std::getline(in, r.source);
  std::getline(in, opens);
  std::getline(in, quick);
  std::getline(in, r.note);
  r.opens = opens == "1";
  r.quick = quick == "1";
  return r;
}

TEST(SecretKeyringTest, KeyLivesInTheSessionKeyring) {
  TempDir root;
  KeyringSession session;
  if (const std::string why = session.start(root.path()); !why.empty()) GTEST_SKIP() << why;
  fs::create_directories(root / "data-a");
  fs::create_directories(root / "data-b");
  EXPECT_EQ(run_copy("scenario", root.path(), session.child_env()),
            "first=keyring second=keyring reopened=1 key_file=0 "
            "other=keyring other_opens=0 "
            "both=keyring opens_both=1 recorded=keyring\n");
}

TEST(SecretKeyringTest, SilentKeyringGivesWayToTheKeyFileWhichLaterStartsKeep) {
  TempDir root;
  fs::create_directories(root / "data");
  PrivateBus silent_bus;
  if (const std::string why = silent_bus.start(root / "silent"); !why.empty()) GTEST_SKIP() << why;
  std::string why;
  const pid_t service = testing_support::start_silent_secret_service(silent_bus, why);
  ASSERT_GT(service, 0) << why;
  const StartReport silent =
      start_in_copy("seal", root.path(), silent_bus.child_env(), std::chrono::seconds(1));
  EXPECT_EQ(silent.source, "file");
  EXPECT_TRUE(silent.quick);
  EXPECT_EQ(silent.note, "the keyring did not answer within 1 s");
  EXPECT_TRUE(fs::exists(root / "data" / secret::kKeyFileName));
  // Silence says nothing about an older key in that keyring.
  EXPECT_EQ(recorded_location(root / "data"), "(none)");

  KeyringSession session;
  if (const std::string why = session.start(root / "keyring"); !why.empty()) {
    testing_support::stop_process(service);
    GTEST_SKIP() << why;
  }
  for (const char* start : {"answering keyring", "again"}) {
    SCOPED_TRACE(start);
    const StartReport later = start_in_copy("open", root.path(), session.child_env());
    EXPECT_EQ(later.source, "file");
    EXPECT_TRUE(later.opens);
    EXPECT_EQ(later.note, "");
    EXPECT_EQ(recorded_location(root / "data"), "file\n");
  }
  // Once the file is the place, a silent keyring is not even asked.
  const StartReport settled =
      start_in_copy("open", root.path(), silent_bus.child_env(), std::chrono::seconds(1));
  testing_support::stop_process(service);
  EXPECT_EQ(settled.source, "file");
  EXPECT_TRUE(settled.opens);
  EXPECT_EQ(settled.note, "");
}

TEST(SecretKeyringTest, KeyringThatWouldPromptIsNeitherUnlockedNorMade) {
  // No login keyring: storing a key would first prompt for a new password.
  {
    TempDir root;
    fs::create_directories(root / "data");
    KeyringSession session;
    if (const std::string why = session.start(root.path(), false); !why.empty())
      GTEST_SKIP() << why;
    const StartReport first = start_in_copy("seal", root.path(), session.child_env());
    EXPECT_EQ(first.source, "file");
    EXPECT_TRUE(first.quick);
    EXPECT_EQ(first.note, "the keyring has no default collection, and making one needs a prompt");
    EXPECT_EQ(recorded_location(root / "data"), "file\n");
  }
  // A locked login keyring holding the key: unlocking would prompt.
  TempDir root;
  fs::create_directories(root / "data");
  KeyringSession session;
  if (const std::string why = session.start(root.path()); !why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(start_in_copy("seal", root.path(), session.child_env()).source, "keyring");
  ASSERT_TRUE(session.lock_login());
  const StartReport locked = start_in_copy("open", root.path(), session.child_env());
  EXPECT_EQ(locked.source, "file");
  EXPECT_FALSE(locked.opens);  // its key is in the locked keyring
  EXPECT_TRUE(locked.quick);
  EXPECT_EQ(locked.note, "the keyring holding the key is locked");
  EXPECT_TRUE(fs::exists(root / "data" / secret::kKeyFileName));
  EXPECT_EQ(recorded_location(root / "data"), "keyring\n");
}

TEST(SecretKeyringTest, KeyringThatLostTheKeyHandsTheKeyFileThePlace) {
  TempDir root;
  fs::create_directories(root / "data");
  KeyringSession session;
  if (const std::string why = session.start(root.path()); !why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(start_in_copy("seal", root.path(), session.child_env()).source, "keyring");
  // Asked again for a while before giving up: once on CI the search right after the start found
  // nothing, for a reason not yet known.
  bool deleted = session.delete_entries(root / "data");
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !deleted && std::chrono::steady_clock::now() < until;)
    deleted = session.delete_entries(root / "data");
  ASSERT_TRUE(deleted) << session.last_reply();

  const StartReport lost = start_in_copy("seal", root.path(), session.child_env());
  EXPECT_EQ(lost.source, "file");
  EXPECT_EQ(lost.note,
            "the keyring no longer holds the key of this data directory; values sealed under it "
            "cannot be opened");
  EXPECT_EQ(recorded_location(root / "data"), "file\n");
  // No new entry was made for the next start to find.
  EXPECT_FALSE(session.delete_entries(root / "data"));
  const StartReport next = start_in_copy("open", root.path(), session.child_env());
  EXPECT_EQ(next.source, "file");
  EXPECT_TRUE(next.opens);
  EXPECT_EQ(next.note, "");
}

}  // namespace

}  // namespace core_secret_secret_test
