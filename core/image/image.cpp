#include "core/image/image.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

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

// For each output index along one axis, the source indices and weights that
// make it; the weights of one output sum to 1.
struct AxisWeights {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // `stride` per output
  int stride = 0;
};

int axis_stride(int source, int target) {
  if (target > source) return 2;
  return static_cast<int>(std::ceil(static_cast<double>(source) / target)) + 1;
}

AxisWeights axis_weights(int source, int target) {
  AxisWeights axis;
  axis.first.resize(static_cast<std::size_t>(target));
  axis.count.resize(static_cast<std::size_t>(target));
  axis.stride = axis_stride(source, target);
  axis.weights.assign(static_cast<std::size_t>(target) * axis.stride, 0.f);
  const double scale = static_cast<double>(source) / target;
  if (target <= source) {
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

// The same weights seen from the source side: for source index j, the
// outputs it feeds, entries start[j] .. start[j+1].
struct Scatter {
  std::vector<int> start;
  std::vector<int> output;
  std::vector<float> weight;
};

Scatter invert(const AxisWeights& axis, int source) {
  Scatter s;
  s.start.assign(static_cast<std::size_t>(source) + 1, 0);
  const int target = static_cast<int>(axis.first.size());
  for (int i = 0; i < target; ++i)
    for (int k = 0; k < axis.count[i]; ++k) ++s.start[static_cast<std::size_t>(axis.first[i] + k) + 1];
  for (int j = 0; j < source; ++j) s.start[j + 1] += s.start[j];
  s.output.resize(static_cast<std::size_t>(s.start.back()));
  s.weight.resize(s.output.size());
  std::vector<int> next(s.start.begin(), s.start.end() - 1);
  for (int i = 0; i < target; ++i)
    for (int k = 0; k < axis.count[i]; ++k) {
      const int at = next[static_cast<std::size_t>(axis.first[i] + k)]++;
      s.output[at] = i;
      s.weight[at] = axis.weights[static_cast<std::size_t>(i) * axis.stride + k];
    }
  return s;
}

// Takes decoded pixels a run of one source row at a time, in any order,
// and keeps only what the output needs: the image itself when no scaling is
// asked for, else the box filter's running sums at the output size. Pixels
// never delivered stay black.
class Sink {
 public:
  // What a sink from `source` to `target` allocates.
  static std::uint64_t bytes_needed(Size source, Size target) {
    if (source == target) return std::uint64_t(source.width) * source.height * 3;
    const auto axis = [](int s, int t) {
      const std::uint64_t entries = std::uint64_t(t) * axis_stride(s, t);
      // forward weights and indices, then the inverted copy
      return entries * 4 + std::uint64_t(t) * 8 + entries * 8 + (std::uint64_t(s) + 1) * 8;
    };
    return axis(source.width, target.width) + axis(source.height, target.height) +
           std::uint64_t(target.width) * target.height * 3 * 4 + std::uint64_t(target.width) * 3 * 4;
  }

  Sink(Size source, Size target) : source_(source), target_(target) {
    if (direct()) {
      pixels_.assign(std::size_t(source.width) * source.height * 3, 0);
      return;
    }
    across_ = axis_weights(source.width, target.width);
    across_scatter_ = invert(across_, source.width);
    down_scatter_ = invert(axis_weights(source.height, target.height), source.height);
    sums_.assign(std::size_t(target.width) * target.height * 3, 0.f);
    row_.assign(std::size_t(target.width) * 3, 0.f);
  }

  // `count` pixels of source row `y`, RGB, at x0, x0 + step, ...; the
  // caller keeps them inside the image.
  void put(int y, int x0, int step, int count, const std::uint8_t* rgb) {
    if (direct()) {
      std::uint8_t* out = &pixels_[std::size_t(y) * source_.width * 3];
      if (step == 1) {
        std::memcpy(out + std::size_t(x0) * 3, rgb, std::size_t(count) * 3);
        return;
      }
      for (int k = 0; k < count; ++k)
        std::memcpy(out + (std::size_t(x0) + std::size_t(k) * step) * 3, rgb + std::size_t(k) * 3, 3);
      return;
    }
    if (x0 == 0 && step == 1 && count == source_.width) {
      narrow_full(rgb);
    } else {
      std::fill(row_.begin(), row_.end(), 0.f);
      for (int k = 0; k < count; ++k) {
        const int x = x0 + k * step;
        const std::uint8_t* p = rgb + std::size_t(k) * 3;
        for (int e = across_scatter_.start[x]; e < across_scatter_.start[x + 1]; ++e) {
          float* o = &row_[std::size_t(across_scatter_.output[e]) * 3];
          const float w = across_scatter_.weight[e];
          o[0] += w * p[0];
          o[1] += w * p[1];
          o[2] += w * p[2];
        }
      }
    }
    const std::size_t row_len = row_.size();
    for (int e = down_scatter_.start[y]; e < down_scatter_.start[y + 1]; ++e) {
      float* sum = &sums_[std::size_t(down_scatter_.output[e]) * row_len];
      const float w = down_scatter_.weight[e];
      for (std::size_t i = 0; i < row_len; ++i) sum[i] += w * row_[i];
    }
  }

  Rgb finish(Size original) && {
    Rgb out{target_.width, target_.height, {}, original};
    if (direct()) {
      out.pixels = std::move(pixels_);
      return out;
    }
    out.pixels.resize(sums_.size());
    for (std::size_t i = 0; i < sums_.size(); ++i)
      out.pixels[i] = static_cast<std::uint8_t>(std::clamp(sums_[i] + 0.5f, 0.f, 255.f));
    return out;
  }

 private:
  bool direct() const { return source_ == target_; }

  void narrow_full(const std::uint8_t* rgb) {
    for (int x = 0; x < target_.width; ++x) {
      const float* w = &across_.weights[std::size_t(x) * across_.stride];
      const std::uint8_t* p = rgb + std::size_t(across_.first[x]) * 3;
      float r = 0, g = 0, b = 0;
      for (int k = 0; k < across_.count[x]; ++k, p += 3) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
      }
      row_[std::size_t(x) * 3] = r;
      row_[std::size_t(x) * 3 + 1] = g;
      row_[std::size_t(x) * 3 + 2] = b;
    }
  }

  Size source_, target_;
  std::vector<std::uint8_t> pixels_;
  AxisWeights across_;
  Scatter across_scatter_, down_scatter_;
  std::vector<float> sums_;
  std::vector<float> row_;
};

Size target_for(Size full, int fit_box) {
  return fit_box > 0 ? fit_size(full.width, full.height, fit_box) : full;
}

// ---------------------------------------------------------------- JPEG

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

// What libjpeg keeps for a progressive or multi-scan file: every DCT
// coefficient of the image, two bytes each.
std::uint64_t jpeg_coefficient_bytes(const jpeg_decompress_struct& info) {
  if (!jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&info))) return 0;
  std::uint64_t total = 0;
  for (int c = 0; c < info.num_components; ++c) {
    const jpeg_component_info& comp = info.comp_info[c];
    const std::uint64_t rows = (std::uint64_t(comp.height_in_blocks) + comp.v_samp_factor - 1) /
                               comp.v_samp_factor * comp.v_samp_factor;
    total += std::uint64_t(comp.width_in_blocks) * rows * DCTSIZE2 * sizeof(JCOEF);
  }
  return total;
}

