#include "core/image/image.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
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
#include <new>
#include <optional>
#include <string_view>

namespace image {
namespace {

using Bytes = std::span<const std::uint8_t>;

Error too_large(std::uint64_t needed, std::string_view step = "decode") {
  return Error::io("image needs " + std::to_string(needed) + " bytes to " + std::string(step) +
                   ", more than " + std::to_string(kMaxDecodeBytes));
}

Error too_many_pixels(Size size) {
  return Error::io("image has " + std::to_string(size.width) + " x " + std::to_string(size.height) +
                   " pixels, more than " + std::to_string(kMaxDecodePixels));
}

bool is_too_many_pixels(Size size) {
  return std::uint64_t(std::max(size.width, 0)) * std::uint64_t(std::max(size.height, 0)) >
         kMaxDecodePixels;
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
        axis.weights[static_cast<std::size_t>(i) * axis.stride + n] =
            static_cast<float>(covered / scale);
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
      axis.weights[static_cast<std::size_t>(i) * 2] =
          static_cast<float>(axis.count[i] == 2 ? 1 - frac : 1);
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
    for (int k = 0; k < axis.count[i]; ++k)
      ++s.start[static_cast<std::size_t>(axis.first[i] + k) + 1];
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
    // the running sums, one row, and the bytes finish() makes beside the sums
    return axis(source.width, target.width) + axis(source.height, target.height) +
           std::uint64_t(target.width) * target.height * 3 * 4 +
           std::uint64_t(target.width) * 3 * 4 + std::uint64_t(target.width) * target.height * 3;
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
        std::memcpy(out + (std::size_t(x0) + std::size_t(k) * step) * 3, rgb + std::size_t(k) * 3,
                    3);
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

// Everything that changes after setjmp lives here, on the heap, so a jump
// back finds it as it was left.
struct JpegJob {
  jpeg_decompress_struct info{};
  JpegError error;
  // What our side of the decode takes, what libjpeg has asked its memory
  // manager for, and the total that went over the budget when one did.
  std::uint64_t own = 0;
  std::uint64_t held = 0;
  std::uint64_t refused = 0;
  jpeg_memory_mgr base{};  // libjpeg's own methods, which the counting ones call
  jpeg_progress_mgr progress{};
  std::optional<Sink> sink;
  std::vector<std::uint8_t> row;
  std::vector<std::uint8_t> cmyk_row;
  Size original;

  ~JpegJob() { jpeg_destroy_decompress(&info); }  // a second destroy does nothing
};

JpegJob& jpeg_job(j_common_ptr info) { return *static_cast<JpegJob*>(info->client_data); }

// Every request to libjpeg's memory manager passes here first; one that
// would take the decode past the budget fails it before anything is
// allocated. libjpeg asks for the coefficients of a progressive file, the
// largest part, as one virtual array.
void jpeg_count(j_common_ptr info, std::uint64_t bytes) {
  JpegJob& job = jpeg_job(info);
  if (job.own + job.held + bytes > kMaxDecodeBytes) {
    job.refused = job.own + job.held + bytes;
    ERREXIT(info, JERR_OUT_OF_MEMORY);
  }
  job.held += bytes;
}

void* jpeg_alloc_small(j_common_ptr info, int pool, std::size_t size) {
  jpeg_count(info, size);
  return jpeg_job(info).base.alloc_small(info, pool, size);
}

void* jpeg_alloc_large(j_common_ptr info, int pool, std::size_t size) {
  jpeg_count(info, size);
  return jpeg_job(info).base.alloc_large(info, pool, size);
}

JSAMPARRAY jpeg_alloc_sarray(j_common_ptr info, int pool, JDIMENSION per_row, JDIMENSION rows) {
  jpeg_count(info,
             std::uint64_t(rows) * (std::uint64_t(per_row) * sizeof(JSAMPLE) + sizeof(JSAMPROW)));
  return jpeg_job(info).base.alloc_sarray(info, pool, per_row, rows);
}

JBLOCKARRAY jpeg_alloc_barray(j_common_ptr info, int pool, JDIMENSION per_row, JDIMENSION rows) {
  jpeg_count(info,
             std::uint64_t(rows) * (std::uint64_t(per_row) * sizeof(JBLOCK) + sizeof(JBLOCKROW)));
  return jpeg_job(info).base.alloc_barray(info, pool, per_row, rows);
}

// Without a backing store a virtual array is realised whole.
jvirt_sarray_ptr jpeg_request_sarray(j_common_ptr info, int pool, boolean pre_zero,
                                     JDIMENSION per_row, JDIMENSION rows, JDIMENSION max_access) {
  jpeg_count(info,
             std::uint64_t(rows) * (std::uint64_t(per_row) * sizeof(JSAMPLE) + sizeof(JSAMPROW)));
  return jpeg_job(info).base.request_virt_sarray(info, pool, pre_zero, per_row, rows, max_access);
}

jvirt_barray_ptr jpeg_request_barray(j_common_ptr info, int pool, boolean pre_zero,
                                     JDIMENSION per_row, JDIMENSION rows, JDIMENSION max_access) {
  jpeg_count(info,
             std::uint64_t(rows) * (std::uint64_t(per_row) * sizeof(JBLOCK) + sizeof(JBLOCKROW)));
  return jpeg_job(info).base.request_virt_barray(info, pool, pre_zero, per_row, rows, max_access);
}

// libjpeg reads every scan of a progressive file in jpeg_start_decompress and
// reports each new one here, before it decodes it.
void jpeg_on_progress(j_common_ptr info) {
  auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
  if (decompress->input_scan_number > kMaxJpegScans) {
    auto* error = reinterpret_cast<JpegError*>(info->err);
    std::snprintf(error->message, sizeof error->message, "JPEG has more than %d scans",
                  kMaxJpegScans);
    std::longjmp(error->jump, 1);
  }
}

void count_jpeg_memory(JpegJob& job) {
  jpeg_memory_mgr& mem = *job.info.mem;
  job.base = mem;
  mem.alloc_small = jpeg_alloc_small;
  mem.alloc_large = jpeg_alloc_large;
  mem.alloc_sarray = jpeg_alloc_sarray;
  mem.alloc_barray = jpeg_alloc_barray;
  mem.request_virt_sarray = jpeg_request_sarray;
  mem.request_virt_barray = jpeg_request_barray;
}

Result<Rgb> decode_jpeg(Bytes data, int fit_box) {
  const auto job = std::make_unique<JpegJob>();
  jpeg_decompress_struct& info = job->info;
  info.err = jpeg_std_error(&job->error.manager);
  job->error.manager.error_exit = jpeg_on_error;
  job->error.manager.output_message = jpeg_quiet;
  info.client_data = job.get();
  if (setjmp(job->error.jump)) {
    if (job->refused != 0) return too_large(job->refused);
    return Error::io(job->error.message);
  }
  jpeg_create_decompress(&info);
  count_jpeg_memory(*job);
  job->progress.progress_monitor = jpeg_on_progress;
  info.progress = &job->progress;
  jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&info, TRUE);
  job->original = {static_cast<int>(info.image_width), static_cast<int>(info.image_height)};
  if (is_too_many_pixels(job->original)) return too_many_pixels(job->original);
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
  // Ours: the sink and one row of RGB (and of CMYK). libjpeg's part is
  // counted as it asks for it.
  job->own = Sink::bytes_needed(scaled, target) + std::uint64_t(info.output_width) * 7;
  if (job->own + job->held > kMaxDecodeBytes) return too_large(job->own + job->held);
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
  return std::move(*job->sink).finish(job->original);
}

// ---------------------------------------------------------------- PNG

struct PngJob {
  Bytes data;
  std::size_t pos = 0;
  // What libpng (and zlib through it) holds now, and may hold at most.
  std::uint64_t held = 0;
  std::uint64_t allowance = kMaxDecodeBytes;
  std::uint64_t refused = 0;  // the total that went over the budget, when one did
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
  if (job->held + size > job->allowance) {
    job->refused = kMaxDecodeBytes - job->allowance + job->held + size;
    return nullptr;
  }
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
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, job.get(), png_on_error,
                                             png_on_warning, job.get(), png_on_malloc, png_on_free);
  if (png == nullptr) return Error::io("cannot set up the PNG decoder");
  png_infop info = png_create_info_struct(png);
  struct Release {
    png_structp* png;
    png_infop* info;
    ~Release() { png_destroy_read_struct(png, info, nullptr); }
  } release{&png, &info};
  if (info == nullptr) return Error::io("cannot set up the PNG decoder");
  if (setjmp(png_jmpbuf(png)))
    return job->refused != 0 ? too_large(job->refused) : Error::io(job->message);
  png_set_read_fn(png, job.get(), png_on_read);
  png_read_info(png, info);
  const auto width = static_cast<int>(png_get_image_width(png, info));
  const auto height = static_cast<int>(png_get_image_height(png, info));
  const int interlace = png_get_interlace_type(png, info);
  job->original = {width, height};
  if (is_too_many_pixels(job->original)) return too_many_pixels(job->original);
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
  if (png_get_rowbytes(png, info) != std::size_t(width) * 3)
    return Error::io("unexpected PNG row layout");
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
                       static_cast<int>(PNG_PASS_START_COL(pass)), 1 << PNG_PASS_COL_SHIFT(pass),
                       cols, job->row.data());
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
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(length), source->data.size() - source->pos);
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

