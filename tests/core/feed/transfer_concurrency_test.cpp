// Refreshes and their discoveries stalled on a peer that never answers, more
// of them than the runtime has workers, leave room for commands and end
// together once cancelled.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>

#include "core/feed/discovery.h"
#include "core/feed/fetch.h"
#include "core/http/http.h"
#include "core/runtime/runtime.h"
#include "tests/support/silent_server.h"

namespace core_feed_transfer_concurrency_test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each refresh also starts a discovery, so 8 refreshes make 16 transfers for 2 workers; if a
// stalled transfer held its worker, two would fill the runtime.
constexpr int kRefreshes = 8;

// Counts finished transfers and whether each failed as a stop should.
struct Tally {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;         // guarded by mu
  int as_expected = 0;  // guarded by mu

  // A transfer that ends the wrong way still raises done, so the waiter wakes up and the mismatch
  // shows in as_expected instead of as a timeout.
  void add(bool expected) {
    std::lock_guard lock(mu);
    ++done;
    if (expected) ++as_expected;
    cv.notify_all();
  }
  // The predicate is tested under mu before sleeping, so transfers that finished before the call
  // still count. Returns false if the limit passes first.
  bool wait_for(int count, Clock::duration limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return done >= count; });
  }
  int expected() {
    std::lock_guard lock(mu);
    return as_expected;
  }
};

TEST(TransferConcurrency, StalledRefreshesAndDiscoveriesLeaveRoomForCommands) {
  http::set_proxy_url(std::nullopt);
  testing_support::SilentServer server;
  auto client = feed::fetch::new_shared_client();
  ASSERT_TRUE(client.ok());
  Tally tally;
  runtime::CancelFlag stop;
  // Declared after the server, client and tally because tasks hold references to them; reverse
  // destruction ends the runtime first.
  runtime::Runtime rt(runtime::Options{.workers = 2});
  // Ends the transfers before the runtime joins, also when a check fails.
  struct CancelOnExit {
    runtime::CancelFlag flag;
    ~CancelOnExit() { flag.cancel(); }
  } cancel_on_exit{stop};
  // Holds its own copy of the flag, so the test relies on copies sharing one cancelled state.
  const auto stopped = [stop] { return stop.is_cancelled(); };

  const std::string page = "<link rel=\"alternate\" type=\"application/rss+xml\" href=\"/x.xml\">";
  for (int i = 0; i < kRefreshes; ++i) {
    // i is copied because the loop moves on before the task may run.
    rt.spawn([&, i] {
      rt.spawn([&, i] {
        auto found = feed::discovery::probe_site(server.url("/site/" + std::to_string(i)), page,
                                                 *client, feed::discovery::kDeadline, stopped);
        // A cancelled probe must report FeedDiscovery, whereas the plain fetch below must report a
        // network error.
        tally.add(!found.ok() && found.error().is(error::Kind::FeedDiscovery));
      });
      auto outcome =
          feed::fetch::fetch(*client, server.url("/feed/" + std::to_string(i)), {}, stopped);
      tally.add(!outcome.ok() && outcome.error().is_net());
    });
  }
  // No transfer gets an answer, so 16 accepted connections mean that discoveries and refreshes are
  // all under way before the command is posted.
  ASSERT_TRUE(server.wait_for_accepted(2 * kRefreshes)) << server.accepted() << " connections";

  std::promise<Clock::time_point> ran;
  const auto posted = Clock::now();
  rt.spawn([&] { ran.set_value(Clock::now()); });
  auto command = ran.get_future();
  ASSERT_EQ(command.wait_for(2s), std::future_status::ready);
  std::printf("a command ran %.2f ms after it was posted\n",
              std::chrono::duration<double, std::milli>(command.get() - posted).count());

  const auto cancelled = Clock::now();
  stop.cancel();
  // The 5s limit is looser than the 1s check below, so a slow stop still gets its time printed.
  ASSERT_TRUE(tally.wait_for(2 * kRefreshes, 5s));
  std::printf("%d stalled transfers ended %.1f ms after the cancel\n", 2 * kRefreshes,
              std::chrono::duration<double, std::milli>(Clock::now() - cancelled).count());
  EXPECT_LT(Clock::now() - cancelled, 1s);
  EXPECT_EQ(tally.expected(), 2 * kRefreshes);
  EXPECT_TRUE(server.wait_for_closed(2 * kRefreshes));
}

}  // namespace

}  // namespace core_feed_transfer_concurrency_test
