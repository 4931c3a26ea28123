/*
 * Runs a single-threaded poll loop over the listening socket, an eventfd and the waiting
 * connections, and passes a connection to `ready` once its header block is complete. Other threads
 * do not touch the waiting list: they append to `incoming` under `mu` and write to the eventfd,
 * and the loop collects the entries at the top of its next round. A connection leaves the loop by
 * being handed on, by closing, by running out of time or by being pushed out as the oldest.
 * `GateStream` then gives a worker reads and writes with timeouts over the same non-blocking
 * descriptor. The order is bind, start, stop.
 */
#include "shell/web/request_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/web/listen_backlog.h"

namespace shell::web {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16u << 10;
// Reads of one connection per round, so one fast sender cannot hold the thread.
constexpr int kReadsPerRound = 16;
constexpr std::chrono::milliseconds kAcceptPause{100};

// A short answer the gate writes itself; the socket's buffer takes it whole.
void answer(int fd, std::string_view status) {
  const std::string text =
      "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Positive when ready, 0 on timeout, negative on failure. An error or hang-up on the socket counts
// as ready too, so the recv or send that follows reports it.
int wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

struct RequestGate::Impl {
  struct Pending {
    Connection connection;
    // When the wait for headers, or the linger, ends. A zero time point on a lingering entry means
    // the linger has yet to be started.
    Clock::time_point deadline;
    bool lingering = false;
    std::size_t dropped = 0;
    HeaderScan scan;  // of connection.buffered
  };

  // Constant after construction
  GateLimits limits;
  Ready ready;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  int listener = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  std::vector<Pending> incoming;  // Guarded by mu: handed back by workers
  bool stopped = false;           // Guarded by mu
  // A copy of pending.size(), refreshed once a round, so that waiting() need not read the loop's
  // own deque.
  std::size_t held = 0;           // Guarded by mu: pending on the gate's thread

  // Touched on the gate's thread only, oldest first.
  std::deque<Pending> pending;
  Clock::time_point accept_after{};  // Touched on the gate's thread only

  void notify() {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof(one));
  }

  // Moving a Connection copies its integer descriptor, so the source is set to -1 once queued and
  // end() below does nothing. After the stop nothing is queued, and end() closes the descriptor.
  void hand_back(Pending p) {
    {
      std::lock_guard lock(mu);
      if (!stopped) {
        incoming.push_back(std::move(p));
        p.connection.fd = -1;
      }
    }
    end(p);
    notify();
  }

  static void end(Pending& p) {
    if (p.connection.fd >= 0) ::close(p.connection.fd);
    p.connection.fd = -1;
  }

  // Shuts down the sending side but keeps reading. Closing a socket with unread input can make TCP
  // send a reset, which may destroy the answer before the peer has read it.
  void start_lingering(Pending& p) {
    ::shutdown(p.connection.fd, SHUT_WR);
    p.connection.buffered.clear();
    p.connection.buffered.shrink_to_fit();
    p.lingering = true;
    p.deadline = Clock::now() + limits.linger;
  }

  // True when the connection is still waiting here after this look at it.
  bool look(Pending& p) {
    if (p.lingering) return true;
    const HeaderBlock block = inspect_header_block(p.connection.buffered, limits, p.scan);
    if (block.kind == HeaderBlock::Kind::OverLimits) {
      answer(p.connection.fd, "431 Request Header Fields Too Large");
      start_lingering(p);
      return true;
    }
    if (block.kind == HeaderBlock::Kind::Partial) return true;
    // The descriptor now belongs to the receiver; -1 keeps this thread from closing it as well.
    ready(std::move(p.connection));
    p.connection.fd = -1;
    return false;
  }

  // False when the connection is done with (closed or handed on).
  bool on_readable(Pending& p) {
    char chunk[kReadChunk];
    for (int round = 0; round < kReadsPerRound; ++round) {
      // While it waits for headers a connection holds at most one bound's worth.
      std::size_t room = sizeof(chunk);
      // One byte past the bound may be read, so that a block over the limit can be recognised.
      // With a bound of 100 and 90 bytes held, room is 11; with 100 or more held it is 1. It must
      // not reach 0, because recv would then return 0 and look like a closed peer.
      if (!p.lingering)
        room = std::min(room, limits.header_bytes + 1 -
                                  std::min(limits.header_bytes, p.connection.buffered.size()));
      const ssize_t n = ::recv(p.connection.fd, chunk, room, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) {
        end(p);
        return false;
      }
      if (p.lingering) {
        p.dropped += static_cast<std::size_t>(n);
        if (p.dropped > limits.linger_bytes) {
          end(p);
          return false;
        }
        continue;
      }
      p.connection.buffered.append(chunk, static_cast<std::size_t>(n));
      // After false the connection has been moved away, so `p` must not be read from again.
      if (!look(p)) return false;
      if (p.lingering) return true;
    }
    // Whatever is left in the socket makes the next poll return at once, after the other
    // connections have had their turn.
    return true;
  }

  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: the rest wait in the backlog a moment, instead
        // of waking this loop again at once.
        if (errno != EAGAIN && errno != EWOULDBLOCK) accept_after = Clock::now() + kAcceptPause;
        return;
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
      // At the limit the connection that has waited longest is closed without an answer to make
      // room for the new one.
      if (pending.size() >= limits.connections) {
        end(pending.front());
        pending.pop_front();
      }
      pending.push_back({Connection{fd, {}}, Clock::now() + limits.header_deadline, false, 0, {}});
    }
  }

  void run() {
    std::vector<pollfd> polled;
    while (!stopping) {
      {
        std::vector<Pending> taken;
        {
          // Swapping keeps the lock short: look() may call `ready`, which should not run with `mu`
          // held.
          std::lock_guard lock(mu);
          taken.swap(incoming);
        }
        for (Pending& p : taken) {
          // The header deadline counts from here, which is why resume() can pass an empty one.
          if (!p.lingering) p.deadline = Clock::now() + limits.header_deadline;
          // A request already read ahead goes on at once.
          if (p.lingering || look(p)) {
            if (p.lingering && p.deadline == Clock::time_point{}) start_lingering(p);
            pending.push_back(std::move(p));
          }
        }
        if (pending.size() > limits.connections) {
          std::size_t over = pending.size() - limits.connections;
          for (; over > 0; --over) {
            end(pending.front());
            pending.pop_front();
          }
        }
      }
      {
        std::lock_guard lock(mu);
        held = pending.size();
      }
      polled.clear();
      const bool accepting = Clock::now() >= accept_after;
      // Slot 0 is the listener, slot 1 the eventfd and slot i + 2 is pending[i]. poll ignores a
      // descriptor of -1, which keeps the listener quiet during the accept pause.
      polled.push_back({accepting ? listener : -1, POLLIN, 0});
      polled.push_back({wake, POLLIN, 0});
      auto next = accepting ? Clock::now() + std::chrono::seconds(60) : accept_after;
      for (const Pending& p : pending) {
        polled.push_back({p.connection.fd, POLLIN, 0});
        next = std::min(next, p.deadline);
      }
      // The cast cuts off fractions, so 2.7 ms becomes 2 and the added 1 makes it 3; without it
      // the loop would wake just before the deadline and spin. A deadline already past gives 0.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      const int n = ::poll(polled.data(), polled.size(),
                           static_cast<int>(std::max<long>(0, wait.count() + 1)));
      if (n < 0 && errno != EINTR) break;
      if (stopping) break;
      // Reading resets the eventfd's counter, so several notifications cost one wake-up and poll
      // stops reporting it.
      if (polled[1].revents) {
        std::uint64_t count = 0;
        (void)!::read(wake, &count, sizeof(count));
      }
      // The descriptors polled are the first pending.size() at the time.
      std::deque<Pending> kept;
      const auto now = Clock::now();
      for (std::size_t i = 0; i < pending.size(); ++i) {
        Pending& p = pending[i];
        const short revents = i + 2 < polled.size() ? polled[i + 2].revents : 0;
        // Input is looked at before the deadline, so a block completed just in time still goes on.
        if (revents != 0 && !on_readable(p)) continue;
        if (p.deadline <= now) {
          // A connection that sent part of a request is told why; an idle one is closed silently.
          if (!p.lingering && !p.connection.buffered.empty())
            answer(p.connection.fd, "408 Request Timeout");
          end(p);
          continue;
        }
        kept.push_back(std::move(p));
      }
      pending.swap(kept);
      // Accepting comes last because it changes `pending`, whose positions must match `polled`
      // during the loop above.
      if (polled[0].revents) accept_all();
    }
    for (Pending& p : pending) end(p);
    pending.clear();
    // Emptying `incoming` and setting `stopped` under one lock leaves no gap in which hand_back()
    // could queue a connection that nobody would close.
    std::lock_guard lock(mu);
    for (Pending& p : incoming) end(p);
    incoming.clear();
    held = 0;
    stopped = true;
  }
};

