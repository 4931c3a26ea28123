/*
 * Waits by really sleeping and reads the system clock, through one stateless pacer that is created
 * on first use and shared by all callers.
 */
#include "core/companion/pacer.h"

#include <thread>

#include "core/runtime/runtime.h"

namespace companion {
namespace {

class RealPacer final : public Pacer {
 public:
  void sleep(std::chrono::milliseconds duration) override {
    // Lives until the sleep returns, so the region covers the whole pause.
    runtime::BlockingRegion waiting;
    std::this_thread::sleep_for(duration);
  }
  std::int64_t unix_now() override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : seconds;
  }
};

}  // namespace

std::shared_ptr<Pacer> real_pacer() {
  static const std::shared_ptr<Pacer> pacer = std::make_shared<RealPacer>();
  return pacer;
}

}  // namespace companion