struct JpegJob {
  std::optional<Sink> sink;
  std::vector<std::uint8_t> row;
  std::vector<std::uint8_t> cmyk_row;
  Size original;
};

Result<Rgb> decode_jpeg(Bytes data, int fit_box) {
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_on_error;
  error.manager.output_message = jpeg_quiet;
  // Everything that changes after setjmp lives behind this pointer, so a
  // jump back finds it as it was left.
  const auto job = std::make_unique<JpegJob>();
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return Error::io(error.message);
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&info, TRUE);
  job->original = {static_cast<int>(info.image_width), static_cast<int>(info.image_height)};
  const Size target = target_for(job->original, fit_box);
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  info.scale_num = 1;
  info.scale_denom = 1;
  if (fit_box > 0) {
    for (unsigned denom : {8u, 4u, 2u, 1u}) {
      info.scale_denom = denom;
      jpeg_calc_output_dimensions(&info);
      if (static_cast<int>(info.output_width) >= target.width &&
          static_cast<int>(info.output_height) >= target.height)
        break;
    }
  }
  jpeg_calc_output_dimensions(&info);
  const Size scaled{static_cast<int>(info.output_width), static_cast<int>(info.output_height)};
  // libjpeg's own working rows come to a few per component, sample size 2.
  const std::uint64_t own = Sink::bytes_needed(scaled, target) +
                            std::uint64_t(info.output_width) * 7 +
                            std::uint64_t(info.image_width) * info.num_components * 2 * 48;
  const std::uint64_t needed = own + jpeg_coefficient_bytes(info);
  if (needed > kMaxDecodeBytes) {
    jpeg_destroy_decompress(&info);
    return too_large(needed);
  }
  // libjpeg refuses on its own past what is left of the budget.
  info.mem->max_memory_to_use = static_cast<long>(kMaxDecodeBytes - own);
  job->sink.emplace(scaled, target);
  job->row.resize(std::size_t{info.output_width} * 3);
  if (cmyk) job->cmyk_row.resize(std::size_t{info.output_width} * 4);
  jpeg_start_decompress(&info);
  // Adobe writes CMYK inverted, which is what nearly every CMYK JPEG is.
  const bool inverted = info.saw_Adobe_marker;
  while (info.output_scanline < info.output_height) {
    const int y = static_cast<int>(info.output_scanline);
    std::uint8_t* row = job->row.data();
    JSAMPROW target_row = cmyk ? job->cmyk_row.data() : row;
    if (jpeg_read_scanlines(&info, &target_row, 1) != 1) break;
    if (cmyk) {
      const std::uint8_t* in = job->cmyk_row.data();
      for (std::size_t x = 0; x < info.output_width; ++x) {
        int c = in[x * 4], m = in[x * 4 + 1], ye = in[x * 4 + 2], k = in[x * 4 + 3];
        if (!inverted) c = 255 - c, m = 255 - m, ye = 255 - ye, k = 255 - k;
        row[x * 3] = static_cast<std::uint8_t>(c * k / 255);
        row[x * 3 + 1] = static_cast<std::uint8_t>(m * k / 255);
        row[x * 3 + 2] = static_cast<std::uint8_t>(ye * k / 255);
      }
    }
    job->sink->put(y, 0, 1, scaled.width, row);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return std::move(*job->sink).finish(job->original);
}

