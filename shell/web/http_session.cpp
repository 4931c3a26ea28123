#include "shell/web/http_session.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <limits>

#include "shell/detail.h"
#include "shell/web/routes.h"

namespace shell::web {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes held for a connection beyond its header bound: a chunk's size line
// must fit here, so it is bounded too.
constexpr std::size_t kBufferSlack = 16u << 10;
constexpr std::size_t kPiece = 64u << 10;
// What a connection holds until a request of it is accepted, and while it
// lingers: most header blocks fit, and a longer one doubles its room.
constexpr std::size_t kSmallPiece = 4u << 10;
// How long one read or write of a body or an answer may wait.
constexpr std::chrono::seconds kIoTimeout{5};
// A body must come at least this fast on average, beyond its first wait.
constexpr std::uint64_t kMinBodyRate = 64u << 10;  // bytes per second
// Events a page has not taken yet; beyond them its stream ends (and the
// page opens another).
constexpr std::size_t kMaxUnsentEvents = 4u << 20;
constexpr std::chrono::seconds kEventWriteTimeout{30};
constexpr std::chrono::seconds kKeepAliveEvery{15};

bool clean(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// Bytes written but not yet acknowledged by the peer.
int unacknowledged(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

}  // namespace

HttpSession::HttpSession(Server::Socket socket, std::shared_ptr<Server> server,
                         std::shared_ptr<Routes> routes, const GateLimits& limits)
    : socket_(std::move(socket)),
      server_(std::move(server)),
      routes_(std::move(routes)),
      limits_(limits),
      deadline_(socket_.get_executor()),
      keep_alive_(socket_.get_executor()),
      buffer_(limits.header_bytes + kBufferSlack) {}

HttpSession::~HttpSession() {
  if (file_ >= 0) ::close(file_);
  delivered(false);
  if (events_ended_) events_ended_();
}

void HttpSession::start() {
  post([self = shared_from_this()] { self->read_header(); });
}

void HttpSession::evict() {
  post([self = shared_from_this()] {
    if (self->phase_ == Phase::Lingering) return self->shut();
    if (self->phase_ == Phase::Header) {
      if (self->delivery_) self->delivered(unacknowledged(self->socket_.native_handle()) == 0);
      self->shut();
    }
  });
}

void HttpSession::close() {
  post([self = shared_from_this()] {
    if (self->phase_ == Phase::Events) return self->end_events();
    self->shut();
  });
}

std::optional<std::uint64_t> HttpSession::declared_length() const {
  auto it = request_.find(http::field::content_length);
  if (it == request_.end()) return std::nullopt;
  return std::strtoull(std::string(it->value()).c_str(), nullptr, 10);
}

bool HttpSession::chunked() const { return request_.chunked(); }
bool HttpSession::head() const { return request_.method() == http::verb::head; }

void HttpSession::arm(Clock::duration after) {
  deadline_.expires_after(after);
  deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->on_deadline();
  });
}

void HttpSession::on_deadline() {
  expired_ = true;
  boost::system::error_code ignored;
  switch (phase_) {
    case Phase::Header:
    case Phase::Body:
      // The pending read ends and sees the deadline.
      socket_.cancel(ignored);
      break;
    case Phase::Route:
      break;  // the route has its own bound
    default:
      shut();
  }
}

