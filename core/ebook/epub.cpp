#include "core/ebook/epub.h"

namespace ebook::epub {

Result<ParsedBook> read_epub(std::span<const std::uint8_t>, std::string_view) {
  return Error::ebook("EPUB 解析失败");
}

std::string parent_dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

}  // namespace ebook::epub
