// The image decoders and the thumbnail scaler on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/image/image.h"

// Input the decoder refuses ends the run normally. No results are compared, so only a crash or a
// hang in decoding, scaling or JPEG encoding is a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto decoded = image::decode(bytes, 64);
  if (!decoded.ok()) return 0;
  const image::Size size_fit = image::fit_size(decoded->width, decoded->height, 64);
  auto thumb = image::resize(*decoded, size_fit);
  if (!thumb.ok()) return 0;
  (void)image::encode_jpeg(*thumb, 80);
  return 0;
}
