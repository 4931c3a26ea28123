// Thumbnail making (decode, fit into 160 x 160, JPEG at quality 78) from
// generated 4000 x 3000 images, beside vipsthumbnail (libvips-tools) making
// thumbnails of ten copies of the same file in one run, reported per image.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/child_peak.h"
#include "core/image/image.h"
#include "tests/support/images.h"

namespace {

using testing_support::ImageFormat;

// The peer handles this many copies in one process, so its start-up cost is spread over them; the
// measured time is divided by the same number, so the file count and the divisor must stay equal.
constexpr int kBatch = 10;

// TL_BENCH_IMAGE_WIDTH shrinks the images for the smoke run; 4:3 as a camera's.
int image_width() {
  const char* text = std::getenv("TL_BENCH_IMAGE_WIDTH");
  // strtol yields 0 for text that holds no number, so an unset, unreadable, zero or negative
  // setting all end at the default width of 4000.
  const long n = text == nullptr ? 0 : std::strtol(text, nullptr, 10);
  return n > 0 ? static_cast<int>(n) : 4000;
}

// Owns its directory on disk: the destructor removes it with everything in it, the peer's
// thumbnails included. The error_code overload keeps a failed removal from throwing out of a
// destructor.
struct Sample {
  std::string bytes;
  std::filesystem::path dir;
  std::vector<std::string> files;  // kBatch copies
  ~Sample() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// Builds a format's image and its copies on the first request and keeps them until the program
// ends, with empty bytes meaning not built yet. References into a std::map survive later
// insertions, so a returned sample stays valid while other formats are added.
const Sample& sample(ImageFormat format) {
  static std::map<ImageFormat, Sample> samples;
  auto& s = samples[format];
  if (s.bytes.empty()) {
    s.bytes = testing_support::make_image(format, image_width(), image_width() * 3 / 4);
    const char* ext = format == ImageFormat::Jpeg  ? "jpg"
                      : format == ImageFormat::Png ? "png"
                                                   : "webp";
    // The process id keeps simultaneous runs apart, and the extension keeps the formats apart
    // within one run.
    s.dir = std::filesystem::temp_directory_path() /
            ("tessaloom-thumb-bench-" + std::to_string(::getpid()) + "-" + ext);
    std::filesystem::create_directories(s.dir);
    for (int i = 0; i < kBatch; ++i) {
      s.files.push_back((s.dir / ("in" + std::to_string(i) + "." + ext)).string());
      // The temporary stream closes at the end of this statement, so each copy is written out
      // before the peer opens it.
      std::ofstream(s.files.back(), std::ios::binary) << s.bytes;
    }
  }
  return s;
}

bool thumbnail(const std::string& bytes) {
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  auto decoded = image::decode(data, 160);
  if (!decoded) return false;
  // The target size comes from the original dimensions, not from those of the decoded image: 4000
  // x 3000 fitted into a 160 square is 160 x 120.
  const auto size = image::fit_size(decoded->original.width, decoded->original.height, 160);
  auto fitted = image::resize(*decoded, size);
  if (!fitted) return false;
  auto jpeg = image::encode_jpeg(*fitted, 78);
  benchmark::DoNotOptimize(jpeg);
  return jpeg.ok();
}

void BM_Thumbnail(benchmark::State& state, ImageFormat format) {
  const auto& s = sample(format);
  for (auto _ : state)
    if (!thumbnail(s.bytes)) return state.SkipWithError("thumbnail failed");
  // Peak memory comes from one extra thumbnail made after the loop, so measuring it adds nothing
  // to the timed iterations.
  state.counters["peak_MB"] = bench_support::child_peak_mib([&] { return thumbnail(s.bytes); });
}

void BM_VipsThumbnail(benchmark::State& state, ImageFormat format) {
  const auto& s = sample(format);
  // vipsthumbnail replaces %s with the input's base name, so in0 becomes tn_in0.jpg and the copies
  // do not overwrite each other. Size and quality match those in thumbnail().
  std::vector<std::string> argv = {"vipsthumbnail", "-s", "160x160", "-o",
                                   (s.dir / "tn_%s.jpg[Q=78]").string()};
  argv.insert(argv.end(), s.files.begin(), s.files.end());
  double peak = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double run = bench_support::child_peak_mib({}, argv);
    if (run < 0) return state.SkipWithError("vipsthumbnail not available");
    peak = std::max(peak, run);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Ten images in 0.5 s are reported as 50 ms. The value counts only because the registrations
    // below ask for manual time.
    state.SetIterationTime(took.count() / kBatch);
  }
  state.counters["peak_MB"] = peak;
}

BENCHMARK_CAPTURE(BM_Thumbnail, jpeg, ImageFormat::Jpeg)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Thumbnail, png, ImageFormat::Png)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Thumbnail, webp, ImageFormat::Webp)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VipsThumbnail, jpeg, ImageFormat::Jpeg)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_VipsThumbnail, png, ImageFormat::Png)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_VipsThumbnail, webp, ImageFormat::Webp)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