// ---------------------------------------------------------------- PNG

struct PngJob {
  Bytes data;
  std::size_t pos = 0;
  // What libpng (and zlib through it) holds now, and may hold at most.
  std::uint64_t held = 0;
  std::uint64_t allowance = kMaxDecodeBytes;
  char message[200] = "PNG decoding failed";
  std::optional<Sink> sink;
  std::vector<std::uint8_t> row;
  Size original;
};

void png_on_read(png_structp png, png_bytep out, png_size_t length) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (length > job->data.size() - job->pos) png_error(png, "PNG data ends early");
  std::memcpy(out, job->data.data() + job->pos, length);
  job->pos += length;
}

void png_on_error(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", message);
  png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

// libpng's allocations, each with its size in front so the free can count it
// back; past the allowance libpng sees no memory and fails the decode.
constexpr std::size_t kPngHeader = alignof(std::max_align_t);

png_voidp png_on_malloc(png_structp png, png_alloc_size_t size) {
  auto* job = static_cast<PngJob*>(png_get_mem_ptr(png));
  if (job->held + size > job->allowance) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kPngHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  job->held += size;
  return block + kPngHeader;
}

void png_on_free(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kPngHeader;
  png_alloc_size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  static_cast<PngJob*>(png_get_mem_ptr(png))->held -= size;
  std::free(block);
}

// Row by row, each pass of an interlaced file as it comes: memory follows
// the width, not the area.
Result<Rgb> decode_png(Bytes data, int fit_box) {
  const auto job = std::make_unique<PngJob>();
  job->data = data;
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, job.get(), png_on_error, png_on_warning,
                                             job.get(), png_on_malloc, png_on_free);
  if (png == nullptr) return Error::io("cannot set up the PNG decoder");
  png_infop info = png_create_info_struct(png);
  struct Release {
    png_structp* png;
    png_infop* info;
    ~Release() { png_destroy_read_struct(png, info, nullptr); }
  } release{&png, &info};
  if (info == nullptr) return Error::io("cannot set up the PNG decoder");
  if (setjmp(png_jmpbuf(png))) return Error::io(job->message);
  png_set_read_fn(png, job.get(), png_on_read);
  png_read_info(png, info);
  const auto width = static_cast<int>(png_get_image_width(png, info));
  const auto height = static_cast<int>(png_get_image_height(png, info));
  const int interlace = png_get_interlace_type(png, info);
  job->original = {width, height};
  const Size target = target_for(job->original, fit_box);
  // libpng holds the current and the previous raw row, up to 8 bytes a pixel;
  // what it really takes is counted as it goes.
  const std::uint64_t own = Sink::bytes_needed(job->original, target) + std::uint64_t(width) * 3;
  const std::uint64_t needed = own + std::uint64_t(width) * 2 * 8 + job->held;
  if (needed > kMaxDecodeBytes) return too_large(needed);
  job->allowance = kMaxDecodeBytes - own;
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t(width) * 3) return Error::io("unexpected PNG row layout");
  job->sink.emplace(job->original, target);
  job->row.resize(std::size_t(width) * 3);
  if (interlace == PNG_INTERLACE_NONE) {
    for (int y = 0; y < height; ++y) {
      png_read_row(png, job->row.data(), nullptr);
      job->sink->put(y, 0, 1, width, job->row.data());
    }
  } else {
    // Without libpng's interlace handling each pass comes as its own small
    // image; its pixels go to their places in the whole one.
    for (int pass = 0; pass < 7; ++pass) {
      const int cols = static_cast<int>(PNG_PASS_COLS(png_uint_32(width), pass));
      const int rows = static_cast<int>(PNG_PASS_ROWS(png_uint_32(height), pass));
      if (cols == 0 || rows == 0) continue;
      for (int r = 0; r < rows; ++r) {
        png_read_row(png, job->row.data(), nullptr);
        job->sink->put(static_cast<int>(PNG_ROW_FROM_PASS_ROW(png_uint_32(r), pass)),
                       static_cast<int>(PNG_PASS_START_COL(pass)), 1 << PNG_PASS_COL_SHIFT(pass), cols,
                       job->row.data());
      }
    }
  }
  return std::move(*job->sink).finish(job->original);
}

