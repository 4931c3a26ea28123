// A book's cover as stored: "cover.jpg" and the feed's icon. Pure functions,
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ebook/ebook.h"

namespace ebook::cover {

// The cover as a JPEG fitted to 640 x 640, or nothing when there is none or
// it cannot be decoded or encoded.
std::optional<std::vector<std::uint8_t>> cover_jpeg(const std::optional<BookCover>& cover);

// "data:image/jpeg;base64,..." fitted to 128 x 128, or nothing as above.
std::optional<std::string> icon_from_cover(const std::optional<BookCover>& cover);

}  // namespace ebook::cover