// giflib has no text for some of its codes.
Error gif_error(int code) {
  const char* text = GifErrorString(code);
  return Error::io(text != nullptr ? text : "GIF decoding failed");
}

// What giflib holds while it reads the first image: its LZW tables and
// buffers, and the colour tables.
constexpr std::uint64_t kGifLibraryBytes = 64 * 1024;

// The first frame over a black canvas (transparent pixels keep the black,
// as they would after dropping an alpha channel), line by line.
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
    if (is_too_many_pixels(canvas)) return too_many_pixels(canvas);
    const std::uint64_t needed =
        Sink::bytes_needed(canvas, target) + std::uint64_t(desc.Width) * 4 + kGifLibraryBytes;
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

// One chunk of a WebP file: its code, and the chunk with its header.
struct WebpChunk {
  std::string_view tag;
  Bytes whole;
  Bytes payload() const { return whole.subspan(8); }
};

// The first chunk in `area` (a run of chunks) whose code is one of `tags`; a
// chunk that runs past the end is cut short there, for libwebp to judge.
std::optional<WebpChunk> find_chunk(Bytes area, std::initializer_list<std::string_view> tags) {
  std::size_t pos = 0;
  while (area.size() - pos >= 8) {
    const std::string_view tag(reinterpret_cast<const char*>(area.data() + pos), 4);
    const std::uint64_t size = std::uint64_t(area[pos + 4]) | std::uint64_t(area[pos + 5]) << 8 |
                               std::uint64_t(area[pos + 6]) << 16 |
                               std::uint64_t(area[pos + 7]) << 24;
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>(8 + size, area.size() - pos));
    for (std::string_view wanted : tags)
      if (tag == wanted) return WebpChunk{tag, area.subspan(pos, length)};
    if (8 + size + (size & 1) > area.size() - pos) break;
    pos += static_cast<std::size_t>(8 + size + (size & 1));
  }
  return std::nullopt;
}