void HttpSession::shut() {
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Closed;
  place_.leave();
  deadline_.cancel();
  keep_alive_.cancel();
  boost::system::error_code ignored;
  socket_.shutdown(Server::Socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void HttpSession::read_header() {
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Header;
  expired_ = false;
  scan_ = {};
  request_ = {};
  body_.reset();
  // The last request's room goes back; the next starts small.
  if (buffer_.size() == 0 && buffer_.capacity() > kSmallPiece) buffer_.shrink_to_fit();
  if (piece_.capacity() > kSmallPiece) std::vector<char>().swap(piece_);
  place_ = server_->wait(weak_from_this());
  arm(limits_.header_deadline);
  look_at_header();
}

void HttpSession::look_at_header() {
  const auto data = buffer_.data();
  const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  const HeaderBlock block = inspect_header_block(bytes, limits_, scan_);
  if (block.kind == HeaderBlock::Kind::OverLimits)
    return refuse_raw("431 Request Header Fields Too Large");
  if (block.kind == HeaderBlock::Kind::Whole) return parse_header(block.size);
  // While it waits for headers a connection holds at most one bound's worth.
  const std::size_t room = limits_.header_bytes + 1 - std::min(limits_.header_bytes, bytes.size());
  socket_.async_read_some(
      buffer_.prepare(std::min({room, kPiece, std::max(kSmallPiece, bytes.size())})),
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        if (self->phase_ != Phase::Header) return;
        self->buffer_.commit(n);
        if (self->delivery_) {
          // The next request, or an orderly close, after the whole file.
          if (!ec || ec == asio::error::eof) self->delivered(true);
          if (ec == asio::error::connection_reset) self->delivered(false);
        }
        if (ec) {
          if (self->expired_ && self->delivery_)
            self->delivered(unacknowledged(self->socket_.native_handle()) == 0);
          if (self->expired_ && self->buffer_.size() > 0)
            return self->refuse_raw("408 Request Timeout");
          return self->shut();
        }
        self->look_at_header();
      });
}

void HttpSession::parse_header(std::size_t size) {
  place_.leave();
  deadline_.cancel();
  phase_ = Phase::Route;
  // A body of its own type: the empty one refuses a declared length. The
  // same parser reads the body, if a route asks for it.
  http::request_parser<http::buffer_body>& parser = body_.emplace();
  parser.header_limit(static_cast<std::uint32_t>(limits_.header_bytes + 4));
  // Each route bounds the body it takes.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.eager(false);
  boost::system::error_code ec;
  const std::size_t used = parser.put(asio::buffer(buffer_.data().data(), size), ec);
  if (ec == http::error::need_buffer) ec = {};
  if (ec || !parser.is_header_done()) {
    Answer bad{400, {}, "bad request", true};
    return answer(std::move(bad));
  }
  buffer_.consume(used);
  // HTTP/1.1 refuses a message framed two ways, or by two lengths; the
  // parser takes one of them.
  std::size_t lengths = 0;
  for (const auto& field : parser.get()) {
    if (field.name() == http::field::content_length) ++lengths;
  }
  const bool chunked = parser.get().find(http::field::transfer_encoding) != parser.get().end();
  request_ = Request(parser.get().base());
  keep_alive_after_ = request_.keep_alive();
  if (lengths > 1 || (lengths == 1 && chunked) || (chunked && !request_.chunked())) {
    Answer bad{400, {}, "bad request", true};
    return answer(std::move(bad));
  }
  routes_->serve(shared_from_this());
}

std::string HttpSession::head_of(const Answer& a, bool close) {
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " ";
  head += std::string_view(http::obsolete_reason(static_cast<http::status>(a.status)));
  head += "\r\n";
  for (const auto& [name, value] : a.headers) {
    if (!clean(name) || !clean(value) || name.empty()) continue;
    head += name + ": " + value + "\r\n";
  }
  if (close) head += "Connection: close\r\n";
  return head;
}

void HttpSession::answer(Answer a) {
  if (phase_ == Phase::Closed) return;
  const bool close = a.close || !keep_alive_after_;
  auto bytes = std::make_shared<std::string>(
      head_of(a, close) + "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n");
  if (!head()) *bytes += a.body;
  phase_ = Phase::Writing;
  arm(kIoTimeout);
  const auto began = Clock::now();
  asio::async_write(
      socket_, asio::buffer(*bytes),
      [self = shared_from_this(), bytes, close, began, timed = std::move(a.timed_command)](
          const boost::system::error_code& ec, std::size_t) {
        if (self->phase_ != Phase::Writing) return;
        self->deadline_.cancel();
        if (ec) return self->shut();
        if (!timed.empty())
          detail::keep_stages(
              timed,
              {{"write", std::chrono::duration<double, std::milli>(Clock::now() - began).count()}});
        if (close) return self->linger();
        self->read_header();
      });
}

void HttpSession::refuse_raw(const char* status) {
  phase_ = Phase::Writing;
  Answer refusal;
  refusal.status = static_cast<unsigned>(std::atoi(status));
  refusal.close = true;
  answer(std::move(refusal));
}

// A closed connection's late bytes are dropped for a moment, so that its
// peer reads our answer instead of a reset: a client that sends its whole
// body before it reads (most do) sees the answer to a refused body only
// when its body could go somewhere.
void HttpSession::linger() {
  phase_ = Phase::Lingering;
  boost::system::error_code ignored;
  socket_.shutdown(Server::Socket::shutdown_send, ignored);
  buffer_.clear();
  buffer_.shrink_to_fit();
  std::vector<char>(kSmallPiece).swap(piece_);
  drained_ = 0;
  // Lingering connections count among the waiting: their number is capped.
  place_ = server_->wait(weak_from_this());
  arm(limits_.linger);
  drain();
}

void HttpSession::drain() {
  socket_.async_read_some(
      asio::buffer(piece_),
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        if (self->phase_ != Phase::Lingering) return;
        self->drained_ += n;
        if (ec || self->drained_ > self->limits_.linger_bytes) return self->shut();
        self->drain();
      });
}

