// The web host's command socket: a WebSocket endpoint on 127.0.0.1 beside
// the HTTP one. In Chromium a message each way costs a fraction of a fetch,
// whose per-request loader set-up is most of a cheap command's round trip.
// Built as C++17 (websocketpp does not build as C++20), so this header keeps
// to C++17 and shows none of websocketpp's types. Thread-safe; callbacks run
// on the socket's own thread and must not block.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace shell::web {

class CommandSocket {
 public:
  // Whether a handshake with these headers may open; refused ones get 403.
  using Admit =
      std::function<bool(const std::string& host, const std::string& origin,
                         const std::string& cookie)>;
  // Sends one text message back on the connection a message came from;
  // false once that connection is gone. Callable from any thread.
  using Send = std::function<bool(std::string text)>;
  using OnMessage = std::function<void(std::string text, Send send)>;

  // Refuses messages over `max_message_bytes` by closing their connection.
  CommandSocket(Admit admit, OnMessage on_message, std::size_t max_message_bytes);
  // Closes every connection and joins the thread.
  ~CommandSocket();
  CommandSocket(const CommandSocket&) = delete;
  CommandSocket& operator=(const CommandSocket&) = delete;

  // Listens on 127.0.0.1 at a free port and returns it; 0 when it cannot
  // (the page then keeps to fetch). Call once.
  int start();

 private:
  struct Impl;
  // Shared with every Send handed out, so a late reply finds the server.
  std::shared_ptr<Impl> impl_;
};

}  // namespace shell::web
