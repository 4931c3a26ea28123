// Still images for thumbnails: decoding JPEG, PNG, GIF and WebP (the first
// frame of an animation) chosen by their leading bytes, area-averaging
// resampling, and JPEG encoding. Decoders stream into the resampler, so
// what they allocate follows the output size and the source width. One
// decode or resize allocates at most kMaxDecodeBytes in all (ours, the
// output and the decoder libraries' own buffers: libjpeg's and libpng's
// counted as they ask, giflib's and libwebp's by their formats' needs; the
// prefix-code tables of a crafted lossless WebP escape the count), so eight
// at once stay within 512 MiB. Running out of memory is a failure like any
// other; nothing here throws. Pure functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error/error.h"

namespace image {

inline constexpr std::size_t kMaxDecodeBytes = 64u * 1024 * 1024;
// Decoding time follows the pixels in the file whatever the output size: a
// 2 KB PNG of 65535 x 65535 one-bit pixels takes half a minute. The limit is
// WebP's largest picture, larger than any photo.
inline constexpr std::uint64_t kMaxDecodePixels = std::uint64_t{16384} * 16384;
// Each scan of a progressive JPEG passes over every coefficient of the image,
// so a small file of empty scans costs minutes. Encoders write about ten.
inline constexpr int kMaxJpegScans = 100;

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// Interleaved 8-bit RGB, row after row.
struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  // The size in the file (width x height differ after fitted decoding).
  Size original;
};

// The size that fits `width` x `height` into `box` x `box` keeping the aspect
// ratio: each side times min(box/w, box/h), rounded half away from zero and
// at least 1. Small images are enlarged the same way.
Size fit_size(int width, int height, int box);

// Decodes `data`. The format comes from the leading bytes only; alpha is
// dropped without compositing and grey becomes RGB. With `fit_box` > 0 the
// result is already fit_size(original, fit_box), resampled as resize()
// does (WebP by libwebp's own scaler, JPEG through a reduced DCT scale
// first); with 0 it is the image at full size.
// Fails with Error::io carrying the decoder's text (unknown format, damaged
// data, an image that needs more than kMaxDecodeBytes at the size asked
// for, a PNG, JPEG or GIF of more than kMaxDecodePixels, a JPEG of more than
// kMaxJpegScans scans, or memory running out).
Result<Rgb> decode(std::span<const std::uint8_t> data, int fit_box = 0);

// `source` resampled to `size`: each output pixel averages the source area
// it covers; along an enlarged side neighbouring pixels are blended. Fails
// with Error::io for an empty source or size, one that needs more than
// kMaxDecodeBytes, or memory running out.
Result<Rgb> resize(const Rgb& source, Size size);

// JPEG bytes of `image` at `quality` (1..100). Fails with Error::io (no
// pixels, memory running out).
Result<std::vector<std::uint8_t>> encode_jpeg(const Rgb& image, int quality);

}  // namespace image