void HttpSession::read_body(Sink sink, std::function<void(BodyEnd)> done) {
  auto reading = std::make_shared<BodyRead>(BodyRead{std::move(sink), std::move(done)});
  phase_ = Phase::Body;
  expired_ = false;
  http::request_parser<http::buffer_body>& parser = *body_;
  parser.eager(true);
  if (parser.is_done()) return body_ended(BodyEnd::Whole, *reading);
  body_began_ = Clock::now();
  body_bytes_ = 0;
  piece_.resize(kPiece);
  read_piece(std::move(reading));
}

void HttpSession::read_piece(std::shared_ptr<BodyRead> reading) {
  // Each read waits its own while, and the body as a whole goes at a
  // minimum rate: a byte a second cannot hold a seat for long.
  const auto by_rate =
      body_began_ + kIoTimeout + std::chrono::milliseconds(body_bytes_ * 1000 / kMinBodyRate);
  deadline_.expires_at(std::min(Clock::now() + kIoTimeout, by_rate));
  deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->on_deadline();
  });
  auto& body = body_->get().body();
  body.data = piece_.data();
  body.size = piece_.size();
  body.more = true;
  http::async_read_some(socket_, buffer_, *body_,
                        [self = shared_from_this(), reading = std::move(reading)](
                            boost::system::error_code ec, std::size_t) mutable {
                          if (self->phase_ != Phase::Body) return;
                          self->deadline_.cancel();
                          auto& body = self->body_->get().body();
                          const std::size_t got = self->piece_.size() - body.size;
                          if (ec == http::error::need_buffer) ec = {};
                          if (got > 0) {
                            self->body_bytes_ += got;
                            if (!reading->sink(self->piece_.data(), got))
                              return self->body_ended(BodyEnd::Refused, *reading);
                          }
                          if (self->expired_) return self->body_ended(BodyEnd::TimedOut, *reading);
                          if (ec == asio::error::eof || ec == asio::error::connection_reset ||
                              ec == http::error::partial_message || ec == asio::error::broken_pipe)
                            return self->body_ended(BodyEnd::Cut, *reading);
                          if (ec) return self->body_ended(BodyEnd::Malformed, *reading);
                          if (self->body_->is_done())
                            return self->body_ended(BodyEnd::Whole, *reading);
                          self->read_piece(std::move(reading));
                        });
}

void HttpSession::body_ended(BodyEnd end, BodyRead& reading) {
  phase_ = Phase::Route;
  reading.sink = nullptr;
  auto done = std::move(reading.done);
  reading.done = nullptr;
  body_.reset();
  if (end == BodyEnd::Cut) shut();
  done(end);
}

void HttpSession::stream_events(std::string hello, std::function<void()> ended) {
  phase_ = Phase::Events;
  events_ended_ = std::move(ended);
  Answer a;
  a.headers = {{"Content-Type", "text/event-stream"},
               {"Cache-Control", "no-store"},
               {"X-Content-Type-Options", "nosniff"},
               {"Transfer-Encoding", "chunked"}};
  std::string head = head_of(a, true) + "\r\n";
  events_.push_back(std::make_shared<const std::string>(std::move(head)));
  push_event(std::make_shared<const std::string>(std::move(hello)));
  piece_.resize(1024);
  watch_for_close();
  keep_events_alive();
}

