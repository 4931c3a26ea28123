/*
 * Runs one WebSocket connection as short asynchronous steps on a single strand. read() gathers a
 * text message, call() hands it to the routes, and the answer returns through send() into a queue
 * that write_next() drains one message at a time. Reading stops while a call waits for its seat or
 * the answer limits are reached, and is tried again when either may have changed. Failures,
 * deadlines and closing handshakes lead to end(), which closes the socket and tells the routes.
 * Answers from other threads are posted to the strand, so the flags and counters need no lock.
 */
#include "shell/web/socket_session.h"

#include <malloc.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include "shell/web/routes.h"

namespace shell::web {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

// The most one read takes, so a 150 KiB message needs at least three reads and comes under the
// fragment deadline even when sent as one frame.
constexpr std::size_t kReadPiece = 64u << 10;
// Freed answers of this size or more are given back to the system, which a
// heap keeps otherwise.
constexpr std::size_t kTrimAfter = 4u << 20;

}  // namespace

SocketSession::SocketSession(Server::Socket socket, std::shared_ptr<Routes> routes,
                             SocketLimits limits)
    : ws_(std::move(socket)),
      routes_(std::move(routes)),
      limits_(limits),
      fragments_(ws_.get_executor()),
      write_deadline_(ws_.get_executor()) {}

void SocketSession::start(boost::beast::http::request<boost::beast::http::empty_body> request) {
  auto req = std::make_shared<boost::beast::http::request<boost::beast::http::empty_body>>(
      std::move(request));
  asio::post(ws_.get_executor(), [self = shared_from_this(), req] {
    // A frame that declares more than the cap is refused (close 1009)
    // before its payload is read.
    self->ws_.read_message_max(self->limits_.message_bytes);
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(5);
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    self->ws_.set_option(timeout);
    self->ws_.async_accept(*req, [self, req](const boost::system::error_code& ec) {
      if (ec) return self->end();
      self->open_ = true;
      self->read();
    });
  });
}

void SocketSession::close() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    if (!self->open_ || self->ended_) return;
    self->ended_ = true;
    self->fragments_.cancel();
    // The closing handshake has the handshake's deadline.
    self->ws_.async_close(websocket::close_code::going_away,
                          [self](const boost::system::error_code&) { self->end(); });
  });
}

void SocketSession::read() {
  // Callers need not check first: a second read cannot overlap the running one, and no message is
  // read past one still waiting for its seat.
  if (reading_ || ended_ || queued_) return;
  // Back-pressure: a client that does not take its answers gets no more calls.
  if (in_flight_ >= limits_.calls_in_flight || unsent_ >= limits_.unsent_bytes) return;
  reading_ = true;
  ws_.async_read_some(in_, kReadPiece,
                      [self = shared_from_this()](const boost::system::error_code& ec,
                                                  std::size_t) { self->on_read(ec); });
}

void SocketSession::on_read(const boost::system::error_code& ec) {
  reading_ = false;
  if (ec) return end();
  if (!ws_.is_message_done()) {
    if (!in_message_) {
      // A message's fragments must all come within a while of its first.
      in_message_ = true;
      // Set once per message, so later pieces do not extend it. Closing the socket makes the read
      // or write still pending fail, and that handler calls end().
      fragments_.expires_after(limits_.fragments);
      fragments_.async_wait([self = shared_from_this()](const boost::system::error_code& wait) {
        if (wait || !self->in_message_ || self->ended_) return;
        self->ended_ = true;
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(self->ws_).close(ignored);
      });
    }
    return read();
  }
  in_message_ = false;
  fragments_.cancel();
  std::string text = boost::beast::buffers_to_string(in_.data());
  in_.clear();
  if (!ws_.got_text()) return read();
  call(std::move(text));
}

