/*
 * Turns the stored interval text into seconds; an out-of-range number is dropped rather than
 * clamped, so 59 reads as none, not as 60.
 */
#include "core/store/sync_schedule.h"

#include "core/store/settings.h"

namespace store::sync_schedule {

Result<std::optional<std::int64_t>> load_refresh_interval(const Pool& pool) {
  const auto stored = TRY(settings::get(pool, settings::kFeedRefreshInterval));
  if (!stored) return std::optional<std::int64_t>();
  const auto seconds = settings::parse_decimal(*stored);
  if (!seconds || *seconds < settings::kMinRefreshInterval ||
      *seconds > settings::kMaxRefreshInterval)
    return std::optional<std::int64_t>();
  return seconds;
}

}  // namespace store::sync_schedule
