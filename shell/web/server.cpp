/*
 * Accepts loopback connections and hands each socket to the callback given at construction, one
 * accept at a time. The accept loop's state is touched only on one strand, so it needs no lock;
 * the map of waiting connections is shared with callers on other threads and sits under a mutex.
 * Ids only grow, so the map's first entry is the oldest, which is the one ended at the cap or when
 * descriptors run out. Bind comes first, then start; stop ends the loop.
 */
#include "shell/web/server.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <cerrno>
#include <future>

namespace shell::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Out of descriptors with nobody waiting to end: the rest wait in the
// backlog this long, instead of waking the loop again at once.
constexpr std::chrono::milliseconds kAcceptPause{100};
// Idle connections ended at once when out of descriptors: each frees one for
// a connection the backlog holds.
constexpr int kEvictAtOnce = 32;

}  // namespace

Server::Place::Place(Place&& other) noexcept
    : server_(std::move(other.server_)), id_(other.id_), held_(std::exchange(other.held_, false)) {}

Server::Place& Server::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    // Gives back the entry held so far; once the id is overwritten nothing could erase it.
    leave();
    server_ = std::move(other.server_);
    id_ = other.id_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

Server::Place::~Place() { leave(); }

void Server::Place::leave() {
  if (!held_) return;
  held_ = false;
  // A place may outlive its server, and its entry may already be gone through eviction; erasing a
  // missing id does nothing.
  if (auto server = server_.lock()) {
    std::lock_guard lock(server->mu_);
    server->waiting_.erase(id_);
  }
}

Server::Server(asio::io_context& io, std::size_t waiting_cap, Accepted accepted)
    : io_(io),
      waiting_cap_(waiting_cap),
      accepted_(std::move(accepted)),
      strand_(asio::make_strand(io)),
      acceptor_(strand_),
      pause_(strand_) {}

int Server::bind(int port) {
  boost::system::error_code ec;
  // Set up in a local, so a failure at any step leaves the member acceptor untouched.
  tcp::acceptor acceptor(strand_);
  const tcp::endpoint at(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
  acceptor.open(at.protocol(), ec);
  // A restart execs the next run: no socket of this one may pass into it.
  if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) return 0;
  // Read back because port 0 lets the system choose.
  const int bound = acceptor.local_endpoint(ec).port();
  if (ec) return 0;
  acceptor_ = std::move(acceptor);
  return bound;
}

void Server::start() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->accept(); });
}

void Server::stop() {
  std::promise<void> done;
  auto finished = done.get_future();
  // Capturing the promise by reference works because this call waits for the task. From a thread
  // outside the loop, that needs the loop still running, or the wait never ends.
  asio::dispatch(strand_, [self = shared_from_this(), &done] {
    self->stopped_ = true;
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    self->pause_.cancel();
    done.set_value();
  });
  finished.wait();
}

void Server::accept() {
  if (stopped_) return;
  acceptor_.async_accept(
      asio::make_strand(io_),
      asio::bind_executor(
          strand_, [self = shared_from_this()](const boost::system::error_code& ec, Socket socket) {
            self->on_accept(ec, std::move(socket));
          }));
}

void Server::on_accept(const boost::system::error_code& ec, Socket socket) {
  // An accept that completed before the stop may still be queued; returning closes its socket.
  if (stopped_) return;
  if (!ec) {
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    accepted_(std::move(socket));
    return accept();
  }
  if (ec == asio::error::operation_aborted) return;
  if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec.value() == ENOBUFS ||
      ec.value() == ENOMEM) {
    // An idle connection gives its descriptor to the next one; with none to
    // end, the backlog waits a moment.
    bool ended = false;
    // With five waiting, five are ended, the sixth try returns false, and the next accept comes
    // after 1 ms rather than 100.
    for (int i = 0; i < kEvictAtOnce && evict_oldest(); ++i) ended = true;
    pause_.expires_after(ended ? std::chrono::milliseconds(1) : kAcceptPause);
    pause_.async_wait([self = shared_from_this()](const boost::system::error_code& wait) {
      if (!wait) self->accept();
    });
    return;
  }
  accept();
}

Server::Place Server::wait(std::weak_ptr<Waiting> waiting) {
  std::shared_ptr<Waiting> over;
  Place place;
  {
    std::lock_guard lock(mu_);
    if (waiting_.size() >= waiting_cap_) {
      // Null when that connection is already gone; its entry counted towards the cap all the same.
      over = waiting_.begin()->second.lock();
      waiting_.erase(waiting_.begin());
    }
    place.server_ = weak_from_this();
    place.id_ = ++next_id_;
    waiting_.emplace(place.id_, std::move(waiting));
    place.held_ = true;
  }
  // Outside the lock, since an evicted connection that leaves its place takes the same mutex.
  if (over) over->evict();
  return place;
}

bool Server::evict_oldest() {
  std::shared_ptr<Waiting> oldest;
  {
    std::lock_guard lock(mu_);
    // Entries whose connection has died free no descriptor, so they are dropped until a live one
    // turns up.
    while (!oldest && !waiting_.empty()) {
      oldest = waiting_.begin()->second.lock();
      waiting_.erase(waiting_.begin());
    }
  }
  if (!oldest) return false;
  oldest->evict();
  return true;
}

std::size_t Server::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // A hard limit of 4,096 gives 4,096; one of 1,048,576 gives 65,536.
  const rlim_t want = std::min<rlim_t>(limit.rlim_max, 65536);
  if (limit.rlim_cur >= want) return;
  limit.rlim_cur = want;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace shell::web
