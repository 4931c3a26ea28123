#include "tests/support/images.h"

#include <gif_lib.h>
#include <png.h>
#include <webp/encode.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/image/image.h"

namespace testing_support {
namespace {

std::vector<std::uint8_t> rgba_pixels(int width, int height, bool flat, Colour colour) {
  std::vector<std::uint8_t> px(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &px[(std::size_t(y) * width + x) * 4];
      if (flat) {
        p[0] = colour.r, p[1] = colour.g, p[2] = colour.b, p[3] = colour.a;
      } else {
        p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1));
        p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1));
        p[2] = 64, p[3] = 255;
      }
    }
  return px;
}

int gif_write(GifFileType* gif, const GifByteType* data, int length) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), length);
  return length;
}

std::string make_gif(int width, int height, Colour colour) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &error);
  if (gif == nullptr) throw std::runtime_error("EGifOpen");
  GifColorType colours[2] = {{colour.r, colour.g, colour.b}, {0, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  EGifPutScreenDesc(gif, width, height, 1, 0, map);
  EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr);
  std::vector<GifPixelType> line(static_cast<std::size_t>(width), 0);
  for (int y = 0; y < height; ++y) EGifPutLine(gif, line.data(), width);
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

}  // namespace

std::string make_image(ImageFormat format, int width, int height, bool flat, Colour colour) {
  const auto rgba = rgba_pixels(width, height, flat, colour);
  switch (format) {
    case ImageFormat::Jpeg: {
      image::Rgb rgb{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3), {}};
      for (std::size_t i = 0; i < std::size_t(width) * height; ++i)
        std::memcpy(&rgb.pixels[i * 3], &rgba[i * 4], 3);
      auto jpeg = image::encode_jpeg(rgb, 90);
      if (!jpeg) throw std::runtime_error(jpeg.error().text());
      return std::string(jpeg->begin(), jpeg->end());
    }
    case ImageFormat::Png: {
      png_image png;
      std::memset(&png, 0, sizeof png);
      png.version = PNG_IMAGE_VERSION;
      png.width = static_cast<png_uint_32>(width);
      png.height = static_cast<png_uint_32>(height);
      png.format = PNG_FORMAT_RGBA;
      png_alloc_size_t size = 0;
      png_image_write_to_memory(&png, nullptr, &size, 0, rgba.data(), 0, nullptr);
      std::string out(size, '\0');
      if (!png_image_write_to_memory(&png, out.data(), &size, 0, rgba.data(), 0, nullptr))
        throw std::runtime_error(png.message);
      out.resize(size);
      return out;
    }
    case ImageFormat::Gif:
      return make_gif(width, height, colour);
    case ImageFormat::Webp: {
      std::uint8_t* data = nullptr;
      const size_t size = WebPEncodeRGBA(rgba.data(), width, height, width * 4, 90, &data);
      if (size == 0) throw std::runtime_error("WebPEncodeRGBA");
      std::string out(reinterpret_cast<char*>(data), size);
      WebPFree(data);
      return out;
    }
  }
  return {};
}

}  // namespace testing_support
