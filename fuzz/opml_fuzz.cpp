// The OPML reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/opml/opml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)opml::parse_opml(text);
  return 0;
}
