/*
 * Runs a private D-Bus session bus and helper processes for tests, cut off from the user's own
 * session. PrivateBus::start() makes a home and a runtime directory, launches the daemon and reads
 * its address from a pipe; child_env() then hands that address to later children. Helpers signal
 * readiness by printing a line, which read_line() awaits with a time limit. The pipes are
 * close-on-exec, and the parent closes its write end after spawning, so a child that dies early
 * shows up as end of file.
 */
#include "tests/support/dbus_session.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string_view>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// stderr_fd: -1 for /dev/null, -2 to inherit.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdin_fd,
            int stdout_fd, int stderr_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 gives the child a copy without the close-on-exec flag, so the standard stream survives
  // exec while the original pipe ends do not.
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
  if (stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  } else if (stderr_fd == -1) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The pointers borrow from argv and env, which outlive the spawn call. Both arrays must end with
  // a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  // Returns an error number instead of setting errno; a failure becomes -1, which stop_process()
  // ignores.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int stdin_fd, int stdout_fd, bool keep_stderr) {
  return spawn(argv, env, stdin_fd, stdout_fd, keep_stderr ? -2 : -1);
}

// Standard output and error go to the same descriptor, so the reader gets them interleaved.
pid_t spawn_capturing(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      int out_fd) {
  return spawn(argv, env, -1, out_fd, out_fd);
}

// Reads byte by byte so that nothing after the line break is consumed. End of file before a line
// break gives nullopt, and the partial line is dropped. Polling in 100 ms slices lets the deadline
// be checked while no data comes.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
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
  return std::nullopt;
}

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

void stop_process(pid_t pid) {
  // kill() treats 0 and -1 as whole groups of processes, so a failed spawn's -1 must not get
  // through.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

PrivateBus::~PrivateBus() { stop(); }

// Resetting pid_ makes a second call, such as the destructor's, do nothing.
void PrivateBus::stop() {
  stop_process(pid_);
  pid_ = -1;
}

// Returns an empty string on success, otherwise the reason.
std::string PrivateBus::start(const fs::path& root) {
  if (!on_path("dbus-daemon")) return "dbus-daemon is not installed";
  home_ = root / "home";
  runtime_ = root / "run";
  fs::create_directories(home_ / ".local/share");
  fs::create_directories(runtime_);
  fs::permissions(runtime_, fs::perms::owner_all);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  const std::string listen = "--address=unix:path=" + (runtime_ / "bus").string();
  // --nofork keeps pid_ the daemon's own, so stop() ends the right process. --print-address=1
  // writes the address to standard output, here the pipe.
  pid_ = spawn_process({"dbus-daemon", "--session", "--nofork", listen, "--print-address=1"},
                       child_env(), -1, out[1]);
  ::close(out[1]);
  address_ = read_line(out[0], std::chrono::seconds(10)).value_or("");
  ::close(out[0]);
  if (pid_ <= 0 || address_.empty()) return "dbus-daemon did not start";
  return {};
}

// Inherited session variables are dropped first, so the values added below are not duplicates. The
// bus address is added once start() has read it.
std::vector<std::string> PrivateBus::child_env() const {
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

// A failure to make the pipe, start dbus-send or reach the bus also gives false.
bool PrivateBus::name_owned(const std::string& name) const {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  const pid_t pid = spawn_process(
      {"dbus-send", "--bus=" + address_, "--print-reply=literal", "--dest=org.freedesktop.DBus",
       "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
      child_env(), -1, out[1]);
  ::close(out[1]);
  std::string reply;
  char buf[256];
  // Reads to end of file before waitpid, so the child cannot get stuck on a full pipe while the
  // parent waits for it.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) reply.append(buf, n);
  ::close(out[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return reply.find("true") != std::string::npos;
}

// On success the caller owns the process and must end it with stop_process(). On failure the
// result is -1 and why holds the reason.
pid_t start_silent_secret_service(const PrivateBus& bus, std::string& why) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    why = "pipe failed";
    return -1;
  }
  const pid_t pid = spawn_process({TL_SILENT_SECRET_SERVICE}, bus.child_env(), -1, out[1], true);
  ::close(out[1]);
  const std::string line = read_line(out[0], std::chrono::seconds(10)).value_or("");
  ::close(out[0]);
  // A process that started but did not report ready in time is stopped here, so none is left
  // behind.
  if (pid <= 0 || line != "ready") {
    stop_process(pid);
    why = "the silent Secret Service did not start";
    return -1;
  }
  return pid;
}

}  // namespace testing_support
