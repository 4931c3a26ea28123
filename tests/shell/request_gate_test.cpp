#include "shell/web/request_gate.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/raw_socket.h"

namespace shell_request_gate_test {
namespace {

using namespace std::chrono_literals;
using shell::web::Connection;
using shell::web::GateLimits;
using shell::web::RequestGate;
using testing_support::raw_connect;
using testing_support::raw_read;

void send_text(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// A gate whose ready connections queue up for the test.
struct Harness {
  explicit Harness(GateLimits limits)
      : gate(limits, [this](Connection c) {
          std::lock_guard lock(mu);
          ready.push_back(std::move(c));
          cv.notify_all();
        }) {
    port = gate.bind(0);
    gate.start();
  }
  ~Harness() {
    gate.stop();
    for (Connection& c : ready) ::close(c.fd);
  }

  // The next connection with a whole header block, waiting at most `limit`.
  std::optional<Connection> next(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return taken < ready.size(); })) return std::nullopt;
    Connection c{ready[taken].fd, ready[taken].buffered};
    ready[taken].fd = -1;
    ++taken;
    return c;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Connection> ready;  // Guarded by mu
  std::size_t taken = 0;          // Guarded by mu
  RequestGate gate;
  int port = 0;
};

// Dribbling or silent connections wait in the gate, not on a worker: a
// whole request behind forty of them goes on at once, and each of them is
// closed at the deadline (with 408 once it has sent something).
TEST(RequestGateTest, SlowHeadersHoldNoThreadsAndLapseAtTheirDeadline) {
  GateLimits limits;
  limits.header_deadline = 1000ms;
  Harness h(limits);
  ASSERT_GT(h.port, 0);
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(raw_connect(h.port));
    if (i % 2 == 0) send_text(slow.back(), "G");
  }
  const int whole = raw_connect(h.port);
  const auto sent = std::chrono::steady_clock::now();
  send_text(whole, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto c = h.next();
  ASSERT_TRUE(c);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 800ms) << "it went on before any deadline";
  EXPECT_EQ(c->buffered, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ::close(c->fd);
  for (std::size_t i = 0; i < slow.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string answer = raw_read(slow[i], 5s);
    EXPECT_EQ(answer.rfind(i % 2 == 0 ? "HTTP/1.1 408" : "", 0), 0u) << answer;
    if (i % 2 != 0) {
      EXPECT_EQ(answer, "");
    }
    ::close(slow[i]);
  }
  EXPECT_EQ(h.gate.waiting(), 0u);
  ::close(whole);
}

// A block goes on with whatever followed it; handed back, the connection's
// next request goes on from those bytes, and later from the socket.
TEST(RequestGateTest, ConcurrentRequestsOnOneConnectionGoOnOneBlockAtATime) {
  Harness h(GateLimits{});
  const int fd = raw_connect(h.port);
  send_text(fd, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
  auto first = h.next();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->buffered.rfind("GET /a", 0), 0u);
  first->buffered.erase(0, first->buffered.find("\r\n\r\n") + 4);
  h.gate.resume(std::move(*first));
  auto second = h.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->buffered, "GET /b HTTP/1.1\r\n\r\n");
  second->buffered.clear();
  h.gate.resume(std::move(*second));
  EXPECT_FALSE(h.next(100ms)) << "nothing more was sent";
  send_text(fd, "GET /c HTTP/1.1\r\n\r\n");
  auto third = h.next();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->buffered, "GET /c HTTP/1.1\r\n\r\n");
  // Closed by the worker: the peer reads the end after what was written.
  ASSERT_EQ(::send(third->fd, "bye", 3, MSG_NOSIGNAL), 3);
  h.gate.close(std::move(*third));
  EXPECT_EQ(raw_read(fd, 5s), "bye");
  ::close(fd);
}

// Header blocks over their bytes or lines are answered 431 and closed, and
// never go on; a connection over the gate's count pushes out the oldest.
TEST(RequestGateTest, ConcurrentConnectionsOverTheirBoundsAreRefused) {
  GateLimits limits;
  limits.header_bytes = 4096;
  limits.header_lines = 10;
  limits.connections = 4;
  Harness h(limits);
  const std::string kShapes[] = {
      "GET / HTTP/1.1\r\nX-Long: " + std::string(5000, 'a'),
      [] {
        std::string many = "GET / HTTP/1.1\r\n";
        for (int i = 0; i < 11; ++i) many += "A: b\r\n";
        return many;
      }(),
  };
  for (const std::string& shape : kShapes) {
    const int fd = raw_connect(h.port);
    send_text(fd, shape);
    const std::string answer = raw_read(fd, 5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer;
    ::close(fd);
  }
  // Ten header lines and the request line still pass.
  std::string fits = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 10; ++i) fits += "A: b\r\n";
  const int ok = raw_connect(h.port);
  send_text(ok, fits + "\r\n");
  auto c = h.next();
  ASSERT_TRUE(c);
  ::close(c->fd);
  ::close(ok);

  std::vector<int> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(raw_connect(h.port));
    send_text(idle.back(), "G");
    // One at a time, so the gate holds them in this order.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (h.gate.waiting() < std::min<std::size_t>(i + 1, 4) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
  }
  EXPECT_EQ(raw_read(idle[0], 5s), "") << "the oldest is closed";
  EXPECT_EQ(raw_read(idle[4], 100ms), "(open)");
  for (int fd : idle) ::close(fd);
  EXPECT_FALSE(h.next(0ms));
}

}  // namespace
}  // namespace shell_request_gate_test
