// The article sanitiser: sanitising its own output changes nothing, the
// single pass over the tokens, when it answers, gives the tree's text, and an
// output limit keeps that text or refuses it, and refuses it one byte short.
// The first byte picks the base address, so relative and absolute paths are
// both taken.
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
  const std::string tree = feed::sanitize::sanitize_html_with_tree(html, base);
  if (const std::optional<std::string> stream = feed::sanitize::sanitize_html_in_stream(html, base);
      stream && *stream != tree)
    std::abort();
  if (feed::sanitize::sanitize_html(tree, base) != tree) std::abort();
  if (const std::optional<std::string> bounded =
          feed::sanitize::sanitize_html_within(html, base, tree.size());
      bounded && *bounded != tree)
    std::abort();
  if (!tree.empty() && feed::sanitize::sanitize_html_within(html, base, tree.size() - 1))
    std::abort();
  return 0;
}
