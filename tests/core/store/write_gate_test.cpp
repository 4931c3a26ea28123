#include "core/store/write_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

// Queues one writer per entry, each once the one before waits, behind a held bulk writer, and
// gives the order in which they got their turn once the holder left.
std::vector<std::string> turns_behind_holder(
    const std::vector<std::pair<Priority, std::string>>& queue) {
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::thread> writers;
  {
    const auto held = write_gate::enter(Priority::Bulk);
    for (const auto& entry : queue) {
      const Priority priority = entry.first;
      const std::string name = entry.second;
      writers.emplace_back([&mu, &order, priority, name] {
        const auto turn = write_gate::enter(priority);
        std::lock_guard lock(mu);
        order.push_back(name);
      });
      if (!wait_for_waiting(static_cast<int>(writers.size()))) {
        ADD_FAILURE() << name << " never queued";
        break;
      }
    }
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(write_gate::test_only_waiting(), 0);
  return order;
}

// Bulk writers queued first still let a later command's write in ahead of them, and every writer
// gets its turn once the holder leaves.
TEST(WriteGateTest, InteractiveWritersGoAheadOfQueuedBulkOnes) {
  const auto order = turns_behind_holder(
      {{Priority::Bulk, "bulk 1"}, {Priority::Bulk, "bulk 2"}, {Priority::Interactive, "command"}});
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.front(), "command");
}

// The index's catch-up only writes when no one else asks: queued first, it still goes last.
TEST(WriteGateTest, BackgroundWriterWaitsForEveryOtherQueuedWriter) {
  const auto order = turns_behind_holder({{Priority::Background, "index"},
                                          {Priority::Bulk, "refresh"},
                                          {Priority::Interactive, "command"}});
  EXPECT_EQ(order, (std::vector<std::string>{"command", "refresh", "index"}));
}

}  // namespace

}  // namespace core_store_write_gate_test