void SocketSession::call(std::string text) {
  // The callbacks hold the session weakly, so a late answer or wake-up does not keep it alive.
  std::weak_ptr<SocketSession> weak = weak_from_this();
  auto executor = ws_.get_executor();
  const Routes::SocketCall taken = routes_->socket_call(
      text,
      [weak, executor](std::string answer) {
        asio::post(executor, [weak, answer = std::move(answer)]() mutable {
          if (auto self = weak.lock()) self->send(std::move(answer));
        });
      },
      // Checked before the post: a seat may come back after the loop is gone.
      [weak] {
        auto alive = weak.lock();
        if (!alive) return;
        // Posted rather than run here, so call() has finished on the strand and stored queued_
        // before this looks at it.
        asio::post(alive->ws_.get_executor(), [weak] {
          auto self = weak.lock();
          if (!self || !self->queued_ || self->ended_) return;
          // Emptied before the retry, since call() may fill it again and read() does nothing while
          // it is set.
          std::string again = std::move(*self->queued_);
          self->queued_.reset();
          self->call(std::move(again));
        });
      });
  if (taken == Routes::SocketCall::Waiting) {
    queued_ = std::move(text);
    return;
  }
  // Counted after the routes return, yet an answer given at once is not missed: its send() is
  // posted and runs after this line.
  if (taken == Routes::SocketCall::Taken) ++in_flight_;
  read();
}

void SocketSession::send(std::string text) {
  if (in_flight_ > 0) --in_flight_;
  if (ended_) return;
  // An answer that finds nothing unsent passes whatever its size. With 60 MiB unsent and the
  // default 64 MiB cap, one more of 10 MiB overflows.
  if (unsent_ > 0 && unsent_ + text.size() > limits_.kept_bytes) {
    const std::size_t size = text.size();
    std::string().swap(text);
    return overflow(size);
  }
  unsent_ += text.size();
  out_.push_back(std::move(text));
  write_next();
  read();
}

void SocketSession::write_next() {
  if (writing_ || out_.empty() || ended_) return;
  writing_ = true;
  ws_.text(true);
  // A client that takes no answer for so long is gone: no close frame can
  // reach it either.
  write_deadline_.expires_after(limits_.write);
  // Cancelling cannot recall a handler already queued with success; the number keeps such a one
  // from closing the socket during the next write.
  write_deadline_.async_wait(
      [self = shared_from_this(), write = ++writes_](const boost::system::error_code& ec) {
        if (ec || !self->writing_ || write != self->writes_) return;
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(self->ws_).close(ignored);
      });
  ws_.async_write(asio::buffer(out_.front()),
                  [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                    self->writing_ = false;
                    self->write_deadline_.cancel();
                    if (ec) return self->end();
                    self->unsent_ -= std::min(self->unsent_, self->out_.front().size());
                    self->out_.pop_front();
                    self->write_next();
                    self->read();
                  });
}

void SocketSession::overflow(std::size_t freed) {
  ended_ = true;
  fragments_.cancel();
  // The answer being written is still read from, so it stays and counts. With 60 MiB unsent, 20
  // MiB of that being written, and 10 MiB refused, 10 + 60 - 20 = 50 MiB is dropped and unsent_
  // becomes 20 MiB.
  const std::size_t kept = writing_ ? out_.front().size() : 0;
  const std::size_t dropped = freed + unsent_ - std::min(unsent_, kept);
  if (writing_) {
    out_.erase(std::next(out_.begin()), out_.end());
  } else {
    out_.clear();
  }
  unsent_ = kept;
  if (dropped >= kTrimAfter) ::malloc_trim(0);
  // Sent after the answer being written, if the client ever takes it.
  ws_.async_close(websocket::close_code::policy_error,
                  [self = shared_from_this()](const boost::system::error_code&) { self->end(); });
}

void SocketSession::end() {
  // Accept, read, write and close handlers may each arrive here; the first does the work, so the
  // routes are told once.
  if (closed_) return;
  closed_ = true;
  ended_ = true;
  fragments_.cancel();
  write_deadline_.cancel();
  if (!writing_) out_.clear();  // the one being written stays until its write ends
  if (!writing_ && unsent_ >= kTrimAfter) ::malloc_trim(0);
  boost::system::error_code ignored;
  boost::beast::get_lowest_layer(ws_).close(ignored);
  routes_->socket_closed(this);
}

}  // namespace shell::web
