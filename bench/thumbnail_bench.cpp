// Thumbnail making (decode, fit into 160 x 160, JPEG at quality 78) from
// generated 4000 x 3000 images, beside ImageMagick's
// `convert -thumbnail 160x160` on the same files when it is installed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/image/image.h"
#include "core/util/process.h"
#include "tests/support/images.h"

namespace {

using testing_support::ImageFormat;

struct Sample {
  std::string bytes;
  std::filesystem::path file;
  ~Sample() {
    std::error_code ec;
    if (!file.empty()) std::filesystem::remove(file, ec);
  }
};

const Sample& sample(ImageFormat format) {
  static std::map<ImageFormat, Sample> samples;
  auto& s = samples[format];
  if (s.bytes.empty()) {
    s.bytes = testing_support::make_image(format, 4000, 3000);
    const char* ext = format == ImageFormat::Jpeg ? "jpg" : format == ImageFormat::Png ? "png" : "webp";
    s.file = std::filesystem::temp_directory_path() /
             ("tessaloom-thumb-bench-" + std::to_string(::getpid()) + "." + ext);
    std::ofstream(s.file, std::ios::binary) << s.bytes;
  }
  return s;
}

void BM_Thumbnail(benchmark::State& state, ImageFormat format) {
  const auto& s = sample(format);
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(s.bytes.data()),
                                           s.bytes.size());
  for (auto _ : state) {
    auto decoded = image::decode(data, 160);
    if (!decoded) return state.SkipWithError(decoded.error().text().c_str());
    const auto size = image::fit_size(decoded->original.width, decoded->original.height, 160);
    auto jpeg = image::encode_jpeg(image::resize(*decoded, size), 78);
    benchmark::DoNotOptimize(jpeg);
  }
}

void BM_ConvertThumbnail(benchmark::State& state, ImageFormat format) {
  const auto& s = sample(format);
  const auto out = std::filesystem::temp_directory_path() /
                   ("tessaloom-thumb-bench-out-" + std::to_string(::getpid()) + ".jpg");
  for (auto _ : state) {
    auto run = util::process::run(
        {"convert", s.file.string(), "-thumbnail", "160x160", "-quality", "78", out.string()},
        std::chrono::seconds(60));
    if (!run || run->exit_code != 0) return state.SkipWithError("ImageMagick convert not available");
  }
  std::filesystem::remove(out);
}

BENCHMARK_CAPTURE(BM_Thumbnail, jpeg, ImageFormat::Jpeg)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Thumbnail, png, ImageFormat::Png)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Thumbnail, webp, ImageFormat::Webp)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvertThumbnail, jpeg, ImageFormat::Jpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ConvertThumbnail, png, ImageFormat::Png)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ConvertThumbnail, webp, ImageFormat::Webp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
