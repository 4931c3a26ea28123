// One command socket of the web host: a WebSocket opened by our page, one
// text message per call each way. In Chromium a message costs a fraction of
// a fetch. Bounded per connection: a message's size (commands with bytes go
// over HTTP), the time a message's fragments may take, the calls in flight
// and the answers not yet sent: past either of the last two the connection
// is not read until its client catches up, and answers of the calls still in
// flight past a larger cap close it. One write at a time, each with a
// deadline. The routes own an open session: it lives while its calls are in
// flight or its reading is paused, and ends only by its close (a close frame
// when the peer can still take one). Methods run on the connection's
// strand; start() and close() from any thread.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "shell/web/server.h"

namespace shell::web {

class Routes;

struct SocketLimits {
  std::size_t message_bytes = (1u << 20) + (4u << 10);
  std::chrono::milliseconds fragments{5000};  // from a message's first byte to its last
  std::size_t calls_in_flight = 64;
  std::size_t unsent_bytes = 8u << 20;
  // Reading pauses at the two above, but the calls already in flight still
  // answer: past this many bytes of answers kept unsent, the client is not
  // keeping up and the socket closes.
  std::size_t kept_bytes = 64u << 20;
  // How long one answer's write may wait for a client that does not read.
  std::chrono::milliseconds write{30000};
};

class SocketSession final : public std::enable_shared_from_this<SocketSession> {
 public:
  SocketSession(Server::Socket socket, std::shared_ptr<Routes> routes, SocketLimits limits);

  // Answers the upgrade `request` (already admitted) and starts reading.
  void start(boost::beast::http::request<boost::beast::http::empty_body> request);
  // Ends the connection with "going away".
  void close();

 private:
  void read();
  void on_read(const boost::system::error_code& ec);
  // Hands a message to the routes, or keeps it (unread after it) until a
  // waiting seat frees.
  void call(std::string text);
  void send(std::string text);  // on the strand
  void write_next();
  // A client that leaves too many answers untaken: the answers not begun
  // (and the one of `freed` bytes that came past the cap) go, and a close
  // frame follows the one being written.
  void overflow(std::size_t freed);
  void end();

  boost::beast::websocket::stream<Server::Socket> ws_;
  std::shared_ptr<Routes> routes_;
  const SocketLimits limits_;
  boost::asio::steady_timer fragments_;
  boost::asio::steady_timer write_deadline_;
  boost::beast::flat_buffer in_;
  bool open_ = false;
  bool reading_ = false;
  bool in_message_ = false;
  bool ended_ = false;   // no more reads or writes begin
  bool closed_ = false;  // the socket is closed and the routes told
  std::size_t in_flight_ = 0;
  std::optional<std::string> queued_;  // a call waiting for its seat
  std::deque<std::string> out_;
  std::size_t unsent_ = 0;
  bool writing_ = false;
  std::uint64_t writes_ = 0;  // the write a deadline belongs to
};

}  // namespace shell::web
