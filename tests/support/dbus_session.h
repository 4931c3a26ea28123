// Private D-Bus sessions for tests that talk to a Secret Service: a
// dbus-daemon on a socket in a temp folder, and child processes started
// with an environment that belongs to that session only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Starts `argv` with `env`; stdin and stdout from the given fds or
// /dev/null, stderr inherited or /dev/null. Returns -1 when it cannot start.
pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int stdin_fd, int stdout_fd, bool keep_stderr = false);

// As spawn_process, with stdout and stderr both going to `out_fd`.
pid_t spawn_capturing(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      int out_fd);

// Reads one line from `fd` (without its line end); nothing when the stream
// ended or no whole line came within `limit`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit);

// True when `program` is an executable on PATH.
bool on_path(const char* program);

// SIGTERM and reap; nothing for pid <= 0.
void stop_process(pid_t pid);

class PrivateBus {
 public:
  PrivateBus() = default;
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Starts the daemon with HOME and XDG folders under `root`. Empty on
  // success, otherwise why it could not start.
  std::string start(const std::filesystem::path& root);
  void stop();

  const std::string& address() const { return address_; }
  const std::filesystem::path& home() const { return home_; }

  // This process's environment with HOME, XDG_*, DBUS_* and DISPLAY
  // replaced by the session's own.
  std::vector<std::string> child_env() const;

  // True when some connection owns `name` on the bus.
  bool name_owned(const std::string& name) const;

 private:
  std::filesystem::path home_;
  std::filesystem::path runtime_;
  std::string address_;
  pid_t pid_ = -1;
};

// Starts the Secret Service stand-in that never answers on `bus` and waits
// for it to own its name. Returns its pid, or -1 with `why` set.
pid_t start_silent_secret_service(const PrivateBus& bus, std::string& why);

}  // namespace testing_support
