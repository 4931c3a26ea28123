/*
 * Splits a clock reading into whole seconds and leftover nanoseconds: 1'500'000'000 becomes 1 and
 * 500'000'000, while a negative reading is an error.
 */
#include "app/commands/clock.h"

#include "core/util/util.h"

namespace commands {

Result<Elapsed> clock_error(std::int64_t nanos_since_epoch) {
  if (nanos_since_epoch < 0) return Error::ai("系统时间异常");
  return Elapsed{nanos_since_epoch / 1'000'000'000,
                 static_cast<std::int32_t>(nanos_since_epoch % 1'000'000'000)};
}

Result<Elapsed> clock_now() { return clock_error(util::clock_nanos()); }

}  // namespace commands