// ---------------------------------------------------------------- GIF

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
// as they would after dropping an alpha channel), line by line.
// giflib has no text for some of its codes.
Error gif_error(int code) {
  const char* text = GifErrorString(code);
  return Error::io(text != nullptr ? text : "GIF decoding failed");
}

Result<Rgb> decode_gif(Bytes data, int fit_box) {
  GifSource source{data, 0};
  int code = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, gif_read, &code));
  if (!gif) return gif_error(code);
  const auto fail = [&] { return gif_error(gif->Error); };
  if (gif->SWidth <= 0 || gif->SHeight <= 0) return Error::io("GIF has no area");
  const Size canvas{gif->SWidth, gif->SHeight};
  const Size target = target_for(canvas, fit_box);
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
    const std::uint64_t needed = Sink::bytes_needed(canvas, target) + std::uint64_t(desc.Width) * 4;
    if (needed > kMaxDecodeBytes) return too_large(needed);
    Sink sink(canvas, target);
    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(desc.Width) * 3);
    // The part of each frame line that lies on the canvas.
    const int from = std::max(0, desc.Left), to = std::min(canvas.width, desc.Left + desc.Width);
    const auto put_row = [&](int y) {
      const int cy = desc.Top + y;
      if (cy < 0 || cy >= canvas.height || from >= to) return;
      for (int cx = from; cx < to; ++cx) {
        const int index = line[static_cast<std::size_t>(cx - desc.Left)];
        std::uint8_t* p = &rgb[std::size_t(cx - from) * 3];
        if (index == transparent || index >= map->ColorCount) {
          p[0] = p[1] = p[2] = 0;
          continue;
        }
        p[0] = map->Colors[index].Red;
        p[1] = map->Colors[index].Green;
        p[2] = map->Colors[index].Blue;
      }
      sink.put(cy, from, 1, to - from, rgb.data());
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
    return std::move(sink).finish(canvas);
  }
}

// ---------------------------------------------------------------- WebP

// What libwebp allocates to decode a picture of `full` size into `out`:
// a lossless bitstream keeps every pixel as ARGB while it decodes, an alpha
// plane is kept whole, lossy data needs a few macroblock rows.
std::uint64_t webp_bytes(const WebPBitstreamFeatures& features, Size full, Size out) {
  std::uint64_t bytes = std::uint64_t(out.width) * out.height * 3 + std::uint64_t(full.width) * 64 * 4;
  if (features.format == 2) bytes += std::uint64_t(full.width) * full.height * 4;
  else if (features.has_alpha) bytes += std::uint64_t(full.width) * full.height;
  return bytes;
}

const char* webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "WebP decoding ran out of memory";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "WebP feature not supported";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "WebP data ends early";
    default: return "WebP decoding failed";
  }
}

