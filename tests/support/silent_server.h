// A TCP server on 127.0.0.1 that accepts connections, reads whatever is sent
// and never answers: the peer for tests of transfers that stall. It counts
// the connections it accepted, the request heads it read and the
// connections the client closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace testing_support {

class SilentServer {
 public:
  SilentServer();  // listening once constructed
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path = "/") const;

  // True when at least `count` connections were accepted (closed by the
  // client) within `timeout`.
  bool wait_for_accepted(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_closed(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // True when at least `count` connections sent a whole request head.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::size_t accepted() const;
  std::size_t closed() const;

 private:
  void serve();

  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};  // a pipe that ends serve()
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::size_t accepted_ = 0;  // guarded by mu_
  std::size_t closed_ = 0;    // guarded by mu_
  std::size_t requests_ = 0;  // guarded by mu_
};

}  // namespace testing_support
