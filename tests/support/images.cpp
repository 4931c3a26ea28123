/*
 * Makes small image files in memory for tests, each returned as a string of encoded bytes. Still
 * images start from one RGBA raster, flat or a gradient, which goes to the encoder for the wanted
 * format; GIFs and the PNG variants write their own rows instead. Animations draw one flat colour
 * per frame, with an optional blank strip at the left of the first. The libraries hand output over
 * either through a callback that appends to the string or in a buffer they allocate, which is
 * copied and then released with the matching call.
 */
#include "tests/support/images.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/image/image.h"

namespace testing_support {
namespace {

// Four bytes a pixel, rows from the top without padding. A gradient ignores `colour` and is
// opaque: red grows to the right and green downwards, so a flipped or cropped picture can be told
// apart.
std::vector<std::uint8_t> rgba_pixels(int width, int height, bool flat, Colour colour) {
  std::vector<std::uint8_t> px(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &px[(std::size_t(y) * width + x) * 4];
      if (flat) {
        p[0] = colour.r, p[1] = colour.g, p[2] = colour.b, p[3] = colour.a;
      } else {
        // Scaled so the last column reaches 255: a width of 3 gives 0, 127 and 255. The max keeps
        // a width of 1 from dividing by zero.
        p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1));
        p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1));
        p[2] = 64, p[3] = 255;
      }
    }
  return px;
}

// UserData is the string given to EGifOpen. Returning the full length tells giflib that the write
// succeeded.
int gif_write(GifFileType* gif, const GifByteType* data, int length) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), length);
  return length;
}

std::string make_gif(int width, int height, Colour colour) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &error);
  if (gif == nullptr) throw std::runtime_error("EGifOpen");
  // giflib takes only colour maps whose size is a power of two, so a black entry that no pixel
  // uses goes beside the wanted colour. Alpha is dropped.
  GifColorType colours[2] = {{colour.r, colour.g, colour.b}, {0, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  EGifPutScreenDesc(gif, width, height, 1, 0, map);
  EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr);
  std::vector<GifPixelType> line(static_cast<std::size_t>(width), 0);
  for (int y = 0; y < height; ++y) EGifPutLine(gif, line.data(), width);
  // Closing writes the end of the file into `out`, so the string is complete only after this. The
  // screen descriptor holds its own copy of the map, which is why ours is freed separately.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

// libjpeg's own progressive scan script, which our encoder never writes.
std::string make_progressive_jpeg(int width, int height, const std::vector<std::uint8_t>& rgba) {
  jpeg_compress_struct info;
  jpeg_error_mgr error;
  // The error handler must be in place before jpeg_create_compress, which may already report
  // through it.
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer and size zero, libjpeg allocates the memory itself and leaves it to the
  // caller to free.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that is set first. Quality and the
  // progressive script then change the defaults, and would be lost if set before them.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(std::size_t(width) * 3);
  // jpeg_write_scanlines advances next_scanline, which ends the loop. Each pass copies three bytes
  // of every four, dropping alpha.
  while (info.next_scanline < info.image_height) {
    const std::uint8_t* in = &rgba[std::size_t(info.next_scanline) * width * 4];
    for (int x = 0; x < width; ++x)
      std::memcpy(&row[std::size_t(x) * 3], in + std::size_t(x) * 4, 3);
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  // The buffer's address and size are final only once compression has finished. Destroying the
  // compressor does not free the buffer, so it is copied out and freed below.
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

}  // namespace

// Throws when an encoder reports failure, so a test does not go on with a broken picture. JPEG
// loses the alpha of `colour`.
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
      // The first call has no memory to write to and only reports the size needed; the second
      // encodes. A row stride of 0 means rows are packed without gaps.
      png_image_write_to_memory(&png, nullptr, &size, 0, rgba.data(), 0, nullptr);
      std::string out(size, '\0');
      if (!png_image_write_to_memory(&png, out.data(), &size, 0, rgba.data(), 0, nullptr))
        throw std::runtime_error(png.message);
      // The second call sets `size` to the bytes really written, so the string is cut to that.
      out.resize(size);
      return out;
    }
    case ImageFormat::Gif:
      // Passes the colour and not the raster, so `flat` makes no difference to a GIF.
      return make_gif(width, height, colour);
    case ImageFormat::JpegProgressive:
      return make_progressive_jpeg(width, height, rgba);
    case ImageFormat::Webp:
    case ImageFormat::WebpLossless: {
      std::uint8_t* data = nullptr;
      const size_t size =
          format == ImageFormat::Webp
              ? WebPEncodeRGBA(rgba.data(), width, height, width * 4, 90, &data)
              : WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &data);
      // WebP's simple encoders return 0 on failure. On success `data` is the library's memory, to
      // be released with WebPFree.
      if (size == 0) throw std::runtime_error("WebPEncodeRGBA");
      std::string out(reinterpret_cast<char*>(data), size);
      WebPFree(data);
      return out;
    }
  }
  return {};
}

namespace {

void png_append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))
      ->append(reinterpret_cast<const char*>(data), length);
}

}  // namespace