RequestGate::RequestGate(GateLimits limits, Ready ready) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->ready = std::move(ready);
}

RequestGate::~RequestGate() {
  stop();
  ::close(impl_->wake);
}

// The flag is set before the wake-up, so the loop sees it when poll returns. The listener is
// closed after the join, as the loop uses it without a lock. Must not be called from `ready`,
// which runs on the thread being joined.
void RequestGate::stop() {
  impl_->stopping = true;
  impl_->notify();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::lock_guard lock(impl_->mu);
  impl_->stopped = true;
  if (impl_->listener >= 0) ::close(impl_->listener);
  impl_->listener = -1;
}

int RequestGate::bind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, kListenBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return 0;
  }
  // The old listener is replaced once the new one is listening, so a failed bind leaves it in
  // place. With port 0, getsockname() has filled in the port the system chose.
  if (impl_->listener >= 0) ::close(impl_->listener);
  impl_->listener = fd;
  return ntohs(addr.sin_port);
}

void RequestGate::start() {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

void RequestGate::resume(Connection connection) {
  impl_->hand_back({std::move(connection), {}, false, 0, {}});
}

void RequestGate::close(Connection connection) {
  // A zero deadline asks the gate's thread to start the linger itself.
  impl_->hand_back({std::move(connection), Clock::time_point{}, true, 0, {}});
}

std::size_t RequestGate::waiting() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held;
}

