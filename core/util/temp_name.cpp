#include "core/util/temp_name.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace util::temp_name {

std::string nanos() {
  // Two names made in the same clock tick, or after the clock stepped back,
  // still differ: each takes at least one more than the last.
  static std::atomic<std::int64_t> last{0};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (now < 0) return "0";
  std::int64_t seen = last.load();
  std::int64_t next = now;
  do {
    next = now > seen ? now : seen + 1;
  } while (!last.compare_exchange_weak(seen, next));
  return std::to_string(next);
}

std::string owned(std::string_view prefix, std::string_view suffix) {
  return std::string(prefix) + std::to_string(::getpid()) + "-" + nanos() + std::string(suffix);
}

std::string stamped(std::string_view prefix) { return std::string(prefix) + nanos(); }

}  // namespace util::temp_name
