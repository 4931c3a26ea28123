// The OPML reader on arbitrary bytes: reading with an entry limit gives the
// first entries of the whole reading, no more than the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/opml/opml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = opml::parse_opml(text);
  const std::size_t limit = size == 0 ? 0 : data[0] % 16;
  const auto first = opml::parse_opml(text, limit);
  if (first.size() > limit || first.size() > entries.size()) std::abort();
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i].xml_url != entries[i].xml_url || first[i].title != entries[i].title ||
        first[i].folder != entries[i].folder)
      std::abort();
  }
  if (first.size() < limit && first.size() != entries.size()) std::abort();
  return 0;
}
