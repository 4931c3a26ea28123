// The JSON reader on arbitrary bytes: it must answer, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)json::reader::parse(text);
  return 0;
}
