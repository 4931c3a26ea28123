// A real HTTP server on 127.0.0.1 with a free port, for tests that need a
// network peer. Register handlers on server() before start(); every request
// is recorded as a Hit. Stops and joins in the destructor.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace testing_support {

class LocalHttpServer {
 public:
  struct Hit {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    int status = 0;
  };

  LocalHttpServer();
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  httplib::Server& server() { return server_; }

  // Binds to `host` on a free port and serves on a background thread.
  void start(const std::string& host = "127.0.0.1");
  // The same, with `options` on the listening socket (accepted sockets
  // inherit TCP_NODELAY from it on Linux).
  void start(const std::string& host, httplib::SocketOptions options);
  void stop();

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path = "/") const;

  std::vector<Hit> hits() const;
  // The hits once at least `count` are recorded (or after `timeout`): a hit
  // is recorded only after its response went out, so a client may see the
  // answer before the server has logged it.
  std::vector<Hit> wait_for_hits(std::size_t count,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::size_t hit_count(std::string_view path) const;
  void clear_hits();

 private:
  httplib::Server server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable hit_added_;
  std::vector<Hit> hits_;               // Guarded by mu_; in arrival order
  std::vector<std::uint64_t> hit_seq_;  // Guarded by mu_; arrival number of each hit
  struct Arrival {
    std::uint64_t seq;
    std::optional<std::string> accept_encoding;
  };
  std::unordered_map<const httplib::Request*, Arrival> arrival_;  // Guarded by mu_
  std::uint64_t next_arrival_ = 0;                                // Guarded by mu_
};

}  // namespace testing_support
