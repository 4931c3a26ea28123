// Encoded test images made in memory: a gradient (or one flat colour) of a
// given size in each format the thumbnail maker reads.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

enum class ImageFormat { Jpeg, Png, Gif, Webp };

// With `flat` every pixel is `colour`; otherwise a red/green gradient.
std::string make_image(ImageFormat format, int width, int height, bool flat = false,
                       Colour colour = {});

}  // namespace testing_support
