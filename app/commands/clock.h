// The clock check of the AI classification commands: unlike util::unix_now,
// a clock before the epoch is a failure the user sees.
#pragma once

#include <cstdint>

#include "core/error/error.h"

namespace commands {

struct Elapsed {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};

// Elapsed time since the epoch for a reading in nanoseconds since it, or
// Error::ai("系统时间异常") when the reading lies before the epoch.
Result<Elapsed> clock_error(std::int64_t nanos_since_epoch);

// The same for the current clock reading.
Result<Elapsed> clock_now();

}  // namespace commands
