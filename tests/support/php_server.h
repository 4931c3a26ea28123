// PHP's own web server (`php -S`) on 127.0.0.1 for one router script, with
// extra environment variables, for tests that need real PHP request
// handling (headers a script sends). Started in the constructor, which
// waits until the server says it listens; stopped and reaped by the
// destructor. ok() is false when php is not installed or never started.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class PhpServer {
 public:
  PhpServer(const std::string& router, const std::vector<std::pair<std::string, std::string>>& env);
  ~PhpServer();
  PhpServer(const PhpServer&) = delete;
  PhpServer& operator=(const PhpServer&) = delete;

  bool ok() const { return pid_ > 0 && port_ != 0; }
  std::uint16_t port() const { return port_; }
  // What the server wrote to its standard error so far (its request log).
  const std::string& log() const { return log_; }

 private:
  pid_t pid_ = -1;
  int log_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string log_;
};

}  // namespace testing_support
