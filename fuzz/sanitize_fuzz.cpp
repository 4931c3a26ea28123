// The article sanitiser: sanitising its own output changes nothing. The
// first byte picks the base address, so relative and absolute paths are both
// taken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/feed/sanitize.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::optional<std::string_view> base;
  if (data[0] & 1) base = "https://example.com/dir/page.html";
  const std::string_view html(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string once = feed::sanitize::sanitize_html(html, base);
  const std::string twice = feed::sanitize::sanitize_html(once, base);
  if (once != twice) std::abort();
  return 0;
}
