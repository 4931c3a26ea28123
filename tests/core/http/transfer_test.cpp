// Transfers stalled on a peer that never answers end soon after their
// cancel flag or deadline, and close their connection; a transfer cut off
// mid-body leaves nothing half-read in the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "core/http/client.h"
#include "core/runtime/runtime.h"
#include "tests/support/http_server.h"
#include "tests/support/silent_server.h"

namespace core_http_transfer_test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far above the goal of 100 ms, for loaded machines; the figure is printed.
constexpr auto kBound = 500ms;
// Serves both as the client's total timeout and as the runtime deadline, so the two cases stall
// for the same time.
constexpr auto kLimit = 300ms;

enum class Stop { CancelFlag, ClientTimeLimit, RuntimeDeadline };

struct Ended {
  Result<http::client::Response> result;
  Clock::duration late;  // from the flag or deadline to the return
};

// Sends one request to a server that never answers, ends it in the way `stop` names, and measures
// how long send() took to return after that moment. Each case takes its own starting point for the
// measurement, because only the flag is raised by the test itself.
Ended stall(Stop stop, testing_support::SilentServer& server) {
  http::client::Builder builder;
  // Dividing two durations gives a plain number, here 300.
  if (stop == Stop::ClientTimeLimit) builder.total_timeout_ms(kLimit / 1ms);
  auto client = builder.build();
  EXPECT_TRUE(client.ok());
  http::client::Request request;
  request.url = server.url("/feed");

  switch (stop) {
    case Stop::CancelFlag: {
      runtime::CancelFlag flag;
      std::atomic<int> checks{0};
      // The flag is captured by value and still sees the cancel() below, so copies share one
      // state. The counter is captured by reference and must outlive the transfer, which
      // sent.get() ensures.
      request.cancelled = [flag, &checks] {
        ++checks;
        return flag.is_cancelled();
      };
      auto sent = std::async(std::launch::async, [&] { return client->send(request); });
      // Cancels only once the transfer sits waiting for an answer: the
      // request is out and the check was asked twice since.
      EXPECT_TRUE(server.wait_for_requests(1));
      // Taken after the request has arrived. If the count is 3 here, the loop waits for 5; the
      // ten-second cap keeps a client that stops asking from hanging the test.
      const int asked = checks.load();
      const auto until = Clock::now() + 10s;
      while (checks.load() < asked + 2 && Clock::now() < until) std::this_thread::sleep_for(1ms);
      // Read before cancel(), so the cost of raising the flag counts as part of the delay.
      const auto flagged = Clock::now();
      flag.cancel();
      auto result = sent.get();
      return {std::move(result), Clock::now() - flagged};
    }
    case Stop::ClientTimeLimit: {
      const auto started = Clock::now();
      auto result = client->send(request);
      // A return 320 ms after the start counts as 20 ms late.
      return {std::move(result), Clock::now() - started - kLimit};
    }
    case Stop::RuntimeDeadline: {
      runtime::Runtime rt(runtime::Options{.workers = 2});
      // with_deadline gives back no value once the deadline has passed, so the body hands over its
      // result through this promise instead.
      std::promise<Ended> ended;
      auto late = rt.with_deadline(kLimit, [&](const runtime::CancelFlag& expired) {
        request.cancelled = [expired] { return expired.is_cancelled(); };
        auto result = client->send(request);
        // The deadline's moment is not known in here, so `late` first holds the end time since the
        // clock's epoch. The caller subtracts the moment with_deadline returned: an end at 1030 ms
        // and a return at 1000 ms leave 30 ms.
        ended.set_value({std::move(result), Clock::now().time_since_epoch()});
        return 0;
      });
      const auto expired = Clock::now();
      EXPECT_FALSE(late.has_value());
      // Blocks until the transfer has ended, which keeps the client and request it refers to alive
      // for as long as it uses them.
      Ended out = ended.get_future().get();
      out.late -= expired.time_since_epoch();
      return out;
    }
  }
  return {Error::net("unreachable"), {}};
}

class TransferCancel : public ::testing::TestWithParam<Stop> {};

TEST_P(TransferCancel, StalledTransferEndsPromptlyAndClosesItsConnection) {
  testing_support::SilentServer server;
  const Ended ended = stall(GetParam(), server);
  ASSERT_FALSE(ended.result.ok());
  EXPECT_TRUE(ended.result.error().is_net());
  // Only the two cases that stop through the `cancelled` check give this text; the client's own
  // time limit is merely required to be a network error.
  if (GetParam() != Stop::ClientTimeLimit) {
    EXPECT_EQ(ended.result.error().text(), "request cancelled");
  }
  const double ms = std::chrono::duration<double, std::milli>(ended.late).count();
  std::printf("transfer ended %.1f ms after its flag or deadline\n", ms);
  RecordProperty("late_ms", std::to_string(ms));
  EXPECT_LT(ended.late, kBound);
  // The server must see the connection close, so a transfer that returned but left its socket open
  // fails here.
  EXPECT_TRUE(server.wait_for_closed(1));
}

INSTANTIATE_TEST_SUITE_P(Stops, TransferCancel,
                         ::testing::Values(Stop::CancelFlag, Stop::ClientTimeLimit,
                                           Stop::RuntimeDeadline),
                         [](const auto& info) {
                           switch (info.param) {
                             case Stop::CancelFlag:
                               return "CancelFlag";
                             case Stop::ClientTimeLimit:
                               return "ClientTimeLimit";
                             case Stop::RuntimeDeadline:
                               return "RuntimeDeadline";
                           }
                           return "";
                         });

// Cuts off one response in mid-body, then sends a second request with the same client. If the
// first connection went back to the pool, the leftover bytes of the endless body could be taken
// for the start of the next answer.
TEST(TransferReuse, CancelledMidBodyLeavesNoHalfReadConnectionInThePool) {
  testing_support::LocalHttpServer server;
  std::atomic<bool> body_started{false};
  server.server().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    // The provider never marks the body as finished, so it goes on until a write fails. Returning
    // that failure ends the handler once the client has closed the connection.
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      const bool ok = sink.write("x", 1);
      body_started = true;
      std::this_thread::sleep_for(5ms);
      return ok;
    });
  });
  server.server().Get("/short", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("short", "text/plain");
  });
  server.start();
  auto client = http::client::Builder().build();
  ASSERT_TRUE(client.ok());

  http::client::Request endless;
  endless.url = server.url("/endless");
  // True from the first body byte written, so the cancel falls within the body and not before the
  // response has begun.
  endless.cancelled = [&] { return body_started.load(); };
  auto cut = client->send(endless);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(), "request cancelled");

  http::client::Request next;
  next.url = server.url("/short");
  auto answer = client->send(next);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->body, "short");
  // One new connection proves that the second request did not reuse the cut one.
  EXPECT_EQ(answer->new_connections, 1);
}

}  // namespace

}  // namespace core_http_transfer_test
