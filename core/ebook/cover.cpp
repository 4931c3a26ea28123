#include "core/ebook/cover.h"

#include "core/image/image.h"
#include "core/util/base64.h"

namespace ebook::cover {
namespace {

// Decoding to the box, not to full size: a large photo decoded whole could
// need more memory than one decode may take.
std::optional<std::vector<std::uint8_t>> fitted_jpeg(std::span<const std::uint8_t> bytes, int box,
                                                     int quality) {
  auto decoded = image::decode(bytes, box);
  if (!decoded.ok()) return std::nullopt;
  auto jpeg = image::encode_jpeg(*decoded, quality);
  if (!jpeg.ok()) return std::nullopt;
  return std::move(*jpeg);
}

std::string data_url(std::span<const std::uint8_t> jpeg) {
  return "data:image/jpeg;base64," + util::base64::encode(jpeg);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> cover_jpeg(const std::optional<BookCover>& cover) {
  if (!cover) return std::nullopt;
  return fitted_jpeg(cover->bytes, kCoverBox, kCoverQuality);
}

std::optional<std::string> icon_from_cover(const std::optional<BookCover>& cover) {
  if (!cover) return std::nullopt;
  auto jpeg = fitted_jpeg(cover->bytes, kIconBox, kIconQuality);
  if (!jpeg) return std::nullopt;
  return data_url(*jpeg);
}

std::optional<CoverAndIcon> cover_and_icon(std::span<const std::uint8_t> image_bytes) {
  auto decoded = image::decode(image_bytes, kCoverBox);
  if (!decoded.ok()) return std::nullopt;
  auto jpeg = image::encode_jpeg(*decoded, kCoverQuality);
  if (!jpeg.ok()) return std::nullopt;
  CoverAndIcon out{std::move(*jpeg), std::nullopt};
  // The icon's size follows the original, its pixels the decoded cover.
  const image::Size size =
      image::fit_size(decoded->original.width, decoded->original.height, kIconBox);
  auto pixels = image::resize(*decoded, size);
  if (!pixels.ok()) return out;
  auto icon = image::encode_jpeg(*pixels, kIconQuality);
  if (icon.ok()) out.icon = data_url(*icon);
  return out;
}

}  // namespace ebook::cover