// The image data among `area`'s chunks. Only the VP8 or VP8L chunk is
// decoded: an alpha channel would be dropped anyway, and libwebp keeps a
// whole plane (or four) for it.
std::optional<WebpChunk> image_chunk(Bytes area) { return find_chunk(area, {"VP8 ", "VP8L"}); }

std::uint32_t le24(Bytes at) {
  return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16;
}

// What libwebp allocates to decode a picture of `full` size into `out`: a
// lossless bitstream keeps every pixel as ARGB while it decodes, with its
// transform and entropy images beside it; lossy data needs a few macroblock
// rows. The output is ours. Not counted: the prefix-code tables of a
// lossless file, which libwebp sizes by the file's own code groups and gives
// no way to see.
std::uint64_t webp_bytes(const WebPBitstreamFeatures& features, Size full, Size out) {
  std::uint64_t bytes =
      std::uint64_t(out.width) * out.height * 3 + std::uint64_t(full.width) * 64 * 4;
  if (features.format == 2) bytes += std::uint64_t(full.width) * full.height * 5;
  return bytes;
}

const char* webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "WebP decoding ran out of memory";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "WebP feature not supported";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "WebP data ends early";
    default:
      return "WebP decoding failed";
  }
}

// One VP8 or VP8L chunk decoded straight to `out` with libwebp's own
// area-averaging scaler.
Result<Rgb> decode_webp_picture(Bytes data, Size out) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return Error::io("WebP decoder version mismatch");
  const VP8StatusCode header = WebPGetFeatures(data.data(), data.size(), &config.input);
  if (header != VP8_STATUS_OK) return Error::io(webp_status_text(header));
  const Size full{config.input.width, config.input.height};
  const std::uint64_t needed = webp_bytes(config.input, full, out);
  if (needed > kMaxDecodeBytes) return too_large(needed);
  Rgb image{out.width, out.height,
            std::vector<std::uint8_t>(std::size_t(out.width) * out.height * 3), full};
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

