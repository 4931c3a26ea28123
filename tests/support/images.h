// Encoded test images made in memory: a gradient (or one flat colour) of a
// given size in each format the thumbnail maker reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// JpegProgressive is written in several scans, WebpLossless as VP8L.
enum class ImageFormat { Jpeg, Png, Gif, Webp, JpegProgressive, WebpLossless };

// With `flat` every pixel is `colour`; otherwise a red/green gradient.
std::string make_image(ImageFormat format, int width, int height, bool flat = false,
                       Colour colour = {});

// PNG layouts the decoder handles on different paths.
enum class PngKind { Grey, Palette, InterlacedRgb };

// A PNG written row by row, never held whole, so a huge canvas of one
// colour stays a small file. With `gradient` the pixels follow make_image's
// gradient instead of `colour`.
std::string make_png(int width, int height, PngKind kind, bool gradient, Colour colour = {});

// A GIF of `width` x `height` whose image fills the screen with index 0 of
// `colour`, written line by line.
std::string make_flat_gif(int width, int height, Colour colour);

// An animation (GIF or WebP) of `width` x `height`, one flat frame per
// colour. The first frame covers only the columns from `first_left` on; the
// rest of it is transparent (GIF: left out of the frame).
std::string make_animation(ImageFormat format, int width, int height,
                           const std::vector<Colour>& frames, int first_left = 0);

}  // namespace testing_support
