// Peak-memory figures of whole processes, and allocations refused. They run
// only in builds without the sanitizers, whose shadow memory and quarantine
// swamp any such figure and which keep operator new to themselves.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "core/image/image.h"
#include "tests/support/images.h"

namespace {
// Every allocation of this program passes here: one of at least this many
// bytes (0: none) fails as the machine's would.
std::atomic<std::size_t> refuse_allocations_from{0};
}  // namespace

void* operator new(std::size_t size) {
  const std::size_t refused = refuse_allocations_from.load(std::memory_order_relaxed);
  if (refused != 0 && size >= refused) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace memory_image_test {

namespace {

using testing_support::ImageFormat;
using testing_support::make_image;
using testing_support::PngKind;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Runs `work` in a child process; its peak resident size in bytes, or -1
// when it failed or did not exit normally.
long child_peak_bytes(const std::function<bool()>& work) {
  // The child starts with what the parent holds; making the test images
  // leaves freed heap behind, which would count as the decoder's.
  malloc_trim(0);
  const pid_t pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss * 1024;
}

// Small files whose canvases would take hundreds of megabytes in full
// (the grey and palette ones a gigabyte and more as RGBA), photos larger
// than the benchmark's, and the formats whose decoders hold the whole image
// in some form: the coefficients of a progressive JPEG (36 MB here) and the
// ARGB of a lossless WebP (24 MB).
TEST(DecodeMemoryTest, BombsAndLargePhotosStayUnder64MB) {
  struct Row {
    const char* name;
    std::string data;
  } rows[] = {
      {"grey png",
       testing_support::make_png(12000, 12000, PngKind::Grey, false, {90, 90, 90, 255})},
      {"palette png",
       testing_support::make_png(12000, 12000, PngKind::Palette, false, {90, 10, 10, 255})},
      {"gif", testing_support::make_flat_gif(8000, 8000, {10, 90, 10, 255})},
      {"jpeg", make_image(ImageFormat::Jpeg, 6000, 4000)},
      {"webp", make_image(ImageFormat::Webp, 6000, 4000)},
      {"png", make_image(ImageFormat::Png, 6000, 4000)},
      {"progressive jpeg", make_image(ImageFormat::JpegProgressive, 4000, 3000)},
      {"lossless webp", make_image(ImageFormat::WebpLossless, 3000, 2000)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_LT(row.data.size(), 2u * 1024 * 1024);
    const long peak = child_peak_bytes([&] {
      auto decoded = image::decode(bytes(row.data), 160);
      return decoded.ok() && std::max(decoded->width, decoded->height) == 160;
    });
    EXPECT_GT(peak, 0) << "decoding failed";
    EXPECT_LT(peak, 64l * 1024 * 1024);
  }
}

// An allocation the machine cannot give ends that decode with an error,
// not the process. (An address-space limit does not make one reliably: the
// heap that making the image left behind holds the output.)
TEST(DecodeMemoryTest, RunningOutOfMemoryIsADecodeFailure) {
  const std::string png =
      testing_support::make_png(4000, 4000, PngKind::Palette, false, {1, 2, 3, 255});
  refuse_allocations_from = 16u << 20;
  auto decoded = image::decode(bytes(png));  // 48 MB at full size, within the budget
  refuse_allocations_from = 0;
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().text(), "not enough memory to decode the image");
  EXPECT_TRUE(image::decode(bytes(png)).ok()) << "the same image decodes when memory is there";
}

}  // namespace

}  // namespace memory_image_test
