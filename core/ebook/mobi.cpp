#include "core/ebook/mobi.h"

namespace ebook::mobi {

Result<ParsedBook> read_mobi(std::span<const std::uint8_t>, std::string_view) {
  return Error::ebook("MOBI 解析失败");
}

}  // namespace ebook::mobi