// The first frame of an animation, over a black canvas. Only the chunks up
// to that frame are read: the demuxer would index every frame first.
Result<Rgb> decode_animated_webp(Bytes chunks, int fit_box) {
  const auto vp8x = find_chunk(chunks, {"VP8X"});
  if (!vp8x || vp8x->payload().size() < 10) return Error::io("invalid animated WebP");
  const Size canvas{static_cast<int>(le24(vp8x->payload().subspan(4)) + 1),
                    static_cast<int>(le24(vp8x->payload().subspan(7)) + 1)};
  const auto anmf = find_chunk(chunks, {"ANMF"});
  if (!anmf) return Error::io("animated WebP holds no frame");
  const Bytes header = anmf->payload();
  if (header.size() < 16) return Error::io("invalid animated WebP");
  const int x_offset = static_cast<int>(le24(header) * 2);
  const int y_offset = static_cast<int>(le24(header.subspan(3)) * 2);
  const int width = static_cast<int>(le24(header.subspan(6)) + 1);
  const int height = static_cast<int>(le24(header.subspan(9)) + 1);
  const auto bits = image_chunk(header.subspan(16));
  WebPBitstreamFeatures features;
  if (!bits ||
      WebPGetFeatures(bits->whole.data(), bits->whole.size(), &features) != VP8_STATUS_OK ||
      features.width != width || features.height != height ||
      std::int64_t(x_offset) + width > canvas.width ||
      std::int64_t(y_offset) + height > canvas.height)
    return Error::io("invalid animated WebP");
  const Size target = target_for(canvas, fit_box);
  if (x_offset == 0 && y_offset == 0 && width == canvas.width && height == canvas.height) {
    auto picture = decode_webp_picture(bits->whole, target);
    if (picture) picture->original = canvas;
    return picture;
  }
  // A frame smaller than the canvas is scaled by the canvas's ratio and put
  // in its place.
  const double rx = double(target.width) / canvas.width, ry = double(target.height) / canvas.height;
  const Size scaled{std::max(1, int(std::lround(width * rx))),
                    std::max(1, int(std::lround(height * ry)))};
  auto picture = decode_webp_picture(bits->whole, scaled);
  if (!picture) return picture;
  Rgb out{target.width, target.height,
          std::vector<std::uint8_t>(std::size_t(target.width) * target.height * 3, 0), canvas};
  const int left = int(std::lround(x_offset * rx)), top = int(std::lround(y_offset * ry));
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
  const Bytes chunks = data.subspan(12);  // after "RIFF", the size and "WEBP"
  if (features.has_animation) return decode_animated_webp(chunks, fit_box);
  const auto bits = image_chunk(chunks);
  if (!bits) return Error::io("invalid WebP header");
  return decode_webp_picture(bits->whole, target_for({features.width, features.height}, fit_box));
}

bool has_pixels(const Rgb& image) {
  return image.width > 0 && image.height > 0 &&
         image.pixels.size() == std::size_t(image.width) * image.height * 3;
}

Rgb resize_unguarded(const Rgb& source, Size size) {
  if (size == Size{source.width, source.height}) return source;
  Sink sink({source.width, source.height}, size);
  for (int y = 0; y < source.height; ++y)
    sink.put(y, 0, 1, source.width, &source.pixels[std::size_t(y) * source.width * 3]);
  return std::move(sink).finish(size);
}

// libjpeg writes into a vector that grows as it fills; a vector that cannot
// grow fails the encode.
struct JpegOutput {
  jpeg_destination_mgr manager{};
  std::vector<std::uint8_t> bytes;
};

