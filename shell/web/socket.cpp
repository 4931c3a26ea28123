#include "shell/web/socket.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

namespace shell::web {

using Server = websocketpp::server<websocketpp::config::asio>;

struct CommandSocket::Impl : std::enable_shared_from_this<CommandSocket::Impl> {
  // Constant after construction
  Admit admit;
  OnMessage on_message;

  Server server;
  std::thread thread;
  // Touched on the socket's thread only.
  std::set<websocketpp::connection_hdl, std::owner_less<websocketpp::connection_hdl>> open;

  // Every send runs on the socket's thread: the connection's reads and
  // writes then never meet on two threads.
  Send sender(websocketpp::connection_hdl hdl) {
    std::weak_ptr<Impl> weak = weak_from_this();
    return [weak, hdl](std::string text) {
      std::shared_ptr<Impl> self = weak.lock();
      if (!self || hdl.expired()) return false;
      // A weak hold: a send still queued when the server stops must not keep
      // the server that owns the queue.
      self->server.get_io_service().post([weak, hdl, text = std::move(text)] {
        std::shared_ptr<Impl> alive = weak.lock();
        if (!alive) return;
        websocketpp::lib::error_code ec;
        alive->server.send(hdl, text, websocketpp::frame::opcode::text, ec);
      });
      return true;
    };
  }
};

CommandSocket::CommandSocket(Admit admit, OnMessage on_message, std::size_t max_message_bytes)
    : impl_(std::make_shared<Impl>()) {
  impl_->admit = std::move(admit);
  impl_->on_message = std::move(on_message);
  Server& server = impl_->server;
  server.clear_access_channels(websocketpp::log::alevel::all);
  server.clear_error_channels(websocketpp::log::elevel::all);
  server.set_max_message_size(max_message_bytes);
  Impl* impl = impl_.get();
  server.set_validate_handler([impl](websocketpp::connection_hdl hdl) {
    Server::connection_ptr con = impl->server.get_con_from_hdl(hdl);
    if (impl->admit(con->get_request_header("Host"), con->get_request_header("Origin"),
                    con->get_request_header("Cookie")))
      return true;
    con->set_status(websocketpp::http::status_code::forbidden);
    return false;
  });
  // No Nagle: a small reply would otherwise wait for the page's delayed
  // acknowledgement of the one before.
  server.set_socket_init_handler([](websocketpp::connection_hdl, asio::ip::tcp::socket& socket) {
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  });
  server.set_open_handler([impl](websocketpp::connection_hdl hdl) { impl->open.insert(hdl); });
  server.set_close_handler([impl](websocketpp::connection_hdl hdl) { impl->open.erase(hdl); });
  server.set_fail_handler([impl](websocketpp::connection_hdl hdl) { impl->open.erase(hdl); });
  server.set_message_handler([impl](websocketpp::connection_hdl hdl, Server::message_ptr msg) {
    if (msg->get_opcode() != websocketpp::frame::opcode::text) return;
    impl->on_message(std::move(msg->get_raw_payload()), impl->sender(hdl));
  });
}

CommandSocket::~CommandSocket() {
  if (!impl_->thread.joinable()) return;
  std::shared_ptr<Impl> impl = impl_;
  impl->server.get_io_service().post([impl] {
    websocketpp::lib::error_code ec;
    impl->server.stop_listening(ec);
    for (const auto& hdl : impl->open)
      impl->server.close(hdl, websocketpp::close::status::going_away, "", ec);
    // Closing handshakes that never finish must not hold the join below.
    impl->server.stop();
  });
  impl->thread.join();
}

int CommandSocket::start() {
  Server& server = impl_->server;
  websocketpp::lib::error_code ec;
  server.init_asio(ec);
  if (ec) return 0;
  server.listen(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (ec) return 0;
  const int port = server.get_local_endpoint(ec).port();
  if (ec) return 0;
  server.start_accept(ec);
  if (ec) return 0;
  impl_->thread = std::thread([impl = impl_.get()] {
    try {
      impl->server.run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "web host: the command socket stopped: %s\n", e.what());
    }
  });
  return port;
}

}  // namespace shell::web
