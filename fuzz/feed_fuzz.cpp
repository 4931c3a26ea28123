// A fetched body through decoding, repair, reading and conversion into
// articles, as a refresh does it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/feed/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)feed::parse::parse_feed(body, std::nullopt, "https://example.com/feed.xml");
  return 0;
}
