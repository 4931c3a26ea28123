// Binding a cpp-httplib server with a deep listen backlog. The library listens
// with a backlog of 5, fixed in Debian's compiled library: a burst of connects
// (a page's parallel requests, a refresh pass's eight) overflowed it whenever
// the accept thread fell behind, and each dropped SYN then waited out the
// kernel's one-second retransmission. The tests' and benchmarks' local servers
// bind with the web host's backlog. Any thread; one bind at a time per server.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "shell/web/server.h"

namespace testing_support {

// Binds `server` to `host`:`port` (0: a free port) and listens again on the
// same socket with the web host's backlog (Linux takes a second listen() as the new
// backlog). `options` are applied to the listening socket in place of the
// library's defaults. Gives the port bound, or 0 when the bind or the second
// listen() failed (a server left with the shallow backlog is not one to use).
inline int bind_with_backlog(httplib::Server &server, const std::string &host, int port,
                             httplib::SocketOptions options = httplib::default_socket_options) {
  auto listening = std::make_shared<socket_t>(INVALID_SOCKET);
  server.set_socket_options([listening, options = std::move(options)](socket_t sock) {
    options(sock);
    *listening = sock;
  });
  int bound = 0;
  if (port == 0) {
    bound = std::max(server.bind_to_any_port(host), 0);
  } else if (server.bind_to_port(host, port)) {
    bound = port;
  }
  if (bound > 0 &&
      (*listening == INVALID_SOCKET || ::listen(*listening, shell::web::kListenBacklog) != 0))
    return 0;
  return bound;
}

}  // namespace testing_support
