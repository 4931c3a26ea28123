#include "core/image/image.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace image {
namespace {

using Bytes = std::span<const std::uint8_t>;

Error too_large(std::uint64_t needed) {
  return Error::io("image needs " + std::to_string(needed) + " bytes to decode, more than " +
                   std::to_string(kMaxDecodeBytes));
}

bool starts_with(Bytes data, std::string_view magic, std::size_t offset = 0) {
  if (data.size() < offset + magic.size()) return false;
  return std::memcmp(data.data() + offset, magic.data(), magic.size()) == 0;
}

// libjpeg reports fatal errors by calling error_exit; we jump back out.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_on_error(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

void jpeg_quiet(j_common_ptr) {}

Result<Rgb> decode_jpeg(Bytes data, int fit_box) {
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_on_error;
  error.manager.output_message = jpeg_quiet;
  Rgb out;
  std::vector<std::uint8_t> cmyk_row;
  // Nothing with a destructor is created between setjmp and the last call
  // that may jump; `out` and `cmyk_row` exist before it.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return Error::io(error.message);
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&info, TRUE);
  const std::uint64_t needed = std::uint64_t{info.image_width} * info.image_height *
                               static_cast<std::uint64_t>(std::max(info.num_components, 1));
  if (needed > kMaxDecodeBytes) {
    jpeg_destroy_decompress(&info);
    return too_large(needed);
  }
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  if (fit_box > 0) {
    const Size want = fit_size(static_cast<int>(info.image_width),
                               static_cast<int>(info.image_height), fit_box);
    info.scale_num = 1;
    for (unsigned denom : {8u, 4u, 2u, 1u}) {
      info.scale_denom = denom;
      jpeg_calc_output_dimensions(&info);
      if (static_cast<int>(info.output_width) >= want.width &&
          static_cast<int>(info.output_height) >= want.height)
        break;
    }
  }
  jpeg_start_decompress(&info);
  out.original = {static_cast<int>(info.image_width), static_cast<int>(info.image_height)};
  out.width = static_cast<int>(info.output_width);
  out.height = static_cast<int>(info.output_height);
  out.pixels.resize(std::size_t{info.output_width} * info.output_height * 3);
  if (cmyk) cmyk_row.resize(std::size_t{info.output_width} * 4);
  // Adobe writes CMYK inverted, which is what nearly every CMYK JPEG is.
  const bool inverted = info.saw_Adobe_marker;
  while (info.output_scanline < info.output_height) {
    std::uint8_t* row = out.pixels.data() + std::size_t{info.output_scanline} * info.output_width * 3;
    JSAMPROW target = cmyk ? cmyk_row.data() : row;
    jpeg_read_scanlines(&info, &target, 1);
    if (!cmyk) continue;
    for (std::size_t x = 0; x < info.output_width; ++x) {
      int c = cmyk_row[x * 4], m = cmyk_row[x * 4 + 1], y = cmyk_row[x * 4 + 2],
          k = cmyk_row[x * 4 + 3];
      if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      row[x * 3] = static_cast<std::uint8_t>(c * k / 255);
      row[x * 3 + 1] = static_cast<std::uint8_t>(m * k / 255);
      row[x * 3 + 2] = static_cast<std::uint8_t>(y * k / 255);
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return out;
}

Result<Rgb> decode_png(Bytes data) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size()))
    return Error::io(png.message);
  const std::uint64_t needed = std::uint64_t{png.width} * png.height * PNG_IMAGE_PIXEL_SIZE(png.format);
  if (needed > kMaxDecodeBytes) {
    png_image_free(&png);
    return too_large(needed);
  }
  png.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, rgba.data(), 0, nullptr)) {
    std::string message = png.message;
    png_image_free(&png);
    return Error::io(message);
  }
  Rgb out{static_cast<int>(png.width), static_cast<int>(png.height), {}, {}};
  out.pixels.resize(std::size_t{png.width} * png.height * 3);
  for (std::size_t i = 0, n = std::size_t{png.width} * png.height; i < n; ++i)
    std::memcpy(&out.pixels[i * 3], &rgba[i * 4], 3);
  return out;
}

struct GifSource {
  Bytes data;
  std::size_t pos = 0;
};

