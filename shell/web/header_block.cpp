#include "shell/web/header_block.h"

#include <algorithm>
#include <cstddef>

namespace shell::web {

HeaderBlock inspect_header_block(std::string_view bytes, const GateLimits& limits,
                                 HeaderScan& scan) {
  // Only the bytes within the bound count: a longer block is over it anyway.
  const std::string_view within = bytes.substr(0, limits.header_bytes);
  // A blank line may begin in the last three bytes already seen.
  const std::size_t from = scan.scanned - std::min<std::size_t>(scan.scanned, 3);
  const std::size_t blank = within.find("\r\n\r\n", from);
  const std::size_t end = blank == std::string_view::npos ? within.size() : blank + 4;
  if (end > scan.scanned) {
    scan.newlines += static_cast<std::size_t>(
        std::count(within.begin() + static_cast<std::ptrdiff_t>(scan.scanned),
                   within.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
    scan.scanned = end;
  }
  // Header lines ended so far: not the request line, nor the blank one.
  const std::size_t skip = blank == std::string_view::npos ? 1 : 2;
  const std::size_t lines = scan.newlines - std::min(scan.newlines, skip);
  if (lines > limits.header_lines) return {HeaderBlock::Kind::OverLimits};
  if (blank != std::string_view::npos) return {HeaderBlock::Kind::Whole, blank + 4};
  if (bytes.size() >= limits.header_bytes) return {HeaderBlock::Kind::OverLimits};
  return {HeaderBlock::Kind::Partial};
}

}  // namespace shell::web
