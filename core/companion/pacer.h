// The pauses of the local services' wait loops (Docker start polls, port
// waits, the service client's retries) and the wall clock they read, behind
// one seam so tests count the pauses instead of sleeping through them.
// Implementations must be callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace companion {

class Pacer {
 public:
  virtual ~Pacer() = default;
  // Waits `duration`. The real one counts as a wait on a runtime worker.
  virtual void sleep(std::chrono::milliseconds duration) = 0;
  // Unix seconds of the system clock; 0 before the epoch.
  virtual std::int64_t unix_now() = 0;
};

// Really sleeps and reads the system clock.
std::shared_ptr<Pacer> real_pacer();

}  // namespace companion
