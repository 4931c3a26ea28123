#include "core/store/write_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace core_store_write_gate_test {

namespace {

namespace write_gate = store::write_gate;
using write_gate::Priority;

// Polls with a deadline until `count` writers are queued.
bool wait_for_waiting(int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (write_gate::test_only_waiting() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Bulk writers queued first still let a later command's write in ahead of them, and every writer
// gets its turn once the holder leaves.
TEST(WriteGateTest, InteractiveWritersGoAheadOfQueuedBulkOnes) {
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::thread> writers;
  {
    const auto held = write_gate::enter(Priority::Bulk);
    auto writer = [&](Priority priority, std::string name) {
      return std::thread([&, priority, name] {
        const auto turn = write_gate::enter(priority);
        std::lock_guard lock(mu);
        order.push_back(name);
      });
    };
    writers.push_back(writer(Priority::Bulk, "bulk 1"));
    ASSERT_TRUE(wait_for_waiting(1));
    writers.push_back(writer(Priority::Bulk, "bulk 2"));
    ASSERT_TRUE(wait_for_waiting(2));
    writers.push_back(writer(Priority::Interactive, "command"));
    ASSERT_TRUE(wait_for_waiting(3));
  }
  for (std::thread& t : writers) t.join();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.front(), "command");
  EXPECT_EQ(write_gate::test_only_waiting(), 0);
}

// The index's catch-up only writes when no one else asks: queued first, it still goes last.
TEST(WriteGateTest, BackgroundWriterWaitsForEveryOtherQueuedWriter) {
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::thread> writers;
  {
    const auto held = write_gate::enter(Priority::Bulk);
    auto writer = [&](Priority priority, std::string name) {
      return std::thread([&, priority, name] {
        const auto turn = write_gate::enter(priority);
        std::lock_guard lock(mu);
        order.push_back(name);
      });
    };
    writers.push_back(writer(Priority::Background, "index"));
    ASSERT_TRUE(wait_for_waiting(1));
    writers.push_back(writer(Priority::Bulk, "refresh"));
    ASSERT_TRUE(wait_for_waiting(2));
    writers.push_back(writer(Priority::Interactive, "command"));
    ASSERT_TRUE(wait_for_waiting(3));
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"command", "refresh", "index"}));
}

}  // namespace

}  // namespace core_store_write_gate_test
