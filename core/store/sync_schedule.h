// When background refreshes and account syncs are due: the global refresh
// interval setting. Any thread; borrows one pooled connection per call.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error/error.h"
#include "core/store/pool.h"

namespace store::sync_schedule {

// The `feed_refresh_interval` setting in seconds when it holds a strict decimal from 60
// to 604800 inclusive; none for no row or any other text. Fails with Db.
Result<std::optional<std::int64_t>> load_refresh_interval(const Pool& pool);

}  // namespace store::sync_schedule
