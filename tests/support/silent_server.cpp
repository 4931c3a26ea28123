/*
 * Runs a one-thread TCP peer on loopback that takes in connections and bytes but sends nothing
 * back. The constructor opens the socket and the wake pipe, then starts serve(), whose poll loop
 * owns every connection. serve() updates three counters under mu_ and signals changed_; the wait
 * and count methods read them from the test's thread. The destructor ends the loop through the
 * pipe.
 */
#include "tests/support/silent_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

SilentServer::SilentServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one; getsockname() below reads it back for url().
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_fd_, O_CLOEXEC) != 0) {
    throw std::runtime_error("could not start a silent test server");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

SilentServer::~SilentServer() {
  // poll() waits without a timeout, so this byte is what wakes it. The descriptors are closed only
  // after the join, since serve() uses them until it returns.
  const char byte = 0;
  (void)!::write(wake_fd_[1], &byte, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_[0]);
  ::close(wake_fd_[1]);
}

void SilentServer::serve() {
  std::vector<pollfd> fds{{wake_fd_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
  // The first two entries are unused and keep heads[i] in step with fds[i].
  std::vector<std::string> heads{"", ""};  // what each connection sent, up to its head's end
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        fds.push_back({fd, POLLIN, 0});
        heads.emplace_back();
        std::lock_guard lock(mu_);
        ++accepted_;
        changed_.notify_all();
      }
    }
    // A connection accepted just above still has revents 0 and waits for the next poll. After an
    // erase, i stays put because the next connection has moved into its place.
    for (std::size_t i = 2; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(i));
        std::lock_guard lock(mu_);
        ++closed_;
        changed_.notify_all();
        continue;
      }
      std::string& head = heads[i];
      const bool was_whole = head.ends_with("\r\n\r\n");
      // Counts one head per connection: the text is cut right after the blank line, so ends_with()
      // stays true and later bytes are read and dropped. A terminator split across two reads is
      // still found, as the search covers all the text so far.
      if (!was_whole) {
        head.append(buffer, static_cast<std::size_t>(n));
        if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
          head.resize(end + 4);
          std::lock_guard lock(mu_);
          ++requests_;
          changed_.notify_all();
        }
      }
      ++i;
    }
  }
  for (std::size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
}

std::string SilentServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool SilentServer::wait_for_accepted(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

bool SilentServer::wait_for_closed(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return closed_ >= count; });
}

bool SilentServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return requests_ >= count; });
}

std::size_t SilentServer::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::size_t SilentServer::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace testing_support