int gif_read(GifFileType* gif, GifByteType* buffer, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length),
                                              source->data.size() - source->pos);
  std::memcpy(buffer, source->data.data() + source->pos, n);
  source->pos += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};

// The first frame over a black canvas (transparent pixels keep the black,
// as they would after dropping an alpha channel).
// giflib has no text for some of its codes.
Error gif_error(int code) {
  const char* text = GifErrorString(code);
  return Error::io(text != nullptr ? text : "GIF decoding failed");
}

Result<Rgb> decode_gif(Bytes data) {
  GifSource source{data, 0};
  int code = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, gif_read, &code));
  if (!gif) return gif_error(code);
  const auto fail = [&] { return gif_error(gif->Error); };
  const std::uint64_t canvas = std::uint64_t(gif->SWidth) * gif->SHeight * 4;
  if (canvas > kMaxDecodeBytes) return too_large(canvas);
  if (gif->SWidth <= 0 || gif->SHeight <= 0) return Error::io("GIF has no area");
  Rgb out{gif->SWidth, gif->SHeight, {}, {}};
  out.pixels.assign(std::size_t(out.width) * out.height * 3, 0);
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return fail();
    if (type == TERMINATE_RECORD_TYPE) return Error::io("GIF holds no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int ext_code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &ext_code, &ext) == GIF_ERROR) return fail();
      if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4)
        transparent = (ext[1] & 1) ? ext[4] : -1;
      while (ext != nullptr)
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return fail();
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return fail();
    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr) return Error::io("GIF without a colour table");
    if (desc.Width <= 0 || desc.Height <= 0) return Error::io("GIF frame has no area");
    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    const auto put_row = [&](int y) {
      const int cy = desc.Top + y;
      if (cy < 0 || cy >= out.height) return;
      for (int x = 0; x < desc.Width; ++x) {
        const int cx = desc.Left + x;
        const int index = line[static_cast<std::size_t>(x)];
        if (cx < 0 || cx >= out.width || index == transparent || index >= map->ColorCount) continue;
        std::uint8_t* p = &out.pixels[(std::size_t(cy) * out.width + cx) * 3];
        p[0] = map->Colors[index].Red;
        p[1] = map->Colors[index].Green;
        p[2] = map->Colors[index].Blue;
      }
    };
    if (desc.Interlace) {
      constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) {
          if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) return fail();
          put_row(y);
        }
    } else {
      for (int y = 0; y < desc.Height; ++y) {
        if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) return fail();
        put_row(y);
      }
    }
    return out;
  }
}

Result<Rgb> decode_webp(Bytes data) {
  int width = 0, height = 0;
  if (!WebPGetInfo(data.data(), data.size(), &width, &height))
    return Error::io("invalid WebP header");
  const std::uint64_t needed = std::uint64_t(width) * height * 4;
  if (needed > kMaxDecodeBytes) return too_large(needed);
  std::uint8_t* decoded = WebPDecodeRGB(data.data(), data.size(), &width, &height);
  if (decoded == nullptr) return Error::io("WebP decoding failed");
  Rgb out{width, height,
          std::vector<std::uint8_t>(decoded, decoded + std::size_t(width) * height * 3), {}};
  WebPFree(decoded);
  return out;
}

// For each output index along one axis, the source indices and weights that
// make it; the weights of one output sum to 1.
struct AxisWeights {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // `stride` per output
  int stride = 0;
};

AxisWeights axis_weights(int source, int target) {
  AxisWeights axis;
  axis.first.resize(static_cast<std::size_t>(target));
  axis.count.resize(static_cast<std::size_t>(target));
  const double scale = static_cast<double>(source) / target;
  if (target <= source) {
    axis.stride = static_cast<int>(std::ceil(scale)) + 1;
    axis.weights.assign(static_cast<std::size_t>(target) * axis.stride, 0.f);
    for (int i = 0; i < target; ++i) {
      const double start = i * scale, end = std::min<double>((i + 1) * scale, source);
      const int first = static_cast<int>(std::floor(start));
      int n = 0;
      for (int j = first; j < end && n < axis.stride; ++j, ++n) {
        const double covered = std::min<double>(j + 1, end) - std::max<double>(j, start);
        axis.weights[static_cast<std::size_t>(i) * axis.stride + n] = static_cast<float>(covered / scale);
      }
      axis.first[i] = first;
      axis.count[i] = n;
    }
  } else {
    axis.stride = 2;
    axis.weights.assign(static_cast<std::size_t>(target) * 2, 0.f);
    for (int i = 0; i < target; ++i) {
      const double center = std::clamp((i + 0.5) * scale - 0.5, 0.0, source - 1.0);
      const int first = static_cast<int>(std::floor(center));
      const double frac = center - first;
      axis.first[i] = first;
      axis.count[i] = first + 1 < source ? 2 : 1;
      axis.weights[static_cast<std::size_t>(i) * 2] = static_cast<float>(axis.count[i] == 2 ? 1 - frac : 1);
      axis.weights[static_cast<std::size_t>(i) * 2 + 1] = static_cast<float>(frac);
    }
  }
  return axis;
}

