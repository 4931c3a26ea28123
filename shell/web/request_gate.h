// The web host's connections before their requests reach a worker. One
// thread accepts on 127.0.0.1 and reads each request's header block under a
// deadline and a bound on its bytes and lines; only a whole block goes on to
// a worker, and a connection idle between requests comes back here. A slow,
// endless or idle header so holds no worker and at most one bounded buffer.
// Any local program can reach the port: none of this needs a session.
// Thread-safe; `Ready` runs on the gate's thread and must not block.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/web/header_block.h"

namespace shell::web {

// A connection with its bytes read but not yet consumed, the header block of
// its next request first. Owns the descriptor.
struct Connection {
  int fd = -1;
  std::string buffered;
};

class RequestGate {
 public:
  using Ready = std::function<void(Connection)>;

  RequestGate(GateLimits limits, Ready ready);
  // Stops the thread and closes every connection still here.
  ~RequestGate();
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  // Binds 127.0.0.1:`port` (0: a free one) with a deep backlog and without
  // SO_REUSEPORT, so a second instance cannot share it. The port, or 0.
  int bind(int port);
  // Starts the thread. Call once, after bind().
  void start();
  // Stops listening and closes every connection here; those handed back
  // later are closed at once. Idempotent.
  void stop();
  // A connection whose request is answered, back to wait for its next one
  // (from the bytes it already holds, then from the socket).
  void resume(Connection connection);
  // Ends a connection: no more writes, its late bytes dropped for a moment.
  void close(Connection connection);
  // Connections waiting for their header blocks (tests).
  std::size_t waiting() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The worker's side of a connection, for the HTTP library: reads serve the
// gate's buffered bytes first; every read and write waits at most its
// timeout. The descriptor stays the connection's.
class GateStream final : public httplib::Stream {
 public:
  GateStream(Connection& connection, std::chrono::milliseconds read_timeout,
             std::chrono::milliseconds write_timeout);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, std::size_t size) override;
  ssize_t write(const char* ptr, std::size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return connection_.fd; }

  // Leaves in the connection only what was read ahead and not consumed: the
  // start of its next request.
  void keep_unconsumed();

 private:
  Connection& connection_;
  std::size_t consumed_ = 0;  // of connection_.buffered
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
};

}  // namespace shell::web