void jpeg_output_grow(j_compress_ptr info) {
  auto& out = *static_cast<JpegOutput*>(info->client_data);
  const std::size_t used = out.bytes.size() - out.manager.free_in_buffer;
  bool grown = false;
  try {
    out.bytes.resize(std::max<std::size_t>(16 * 1024, out.bytes.size() * 2));
    grown = true;
  } catch (const std::bad_alloc&) {
  }
  // Outside the handler: the jump must not leave a catch block.
  if (!grown) ERREXIT1(info, JERR_OUT_OF_MEMORY, 10);
  out.manager.next_output_byte = out.bytes.data() + used;
  out.manager.free_in_buffer = out.bytes.size() - used;
}

void jpeg_output_init(j_compress_ptr info) { jpeg_output_grow(info); }

boolean jpeg_output_full(j_compress_ptr info) {
  auto& out = *static_cast<JpegOutput*>(info->client_data);
  out.manager.free_in_buffer = 0;  // libjpeg hands the buffer back full
  jpeg_output_grow(info);
  return TRUE;
}

void jpeg_output_done(j_compress_ptr info) {
  auto& out = *static_cast<JpegOutput*>(info->client_data);
  out.bytes.resize(out.bytes.size() - out.manager.free_in_buffer);
}

struct EncodeJob {
  jpeg_compress_struct info{};
  JpegError error;
  JpegOutput output;
  ~EncodeJob() { jpeg_destroy_compress(&info); }
};

Result<std::vector<std::uint8_t>> encode_jpeg_unguarded(const Rgb& image, int quality) {
  const auto job = std::make_unique<EncodeJob>();
  jpeg_compress_struct& info = job->info;
  info.err = jpeg_std_error(&job->error.manager);
  job->error.manager.error_exit = jpeg_on_error;
  job->error.manager.output_message = jpeg_quiet;
  info.client_data = &job->output;
  if (setjmp(job->error.jump)) return Error::io(job->error.message);
  jpeg_create_compress(&info);
  job->output.manager.init_destination = jpeg_output_init;
  job->output.manager.empty_output_buffer = jpeg_output_full;
  job->output.manager.term_destination = jpeg_output_done;
  info.dest = &job->output.manager;
  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(&image.pixels[std::size_t(info.next_scanline) * image.width * 3]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  return std::move(job->output.bytes);
}

}  // namespace

Size fit_size(int width, int height, int box) {
  if (width <= 0 || height <= 0) return {1, 1};
  const double ratio =
      std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
  const auto side = [&](int v) { return std::max(1, static_cast<int>(std::round(v * ratio))); };
  return {side(width), side(height)};
}

// Each entry point turns running out of memory into its own failure: the
// budgets count what a step needs, but the machine may still have less to
// give, and that is this image's failure, not the caller's.

Result<Rgb> decode(std::span<const std::uint8_t> data, int fit_box) {
  try {
    if (starts_with(data, "\xFF\xD8\xFF")) return decode_jpeg(data, fit_box);
    if (starts_with(data, "\x89PNG\r\n\x1A\n")) return decode_png(data, fit_box);
    if (starts_with(data, "GIF87a") || starts_with(data, "GIF89a"))
      return decode_gif(data, fit_box);
    if (starts_with(data, "RIFF") && starts_with(data, "WEBP", 8))
      return decode_webp(data, fit_box);
    return Error::io("unknown or unsupported image format");
  } catch (const std::bad_alloc&) {
    return Error::io("not enough memory to decode the image");
  }
}

Result<Rgb> resize(const Rgb& source, Size size) {
  if (!has_pixels(source) || size.width <= 0 || size.height <= 0)
    return Error::io("image has no pixels or the wrong number of them");
  const std::uint64_t needed = Sink::bytes_needed({source.width, source.height}, size);
  if (needed > kMaxDecodeBytes) return too_large(needed, "resize");
  try {
    return resize_unguarded(source, size);
  } catch (const std::bad_alloc&) {
    return Error::io("not enough memory to resize the image");
  }
}

Result<std::vector<std::uint8_t>> encode_jpeg(const Rgb& image, int quality) {
  if (!has_pixels(image)) return Error::io("image has no pixels or the wrong number of them");
  try {
    return encode_jpeg_unguarded(image, quality);
  } catch (const std::bad_alloc&) {
    return Error::io("not enough memory to encode the image");
  }
}

}  // namespace image
