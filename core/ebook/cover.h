// A book's cover as stored: "cover.jpg" (JPEG 85 fitted to 640 x 640) and
// the feed's icon (JPEG 80 fitted to 128 x 128, as a data URL). Images are
// decoded straight to the size asked for, within the image decoder's memory
// budget (image::kMaxDecodeBytes); the format comes from the bytes, never the
// media type. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ebook/ebook.h"

namespace ebook::cover {

inline constexpr int kCoverBox = 640;
inline constexpr int kCoverQuality = 85;
inline constexpr int kIconBox = 128;
inline constexpr int kIconQuality = 80;

// The cover as a JPEG fitted to 640 x 640 (enlarged when smaller), or nothing
// when there is none or it cannot be decoded or encoded.
std::optional<std::vector<std::uint8_t>> cover_jpeg(const std::optional<BookCover>& cover);

// "data:image/jpeg;base64,..." fitted to 128 x 128, or nothing as above.
std::optional<std::string> icon_from_cover(const std::optional<BookCover>& cover);

// Both from one decode, for a caller that needs both: the cover JPEG, and the
// icon when it could be made. Nothing when the image cannot be decoded or
// the cover not encoded.
struct CoverAndIcon {
  std::vector<std::uint8_t> jpeg;
  std::optional<std::string> icon;
};
std::optional<CoverAndIcon> cover_and_icon(std::span<const std::uint8_t> image_bytes);

}  // namespace ebook::cover
