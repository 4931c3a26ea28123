// The plain-text reader on arbitrary bytes, read whole and in small blocks:
// cutting the text at line feeds must not change what it reads as.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/ebook/txt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const ebook::ParsedBook whole = ebook::txt::read_txt(bytes);
  const ebook::ParsedBook blocks = ebook::txt::read_txt_in_blocks(bytes, 16);
  if (whole.chapters.size() != blocks.chapters.size()) std::abort();
  for (std::size_t i = 0; i < whole.chapters.size(); ++i) {
    const auto& a = whole.chapters[i];
    const auto& b = blocks.chapters[i];
    if (a.title != b.title || a.html != b.html || a.text != b.text) std::abort();
  }
  return 0;
}
