/*
 * Runs php as a child process whose output comes back through a pipe. The constructor picks a
 * port, spawns php on it and reads the pipe until the start-up line appears; port_ is set only
 * then, while pid_ is set as soon as the child exists. The destructor therefore also ends a child
 * that never became ready.
 */
#include "tests/support/php_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace testing_support {
namespace {

// A port the system hands out now; php binds it a moment later.
std::uint16_t pick_port() {
  // The zeroed address has port 0, which asks the kernel for a free one; getsockname() then tells
  // which. A failure gives 0.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace

PhpServer::PhpServer(const std::string& router,
                     const std::vector<std::pair<std::string, std::string>>& env) {
  const std::uint16_t port = pick_port();
  if (port == 0) return;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return;
  std::vector<std::string> env_text;
  // All strings are in place before envp takes pointers into them; a later push_back could move
  // them and leave those pointers dangling.
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string php = "php", flag = "-S", address = "127.0.0.1:" + std::to_string(port),
              script = router;
  char* argv[] = {php.data(), flag.data(), address.data(), script.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = -1;
  // Returns an error number instead of setting errno.
  const int rc = ::posix_spawnp(&pid, "php", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return;
  }
  pid_ = pid;
  // The server announces itself once it listens; wait for that line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Searches the whole log, since one read may end in the middle of the word. The time left is
  // worked out anew each round, so all rounds share the 20 seconds.
  while (log_.find("started") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    // The parent closed its copy of the write end, so a php that exits early shows up here as end
    // of file, not as a full wait.
    if (got <= 0) break;
    log_.append(buffer, static_cast<std::size_t>(got));
  }
  // Kept open: the server logs every request, and a closed pipe would end it.
  log_fd_ = pipe_fds[0];
  if (log_.find("started") != std::string::npos) port_ = port;
}

PhpServer::~PhpServer() {
  // Without this check, kill() with -1 would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // A signal can interrupt the wait; trying again keeps the child from staying a zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (log_fd_ >= 0) ::close(log_fd_);
}

}  // namespace testing_support
