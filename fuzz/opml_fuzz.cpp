// The OPML reader on arbitrary bytes: reading with a limit gives the first
// entries of the whole reading, naming no more distinct addresses than the
// limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/opml/opml.h"
#include "core/url/feed_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = opml::parse_opml(text);
  const std::size_t limit = size == 0 ? 0 : data[0] % 16;
  const auto first = opml::parse_opml(text, limit);
  if (first.size() > entries.size()) std::abort();
  std::set<std::string> addresses;
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i].xml_url != entries[i].xml_url || first[i].title != entries[i].title ||
        first[i].folder != entries[i].folder)
      std::abort();
    addresses.insert(url::feed_address::normalize_url(first[i].xml_url));
  }
  if (addresses.size() > limit) std::abort();
  if (addresses.size() < limit && first.size() != entries.size()) std::abort();
  return 0;
}