GateStream::GateStream(Connection& connection, std::chrono::milliseconds read_timeout,
                       std::chrono::milliseconds write_timeout)
    : connection_(connection), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

bool GateStream::is_readable() const {
  return consumed_ < connection_.buffered.size() ||
         wait_for(connection_.fd, POLLIN, read_timeout_) > 0;
}

bool GateStream::is_writable() const {
  return wait_for(connection_.fd, POLLOUT, write_timeout_) > 0;
}

// Buffered and socket bytes are not mixed in one call: with 10 bytes left and room for 100, it
// returns 10. After that it tries the socket first and waits when there is nothing yet. 0 means
// the peer closed; -1 is an error or a timeout.
ssize_t GateStream::read(char* ptr, std::size_t size) {
  if (consumed_ < connection_.buffered.size()) {
    const std::size_t n = std::min(size, connection_.buffered.size() - consumed_);
    std::copy_n(connection_.buffered.data() + consumed_, n, ptr);
    consumed_ += n;
    return static_cast<ssize_t>(n);
  }
  for (;;) {
    const ssize_t n = ::recv(connection_.fd, ptr, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (wait_for(connection_.fd, POLLIN, read_timeout_) <= 0) return -1;
  }
}

// Keeps sending until the whole range is out. The timeout limits each wait for buffer space, not
// the call as a whole. If it fails midway the count already sent is returned, and -1 when nothing
// went out. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
ssize_t GateStream::write(const char* ptr, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(connection_.fd, ptr + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        wait_for(connection_.fd, POLLOUT, write_timeout_) > 0)
      continue;
    return sent > 0 ? static_cast<ssize_t>(sent) : -1;
  }
  return static_cast<ssize_t>(sent);
}

// On failure the address is left empty and the port 0.
void GateStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  char text[INET_ADDRSTRLEN] = "";
  if (::getpeername(connection_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
  ip = text;
  port = ntohs(addr.sin_port);
}

void GateStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  char text[INET_ADDRSTRLEN] = "";
  if (::getsockname(connection_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
  ip = text;
  port = ntohs(addr.sin_port);
}

// The offset has to return to 0 together with the erase, or the next read would skip the start of
// the next request.
void GateStream::keep_unconsumed() {
  connection_.buffered.erase(0, consumed_);
  consumed_ = 0;
}

}  // namespace shell::web