// Uses libpng's row interface, since the simplified one in make_image offers no choice of
// interlacing. All kinds have 8 bits a sample and no alpha.
std::string make_png(int width, int height, PngKind kind, bool gradient, Colour colour) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_append, nullptr);
  const int type = kind == PngKind::Grey      ? PNG_COLOR_TYPE_GRAY
                   : kind == PngKind::Palette ? PNG_COLOR_TYPE_PALETTE
                                              : PNG_COLOR_TYPE_RGB;
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               type, kind == PngKind::InterlacedRgb ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[1] = {{colour.r, colour.g, colour.b}};
  // The palette has to be set before png_write_info, which writes it out. It has a single entry,
  // so every pixel is index 0 and `gradient` has no effect on this kind.
  if (kind == PngKind::Palette) png_set_PLTE(png, info, palette, 1);
  png_write_info(png, info);
  const int channels = kind == PngKind::InterlacedRgb ? 3 : 1;
  const auto fill_row = [&](std::vector<std::uint8_t>& row, int y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &row[std::size_t(x) * channels];
      if (kind == PngKind::Palette) {
        p[0] = 0;
      } else if (kind == PngKind::Grey) {
        // A flat grey image takes its level from the red component alone.
        p[0] = gradient ? static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1)) : colour.r;
      } else if (gradient) {
        p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1));
        p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1));
        p[2] = 64;
      } else {
        p[0] = colour.r, p[1] = colour.g, p[2] = colour.b;
      }
    }
  };
  std::vector<std::uint8_t> row(std::size_t(width) * channels);
  if (kind == PngKind::InterlacedRgb) {
    // libpng picks each pass's pixels out of whole rows, so it needs them all.
    std::vector<std::uint8_t> all(std::size_t(width) * height * channels);
    std::vector<png_bytep> rows(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
      fill_row(row, y);
      std::copy(row.begin(), row.end(), all.begin() + std::ptrdiff_t(y) * width * channels);
      // These pointers stay valid because `all` already has its full size and never grows.
      rows[y] = &all[std::size_t(y) * width * channels];
    }
    png_write_image(png, rows.data());
  } else {
    for (int y = 0; y < height; ++y) {
      // Flat rows are all alike, so the first is filled once and written again for each line.
      if (y == 0 || gradient) fill_row(row, y);
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string make_flat_gif(int width, int height, Colour colour) {
  return make_gif(width, height, colour);
}

// `format` only decides between GIF and WebP: any value but Gif gives a WebP animation with the
// default encoder settings. `first_left` is the number of columns the first frame leaves
// uncovered.
std::string make_animation(ImageFormat format, int width, int height,
                           const std::vector<Colour>& frames, int first_left) {
  if (format == ImageFormat::Gif) {
    std::string out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, gif_write, &error);
    if (gif == nullptr) throw std::runtime_error("EGifOpen");
    // Eight entries, a power of two as giflib needs, with entry i holding the colour of frame i.
    // Entries without a frame stay black.
    std::vector<GifColorType> colours(8);
    for (std::size_t i = 0; i < frames.size() && i < colours.size(); ++i)
      colours[i] = {frames[i].r, frames[i].g, frames[i].b};
    ColorMapObject* map = GifMakeMapObject(8, colours.data());
    EGifPutScreenDesc(gif, width, height, 3, 0, map);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // The strip is left out by placing a narrower image: with a width of 10 and first_left 3,
      // the first frame covers columns 3 to 9 and is 7 wide. Later frames cover the whole screen.
      const int left = i == 0 ? first_left : 0;
      const GifByteType control[4] = {0, 10, 0, 0};  // a tenth of a second, no transparency
      // A graphics control block applies to the image after it, so it is written before each
      // descriptor.
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
      EGifPutImageDesc(gif, left, 0, width - left, height, false, nullptr);
      std::vector<GifPixelType> line(static_cast<std::size_t>(width - left),
                                     static_cast<GifPixelType>(i));
      for (int y = 0; y < height; ++y) EGifPutLine(gif, line.data(), width - left);
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
  }
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  int timestamp = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto rgba = rgba_pixels(width, height, true, frames[i]);
    // WebP frames are added at full canvas size, so here the strip is made by clearing the alpha
    // byte of the first frame's leftmost pixels.
    if (i == 0)
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < first_left; ++x) rgba[(std::size_t(y) * width + x) * 4 + 3] = 0;
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.width = width;
    picture.height = height;
    // Set before the import, which otherwise converts the pixels to YUV.
    picture.use_argb = 1;
    WebPPictureImportRGBA(&picture, rgba.data(), width * 4);
    WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
    WebPPictureFree(&picture);
    // Timestamps are start times in milliseconds, so this matches the GIF's tenth of a second.
    timestamp += 100;
  }
  // A null frame marks the end and gives the last frame its length: three frames start at 0, 100
  // and 200, and this one at 300.
  WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
  WebPData data;
  WebPDataInit(&data);
  if (!WebPAnimEncoderAssemble(encoder, &data)) throw std::runtime_error("WebPAnimEncoderAssemble");
  // Copied before WebPDataClear frees the assembled bytes.
  std::string out(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return out;
}

}  // namespace testing_support