Error encode_error(const char* message) { return Error::io(message); }

}  // namespace

Size fit_size(int width, int height, int box) {
  if (width <= 0 || height <= 0) return {1, 1};
  const double ratio = std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
  const auto side = [&](int v) { return std::max(1, static_cast<int>(std::round(v * ratio))); };
  return {side(width), side(height)};
}

Result<Rgb> decode(std::span<const std::uint8_t> data, int fit_box) {
  auto decoded = [&]() -> Result<Rgb> {
    if (starts_with(data, "\xFF\xD8\xFF")) return decode_jpeg(data, fit_box);
    if (starts_with(data, "\x89PNG\r\n\x1A\n")) return decode_png(data);
    if (starts_with(data, "GIF87a") || starts_with(data, "GIF89a")) return decode_gif(data);
    if (starts_with(data, "RIFF") && starts_with(data, "WEBP", 8)) return decode_webp(data);
    return Error::io("unknown or unsupported image format");
  }();
  if (decoded && decoded->original.width == 0) decoded->original = {decoded->width, decoded->height};
  return decoded;
}

Rgb resize(const Rgb& source, Size size) {
  const AxisWeights across = axis_weights(source.width, size.width);
  const AxisWeights down = axis_weights(source.height, size.height);
  // Rows first: the wide pass runs once per source row and narrows it.
  std::vector<float> narrowed(std::size_t(source.height) * size.width * 3);
  for (int y = 0; y < source.height; ++y) {
    const std::uint8_t* row = &source.pixels[std::size_t(y) * source.width * 3];
    float* out = &narrowed[std::size_t(y) * size.width * 3];
    for (int x = 0; x < size.width; ++x) {
      const float* w = &across.weights[std::size_t(x) * across.stride];
      const std::uint8_t* p = row + std::size_t(across.first[x]) * 3;
      float r = 0, g = 0, b = 0;
      for (int k = 0; k < across.count[x]; ++k, p += 3) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
      }
      out[x * 3] = r;
      out[x * 3 + 1] = g;
      out[x * 3 + 2] = b;
    }
  }
  Rgb out{size.width, size.height,
          std::vector<std::uint8_t>(std::size_t(size.width) * size.height * 3), size};
  const std::size_t row_len = std::size_t(size.width) * 3;
  std::vector<float> sum(row_len);
  for (int y = 0; y < size.height; ++y) {
    std::fill(sum.begin(), sum.end(), 0.f);
    const float* w = &down.weights[std::size_t(y) * down.stride];
    for (int k = 0; k < down.count[y]; ++k) {
      const float* src = &narrowed[std::size_t(down.first[y] + k) * row_len];
      for (std::size_t i = 0; i < row_len; ++i) sum[i] += w[k] * src[i];
    }
    std::uint8_t* dst = &out.pixels[std::size_t(y) * row_len];
    for (std::size_t i = 0; i < row_len; ++i)
      dst[i] = static_cast<std::uint8_t>(std::clamp(sum[i] + 0.5f, 0.f, 255.f));
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode_jpeg(const Rgb& image, int quality) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != std::size_t(image.width) * image.height * 3)
    return encode_error("image has no pixels or the wrong number of them");
  jpeg_compress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_on_error;
  error.manager.output_message = jpeg_quiet;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return Error::io(error.message);
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&image.pixels[std::size_t(info.next_scanline) * image.width * 3]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

}  // namespace image
