/*
 * Caps the thumbnail cache by counting its direct entries and, at the 801st, deleting the whole
 * directory instead of picking old files.
 */
#include "app/lib/thumb_cache.h"

#include <system_error>

namespace lib {

void prune_thumb_cache(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  int count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (++count > kThumbCacheMaxEntries) {
      std::filesystem::remove_all(dir, ec);
      return;
    }
  }
}

}  // namespace lib
