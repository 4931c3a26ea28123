// Start-up housekeeping of the thumbnail cache directory.
#pragma once

#include <filesystem>

namespace lib {

inline constexpr int kThumbCacheMaxEntries = 800;

// Deletes `dir` with everything in it when it holds more than 800 entries.
// Ignores every failure; a missing directory is left alone.
void prune_thumb_cache(const std::filesystem::path& dir);

}  // namespace lib
