#include "core/ebook/cover.h"

namespace ebook::cover {

std::optional<std::vector<std::uint8_t>> cover_jpeg(const std::optional<BookCover>&) {
  return std::nullopt;
}

std::optional<std::string> icon_from_cover(const std::optional<BookCover>&) { return std::nullopt; }

}  // namespace ebook::cover
