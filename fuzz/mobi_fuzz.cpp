// The MOBI reader on arbitrary bytes: the record table, record 0, PalmDOC
// text, images and the cover, plus the PalmDOC decompressor on its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/ebook/mobi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)ebook::mobi::is_palm_book(bytes);
  // Two bytes of output per input byte at most... except pairs, ten per two.
  if (ebook::mobi::palmdoc_decompress(bytes).size() > 5 * size) std::abort();
  auto book = ebook::mobi::read_mobi(bytes, "http://ebook.localhost/h");
  if (book.ok() && book->chapters.size() != 1) std::abort();
  return 0;
}