void HttpSession::keep_events_alive() {
  keep_alive_.expires_after(kKeepAliveEvery);
  keep_alive_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->phase_ != Phase::Events) return;
    if (self->events_.empty()) {
      self->events_.push_back(std::make_shared<const std::string>("e\r\n: keep-alive\n\n\r\n"));
      self->write_events();
    }
    self->keep_events_alive();
  });
}

void HttpSession::push_event(std::shared_ptr<const std::string> event) {
  post([self = shared_from_this(), event = std::move(event)] {
    if (self->phase_ != Phase::Events) return;
    char size[20];
    std::snprintf(size, sizeof(size), "%zx\r\n", event->size());
    auto framed = std::make_shared<std::string>(size);
    *framed += *event;
    *framed += "\r\n";
    self->unsent_ += framed->size();
    if (self->unsent_ > kMaxUnsentEvents) return self->end_events();
    self->events_.push_back(std::move(framed));
    self->write_events();
  });
}

void HttpSession::write_events() {
  if (writing_ || events_.empty() || phase_ != Phase::Events) return;
  writing_ = true;
  auto next = events_.front();
  deadline_.expires_after(kEventWriteTimeout);
  deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec && self->phase_ == Phase::Events) self->end_events();
  });
  asio::async_write(
      socket_, asio::buffer(*next),
      [self = shared_from_this(), next](const boost::system::error_code& ec, std::size_t) {
        self->writing_ = false;
        if (self->phase_ != Phase::Events) return;
        self->deadline_.cancel();
        if (ec) return self->end_events();
        self->unsent_ -= std::min(self->unsent_, next->size());
        self->events_.pop_front();
        self->write_events();
      });
}

// A page sends nothing on its event stream: whatever comes, a close or a
// byte, the page has gone.
void HttpSession::watch_for_close() {
  socket_.async_read_some(asio::buffer(piece_),
                          [self = shared_from_this()](const boost::system::error_code&,
                                                      std::size_t) { self->end_events(); });
}

void HttpSession::end_events() {
  if (phase_ != Phase::Events) return;
  events_.clear();
  // The seat comes back before the close tells the page it has gone.
  if (auto ended = std::move(events_ended_)) {
    events_ended_ = nullptr;
    ended();
  }
  shut();
}

void HttpSession::send_file(std::string head, int fd, std::uint64_t size,
                            std::function<void(bool)> ended) {
  phase_ = Phase::Download;
  file_ = fd;
  file_size_ = size;
  file_sent_ = 0;
  file_ended_ = std::move(ended);
  auto bytes = std::make_shared<std::string>(std::move(head));
  arm(kIoTimeout);
  asio::async_write(
      socket_, asio::buffer(*bytes),
      [self = shared_from_this(), bytes](const boost::system::error_code& ec, std::size_t) {
        if (self->phase_ != Phase::Download) return;
        if (ec) return self->delivered(false), self->shut();
        self->send_piece();
      });
}

void HttpSession::send_piece() {
  if (file_sent_ >= file_size_) {
    ::close(file_);
    file_ = -1;
    deadline_.cancel();
    // Written is not delivered: what the client does next tells.
    delivery_ = std::move(file_ended_);
    file_ended_ = nullptr;
    if (!keep_alive_after_) {
      boost::system::error_code ignored;
      socket_.shutdown(Server::Socket::shutdown_send, ignored);
    }
    return read_header();
  }
  piece_.resize(kPiece);
  const ssize_t n =
      ::pread(file_, piece_.data(),
              static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, file_size_ - file_sent_)),
              static_cast<off_t>(file_sent_));
  if (n <= 0) {
    delivered(false);
    return shut();
  }
  arm(kIoTimeout);
  asio::async_write(
      socket_, asio::buffer(piece_.data(), static_cast<std::size_t>(n)),
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t written) {
        if (self->phase_ != Phase::Download) return;
        if (ec) {
          self->delivered(false);
          return self->shut();
        }
        self->file_sent_ += written;
        self->send_piece();
      });
}

void HttpSession::delivered(bool whole) {
  auto ended = std::move(file_ended_ ? file_ended_ : delivery_);
  file_ended_ = nullptr;
  delivery_ = nullptr;
  if (ended) ended(whole);
}

Server::Socket HttpSession::take_socket() {
  phase_ = Phase::Closed;
  place_.leave();
  deadline_.cancel();
  keep_alive_.cancel();
  return std::move(socket_);
}

}  // namespace shell::web
