// A Pacer that never sleeps: it records each pause and reads a fixed clock,
// so tests count the pauses of a wait loop instead of waiting them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/companion/pacer.h"

namespace testing_support {

class CountingPacer final : public companion::Pacer {
 public:
  void sleep(std::chrono::milliseconds duration) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lk(mu_);
      pauses_.push_back(duration);
      hook = on_pause_;
    }
    if (hook) hook();
  }
  std::int64_t unix_now() override { return now_; }

  std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard<std::mutex> lk(mu_);
    return pauses_;
  }
  std::size_t pause_count() const { return pauses().size(); }
  void set_now(std::int64_t now) { now_ = now; }
  // Runs after each recorded pause (a port that opens after N pauses).
  void on_pause(std::function<void()> hook) {
    std::lock_guard<std::mutex> lk(mu_);
    on_pause_ = std::move(hook);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;  // Guarded by mu_
  std::function<void()> on_pause_;                 // Guarded by mu_
  std::int64_t now_ = 1700000000;
};

}  // namespace testing_support
