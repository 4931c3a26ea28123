// One HTTP connection of the web host. It reads each request's header block
// under the server's bounds (bytes, lines, a deadline), hands the header to
// the routes, and reads a body only when a route asks for it, piece by
// piece under a rate deadline. Everything that can refuse a request (the
// session, the route, a waiting seat, a declared length) so looks at the
// header alone; a refused body stays unread and its connection closes once
// the answer is out. Methods other than start(), evict(), close() and
// post() run on the connection's strand (post() gets there).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/web/header_block.h"
#include "shell/web/server.h"

namespace shell::web {

class Routes;

// One answer, written whole.
struct Answer {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Answer() = default;
  Answer(unsigned status_, Headers headers_ = {}, std::string body_ = {}, bool close_ = false)
      : status(status_), headers(std::move(headers_)), body(std::move(body_)), close(close_) {}

  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The connection ends once it is out (a body left unread, a refusal).
  bool close = false;
  // Bench only: the call whose write is noted once the bytes are out.
  std::string timed_command;
};

class HttpSession final : public std::enable_shared_from_this<HttpSession>, public Server::Waiting {
 public:
  using Request = boost::beast::http::request<boost::beast::http::empty_body>;
  // A piece of a body; false refuses the rest.
  using Sink = std::function<bool(const char* data, std::size_t size)>;
  enum class BodyEnd { Whole, Refused, Malformed, TimedOut, Cut };

  HttpSession(Server::Socket socket, std::shared_ptr<Server> server, std::shared_ptr<Routes> routes,
              const GateLimits& limits);
  ~HttpSession() override;

  // Reads the first request. Any thread.
  void start();
  // Ends the connection. Any thread.
  void evict() override;
  void close();
  template <class F>
  void post(F f) {
    boost::asio::post(socket_.get_executor(), std::move(f));
  }

  Server::Socket::executor_type executor() { return socket_.get_executor(); }
  const Request& request() const { return request_; }
  std::optional<std::uint64_t> declared_length() const;
  bool chunked() const;
  bool head() const;

  // Writes `answer`; then the next request, or the close.
  void answer(Answer answer);
  // Reads the body into `sink`; `done` is told how it ended. After anything
  // but Whole the route answers with a close (Cut: nobody to answer).
  void read_body(Sink sink, std::function<void(BodyEnd)> done);
  // Turns the connection into an event stream: `hello` first, then what
  // push_event() brings, until the client goes (then `ended` runs) or its
  // unsent events pass their bound.
  void stream_events(std::string hello, std::function<void()> ended);
  // Any thread.
  void push_event(std::shared_ptr<const std::string> event);
  // Sends `size` bytes of `fd` after `head`; `ended(true)` once the client
  // has them all (it asked for more, closed in order, or stayed with every
  // byte acknowledged), `ended(false)` when it reset or the write failed.
  // Takes `fd`.
  void send_file(std::string head, int fd, std::uint64_t size, std::function<void(bool)> ended);
  // The socket, for a protocol that takes the connection over.
  Server::Socket take_socket();

  static std::string head_of(const Answer& answer, bool close);

 private:
  enum class Phase { Header, Route, Body, Writing, Events, Download, Lingering, Closed };

  void read_header();
  void look_at_header();
  void parse_header(std::size_t size);
  // What a body read tells its route. The pending read holds it, not the session: `done` holds
  // the session, and a loop that ends with the read pending must be able to free both.
  struct BodyRead {
    Sink sink;
    std::function<void(BodyEnd)> done;
  };
  void read_piece(std::shared_ptr<BodyRead> reading);
  void body_ended(BodyEnd end, BodyRead& reading);
  void write_events();
  void watch_for_close();
  void keep_events_alive();
  void end_events();
  void send_piece();
  void delivered(bool whole);
  void refuse_raw(const char* status);
  void linger();
  void drain();
  void shut();
  void arm(std::chrono::steady_clock::duration after);
  void on_deadline();

  Server::Socket socket_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<Routes> routes_;
  const GateLimits limits_;
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer keep_alive_;
  boost::beast::flat_buffer buffer_;
  Phase phase_ = Phase::Header;
  bool expired_ = false;
  Server::Place place_;
  HeaderScan scan_;
  Request request_;
  bool keep_alive_after_ = true;

  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> body_;
  std::vector<char> piece_;
  std::chrono::steady_clock::time_point body_began_;
  std::uint64_t body_bytes_ = 0;

  std::deque<std::shared_ptr<const std::string>> events_;
  std::size_t unsent_ = 0;
  bool writing_ = false;
  std::function<void()> events_ended_;

  int file_ = -1;
  std::uint64_t file_size_ = 0;
  std::uint64_t file_sent_ = 0;
  std::function<void(bool)> file_ended_;
  std::function<void(bool)> delivery_;  // resolved by what the client does next

  std::size_t drained_ = 0;
};

}  // namespace shell::web
