// Real proxies from Debian for tests, started on a free 127.0.0.1 port and
// stopped in the destructor: tinyproxy (HTTP, adds a Via header) and
// microsocks (SOCKS5, connects out from a chosen address so the target can
// tell proxied requests from direct ones). available() is false when the
// program is not installed; tests then skip.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testing_support {

class ProxyServer {
 public:
  static ProxyServer tinyproxy();
  // Outgoing connections leave from `outgoing_address` (e.g. "127.0.0.3").
  static ProxyServer microsocks(const std::string& outgoing_address);

  ProxyServer(ProxyServer&& other) noexcept;
  ProxyServer& operator=(ProxyServer&&) = delete;
  ~ProxyServer();

  bool available() const { return pid_ > 0; }
  int port() const { return port_; }
  // "127.0.0.1:{port}"
  std::string address() const;

 private:
  ProxyServer() = default;
  void start(std::vector<std::string> argv);

  pid_t pid_ = -1;
  int port_ = 0;
  std::unique_ptr<TempDir> dir_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

}  // namespace testing_support