// One still picture (a whole file or one frame's data) decoded straight to
// `out` with libwebp's own area-averaging scaler.
Result<Rgb> decode_webp_picture(Bytes data, Size out) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return Error::io("WebP decoder version mismatch");
  const VP8StatusCode header = WebPGetFeatures(data.data(), data.size(), &config.input);
  if (header != VP8_STATUS_OK) return Error::io(webp_status_text(header));
  const Size full{config.input.width, config.input.height};
  const std::uint64_t needed = webp_bytes(config.input, full, out);
  if (needed > kMaxDecodeBytes) return too_large(needed);
  Rgb image{out.width, out.height, std::vector<std::uint8_t>(std::size_t(out.width) * out.height * 3), full};
  if (out != full) {
    config.options.use_scaling = 1;
    config.options.scaled_width = out.width;
    config.options.scaled_height = out.height;
  }
  config.output.colorspace = MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.pixels.data();
  config.output.u.RGBA.stride = out.width * 3;
  config.output.u.RGBA.size = image.pixels.size();
  const VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return Error::io(webp_status_text(status));
  return image;
}

struct DemuxCloser {
  void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};

// The first frame of an animation, over a black canvas.
Result<Rgb> decode_animated_webp(Bytes data, int fit_box) {
  WebPData whole{data.data(), data.size()};
  std::unique_ptr<WebPDemuxer, DemuxCloser> demux(WebPDemux(&whole));
  if (!demux) return Error::io("invalid animated WebP");
  const Size canvas{static_cast<int>(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH)),
                    static_cast<int>(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT))};
  if (canvas.width <= 0 || canvas.height <= 0) return Error::io("WebP canvas has no area");
  WebPIterator frame;
  if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return Error::io("animated WebP holds no frame");
  struct Release {
    WebPIterator* frame;
    ~Release() { WebPDemuxReleaseIterator(frame); }
  } release{&frame};
  const Size target = target_for(canvas, fit_box);
  const Bytes bits(frame.fragment.bytes, frame.fragment.size);
  if (frame.x_offset == 0 && frame.y_offset == 0 && frame.width == canvas.width &&
      frame.height == canvas.height) {
    auto picture = decode_webp_picture(bits, target);
    if (picture) picture->original = canvas;
    return picture;
  }
  // A frame smaller than the canvas is scaled by the canvas's ratio and put
  // in its place.
  const double rx = double(target.width) / canvas.width, ry = double(target.height) / canvas.height;
  const Size scaled{std::max(1, int(std::lround(frame.width * rx))),
                    std::max(1, int(std::lround(frame.height * ry)))};
  auto picture = decode_webp_picture(bits, scaled);
  if (!picture) return picture;
  Rgb out{target.width, target.height, std::vector<std::uint8_t>(std::size_t(target.width) * target.height * 3, 0),
          canvas};
  const int left = int(std::lround(frame.x_offset * rx)), top = int(std::lround(frame.y_offset * ry));
  for (int y = 0; y < scaled.height && top + y < target.height; ++y) {
    const int n = std::min(scaled.width, target.width - left);
    if (n <= 0) break;
    std::memcpy(&out.pixels[(std::size_t(top + y) * target.width + left) * 3],
                &picture->pixels[std::size_t(y) * scaled.width * 3], std::size_t(n) * 3);
  }
  return out;
}

Result<Rgb> decode_webp(Bytes data, int fit_box) {
  WebPBitstreamFeatures features;
  const VP8StatusCode header = WebPGetFeatures(data.data(), data.size(), &features);
  if (header != VP8_STATUS_OK) return Error::io("invalid WebP header");
  if (features.has_animation) return decode_animated_webp(data, fit_box);
  return decode_webp_picture(data, target_for({features.width, features.height}, fit_box));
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
  try {
    if (starts_with(data, "\xFF\xD8\xFF")) return decode_jpeg(data, fit_box);
    if (starts_with(data, "\x89PNG\r\n\x1A\n")) return decode_png(data, fit_box);
    if (starts_with(data, "GIF87a") || starts_with(data, "GIF89a")) return decode_gif(data, fit_box);
    if (starts_with(data, "RIFF") && starts_with(data, "WEBP", 8)) return decode_webp(data, fit_box);
    return Error::io("unknown or unsupported image format");
  } catch (const std::bad_alloc&) {
    // The budget counts what decoding needs, but the machine may still have
    // less to give; that is this image's failure, not the caller's.
    return Error::io("not enough memory to decode the image");
  }
}

Rgb resize(const Rgb& source, Size size) {
  if (size == Size{source.width, source.height}) return source;
  Sink sink({source.width, source.height}, size);
  for (int y = 0; y < source.height; ++y)
    sink.put(y, 0, 1, source.width, &source.pixels[std::size_t(y) * source.width * 3]);
  return std::move(sink).finish(size);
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
