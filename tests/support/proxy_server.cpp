/*
 * Starts a proxy program as a child process and waits until its port takes connections. Each
 * factory looks for the program on PATH, picks a port and hands a command line to start(), which
 * sets pid_ only after a successful spawn. A proxy that was not found or not spawned keeps pid_ at
 * -1, which available() and the destructor go by.
 */
#include "tests/support/proxy_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

extern char** environ;

namespace testing_support {
namespace {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string all(path);
  std::size_t start = 0;
  while (start <= all.size()) {
    // With "/bin:/usr/bin" the parts are 0 to 4 and 5 to 13; start then becomes 14, past the size
    // of 13, and the loop ends. An empty part leaves the bare name, looked up in the current
    // directory.
    const auto end = std::min(all.find(':', start), all.size());
    const std::filesystem::path candidate =
        std::filesystem::path(all.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds only once something listens on the port, which is how start() knows the proxy is up.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so the kernel chooses one. It is released on return, so the caller should
  // bind it soon.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ProxyServer ProxyServer::tinyproxy() {
  ProxyServer proxy;
  if (!on_path("tinyproxy")) return proxy;
  // Owned by the proxy object, so the directory for the configuration lasts as long as the
  // process.
  proxy.dir_ = std::make_unique<TempDir>();
  proxy.port_ = free_port();
  const auto conf = *proxy.dir_ / "tinyproxy.conf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // tinyproxy reads it.
  std::ofstream(conf) << "Port " << proxy.port_ << "\nListen 127.0.0.1\nTimeout 60\n"
                      << "Allow 127.0.0.1\nMaxClients 50\nLogLevel Critical\n";
  // The -d flag keeps tinyproxy in the foreground, so pid_ is the server itself and not a parent
  // that exits.
  proxy.start({"tinyproxy", "-d", "-c", conf.string()});
  return proxy;
}

ProxyServer ProxyServer::microsocks(const std::string& outgoing_address) {
  ProxyServer proxy;
  if (!on_path("microsocks")) return proxy;
  proxy.port_ = free_port();
  proxy.start(
      {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxy.port_), "-b", outgoing_address});
  return proxy;
}

void ProxyServer::start(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Gives up after 5 seconds but keeps pid_, so the destructor still stops the child.
  while (!accepts_connections(port_) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

ProxyServer::ProxyServer(ProxyServer&& other) noexcept
    : pid_(other.pid_), port_(other.port_), dir_(std::move(other.dir_)) {
  // Leaves one owner of the process; otherwise the moved-from object's destructor would stop the
  // proxy.
  other.pid_ = -1;
}

ProxyServer::~ProxyServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Waits for the exit before dir_ is destroyed, which happens after this body.
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string ProxyServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace testing_support
