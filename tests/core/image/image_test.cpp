/*
 * Checks image decoding, resizing and JPEG encoding on small images made in memory. Most inputs
 * come from the test support generators; the helpers here patch or assemble files whose headers
 * claim far more than their data holds. Decoding is tried at full size, with a box of 0, and
 * fitted to a box, and the two paths are held against each other through fit_size and resize.
 * Refusals are matched by a part of their error text, and for hostile files also by the time they
 * take.
 */
#include "core/image/image.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "tests/support/images.h"

namespace core_image_image_test {

namespace {

using testing_support::ImageFormat;
using testing_support::make_image;
using testing_support::PngKind;

// A view that owns nothing, so the string must outlive its use. A temporary passed straight into
// decode() is fine, since it lives until the end of that full expression.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The longer side becomes 160 and the other follows in proportion, rounded: 300 x 200 gives 200 *
// 160 / 300 = 106.7, so 107. A side that would round to 0, as in 1 x 10000, stays at 1. Images
// smaller than the box are enlarged, as 100 x 50 shows.
TEST(FitSizeTest, LongerSideBecomesTheBox) {
  struct Row {
    int w, h, out_w, out_h;
  } rows[] = {{2000, 1000, 160, 80}, {300, 200, 160, 107}, {160, 160, 160, 160},
              {1, 10000, 1, 160},    {100, 50, 160, 80},   {10000, 1, 160, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h));
    EXPECT_EQ(image::fit_size(row.w, row.h, 160), (image::Size{row.out_w, row.out_h}));
  }
}

TEST(DecodeTest, EveryFormatByItsLeadingBytes) {
  const testing_support::Colour teal{20, 160, 150, 255};
  for (const auto format :
       {ImageFormat::Jpeg, ImageFormat::Png, ImageFormat::Gif, ImageFormat::Webp,
        ImageFormat::JpegProgressive, ImageFormat::WebpLossless}) {
    SCOPED_TRACE(static_cast<int>(format));
    auto decoded = image::decode(bytes(make_image(format, 40, 20, true, teal)));
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(decoded->width, 40);
    EXPECT_EQ(decoded->height, 20);
    // The centre pixel: row 10 of 40 pixels plus column 20, at three bytes each, is byte 1260. It
    // lies away from the edges, and the tolerance below leaves room for lossy formats.
    const std::uint8_t* mid = &decoded->pixels[(10 * 40 + 20) * 3];
    EXPECT_NEAR(mid[0], teal.r, 6);
    EXPECT_NEAR(mid[1], teal.g, 6);
    EXPECT_NEAR(mid[2], teal.b, 6);
  }
}

TEST(DecodeTest, AlphaIsDroppedWithoutCompositing) {
  // WebP encoders rewrite the colour of wholly transparent pixels, so those
  // rows are half transparent; lossy WebP keeps its alpha in a chunk of its own.
  struct Row {
    const char* name;
    ImageFormat format;
    std::uint8_t alpha;
    int tolerance;
  } rows[] = {
      {"png", ImageFormat::Png, 0, 0},
      {"lossless webp", ImageFormat::WebpLossless, 128, 1},
      {"lossy webp", ImageFormat::Webp, 128, 6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both the full-size and the fitted path must ignore alpha. Blending with black at alpha 128
    // would turn the green 200 into about 100, far outside every tolerance in the table.
    for (const int box : {0, 8}) {
      const std::string data = make_image(row.format, 16, 16, true, {10, 200, 30, row.alpha});
      auto decoded = image::decode(bytes(data), box);
      ASSERT_TRUE(decoded.ok()) << decoded.error().text();
      EXPECT_EQ(decoded->pixels.size(), std::size_t(decoded->width) * decoded->height * 3);
      EXPECT_NEAR(decoded->pixels[0], 10, row.tolerance);
      EXPECT_NEAR(decoded->pixels[1], 200, row.tolerance);
      EXPECT_NEAR(decoded->pixels[2], 30, row.tolerance);
    }
  }
}

// Largest difference between two bytes at the same position. Images of unequal size give 256, more
// than two bytes can differ by, so they fail whatever the tolerance. The subtraction is done in
// int and cannot wrap.
int max_difference(const image::Rgb& a, const image::Rgb& b) {
  if (a.pixels.size() != b.pixels.size()) return 256;
  int worst = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i)
    worst = std::max(worst, std::abs(a.pixels[i] - b.pixels[i]));
  return worst;
}

// A fitted decode may scale while it reads, so it is compared with a full decode followed by
// resize(). 900 x 600 must come out as 160 x 107 either way. The tolerances are wider for JPEG and
// WebP than for PNG, where only a rounding step is allowed.
TEST(DecodeTest, FittedDecodeMatchesResizingTheWholeImage) {
  struct Row {
    const char* name;
    std::string data;
    int tolerance;
  } rows[] = {
      {"jpeg", make_image(ImageFormat::Jpeg, 900, 600), 6},
      {"progressive jpeg", make_image(ImageFormat::JpegProgressive, 900, 600), 6},
      {"png", make_image(ImageFormat::Png, 900, 600), 1},
      {"interlaced png", testing_support::make_png(900, 600, PngKind::InterlacedRgb, true), 1},
      {"grey png", testing_support::make_png(900, 600, PngKind::Grey, true), 1},
      {"webp", make_image(ImageFormat::Webp, 900, 600), 8},
      {"lossless webp", make_image(ImageFormat::WebpLossless, 900, 600), 8},
      {"small png is enlarged", make_image(ImageFormat::Png, 90, 60), 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto whole = image::decode(bytes(row.data));
    auto fitted = image::decode(bytes(row.data), 160);
    ASSERT_TRUE(whole.ok() && fitted.ok());
    const image::Size size = image::fit_size(whole->width, whole->height, 160);
    EXPECT_EQ((image::Size{fitted->width, fitted->height}), size);
    // The fitted result still reports the size of the source image, which its own width and height
    // no longer tell.
    EXPECT_EQ(fitted->original, (image::Size{whole->width, whole->height}));
    auto resized = image::resize(*whole, size);
    ASSERT_TRUE(resized.ok()) << resized.error().text();
    EXPECT_LE(max_difference(*fitted, *resized), row.tolerance);
  }
}

TEST(DecodeTest, AnimationsGiveTheirFirstFrame) {
  const testing_support::Colour red{220, 20, 20, 255}, blue{20, 20, 220, 255};
  for (const auto format : {ImageFormat::Gif, ImageFormat::Webp}) {
    // The first frame starts either at the left edge or at column 32, the middle of the 64-column
    // canvas, so the second case leaves the left half uncovered.
    for (const int first_left : {0, 32}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(format)) + " from column " +
                   std::to_string(first_left));
      const std::string data =
          testing_support::make_animation(format, 64, 48, {red, blue}, first_left);
      for (const int box : {0, 160}) {
        auto decoded = image::decode(bytes(data), box);
        ASSERT_TRUE(decoded.ok()) << decoded.error().text();
        const int w = decoded->width, h = decoded->height;
        EXPECT_EQ(w, box ? 160 : 64);
        // Samples the middle row at seven eighths of the width, column 56 of 64 or 140 of 160. The
        // first frame covers this spot in both cases, so red here rules out the blue second frame.
        const std::uint8_t* right = &decoded->pixels[(std::size_t(h / 2) * w + w * 7 / 8) * 3];
        EXPECT_NEAR(right[0], red.r, 8);
        EXPECT_NEAR(right[2], red.b, 8);
        const std::uint8_t* left = &decoded->pixels[(std::size_t(h / 2) * w + w / 8) * 3];
        // One eighth across, column 8 of 64, lies outside a frame that starts at column 32. Its
        // red must then be 0, not a colour taken from the frame.
        EXPECT_NEAR(left[0], first_left ? 0 : red.r, 8);
      }
    }
  }
}

// `jpeg` with the size in its frame header replaced: libjpeg reads the
// headers alone before it allocates for the image.
std::string with_jpeg_size(std::string jpeg, int width, int height) {
  // Starts after the two-byte start-of-image marker and steps from segment to segment until it
  // meets a frame header.
  std::size_t at = 2;
  while (at + 9 < jpeg.size() && jpeg[at] == '\xFF') {
    const auto marker = static_cast<std::uint8_t>(jpeg[at + 1]);
    // Frame headers of baseline and progressive files; no other kind is patched.
    if (marker == 0xC0 || marker == 0xC2) {
      // After the marker come two length bytes and one precision byte, so the height sits at
      // offset 5 and the width at offset 7, high byte first. A width of 1000 is stored as 03 E8.
      jpeg[at + 5] = static_cast<char>(height >> 8),
                jpeg[at + 6] = static_cast<char>(height & 0xFF);
      jpeg[at + 7] = static_cast<char>(width >> 8), jpeg[at + 8] = static_cast<char>(width & 0xFF);
      break;
    }
    const auto length_byte = [&](std::size_t i) {
      return std::size_t(static_cast<std::uint8_t>(jpeg[i]));
    };
    // The stored length counts its own two bytes but not the marker's, hence the extra 2: a
    // segment of length 16 moves the position on by 18.
    at += 2 + (length_byte(at + 2) << 8 | length_byte(at + 3));
  }
  return jpeg;
}

// `jpeg` (a progressive one) with its last scan written `copies` times more:
// libjpeg reads each again, warning only about the progression.
std::string with_repeated_last_scan(const std::string& jpeg, int copies) {
  // Searching for marker pairs is sound because JPEG writes a zero byte after each FF within scan
  // data, so neither pair can occur there by chance.
  const std::size_t last_scan = jpeg.rfind("\xFF\xDA");
  const std::size_t end = jpeg.rfind("\xFF\xD9");
  // Leaves out the end marker, which has to follow the copies: a decoder would stop at it and
  // never read them.
  std::string out = jpeg.substr(0, end);
  const std::string scan = jpeg.substr(last_scan, end - last_scan);
  for (int i = 0; i < copies; ++i) out += scan;
  return out + "\xFF\xD9";
}

// The checksum PNG uses, computed bit by bit without a table, which is fast enough for chunks of a
// few bytes. It has to be right, or the decoder could reject the file for its checksum before
// reaching the limit under test.
std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint8_t>(c);
    // Subtracting the low bit from 0 gives all ones or all zeros, so the polynomial is applied
    // only when the bit shifted out is 1.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// One PNG chunk: length, type, data, checksum. The length counts the data alone while the checksum
// covers type and data, so an empty IEND chunk has length 0 but still a checksum over its four
// letters.
std::string png_chunk(std::string_view type, std::string_view data) {
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  const std::string body = std::string(type) + std::string(data);
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32_of(body));
}

// A one-bit grey PNG header of `width` x `height` with an empty image stream:
// a few dozen bytes that libpng would read row by row, all of them blank.
std::string one_bit_png(std::uint16_t width, std::uint16_t height) {
  // Width and height are four-byte fields with the high byte first. The parameters have 16 bits,
  // so the upper two bytes are 0 and the largest side is 65535.
  const std::string ihdr{0,
                         0,
                         static_cast<char>(width >> 8),
                         static_cast<char>(width & 0xFF),
                         0,
                         0,
                         static_cast<char>(height >> 8),
                         static_cast<char>(height & 0xFF),
                         1,
                         0,
                         0,
                         0,
                         0};
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  const std::string empty_zlib("\x78\x9C\x03\x00\x00\x00\x00\x01", 8);
  return "\x89PNG\r\n\x1A\n" + png_chunk("IHDR", ihdr) + png_chunk("IDAT", empty_zlib) +
         png_chunk("IEND", "");
}

// Files of a few kilobytes whose decoding time follows what their headers
// claim, not their size: each is answered at once with the limit it passes,
// and the same shape within the limits still decodes. The bound is relative:
// that shape (40 scans), decoded after a warm-up in the same test, is the
// reference; a refusal reads up to kMaxJpegScans scans, two and a half of it,
// where reading all 4000 would cost a hundred.
TEST(DecodeTest, HostileShapesAreRefusedAtOnce) {
  // The pixel data is that of a 16 x 16 image while the header claims 1000 x 1000, so the file
  // stays small but each scan costs as much as the claimed size.
  const std::string progressive =
      with_jpeg_size(make_image(ImageFormat::JpegProgressive, 16, 16), 1000, 1000);
  using Seconds = std::chrono::duration<double>;
  EXPECT_TRUE(image::decode(bytes(progressive), 160).ok());  // warm-up
  const std::string within = with_repeated_last_scan(progressive, 40);
  // Each figure is the fastest of three runs: one that another process held up says nothing
  // of the decoder's cost.
  const auto fastest = [](const std::string& data, Result<image::Rgb>& decoded) {
    // Starts at the largest duration so that the first run replaces it. The caller gets the result
    // of the last run, which should not differ from the others.
    Seconds best = Seconds::max();
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      decoded = image::decode(bytes(data), 160);
      best = std::min<Seconds>(best, std::chrono::steady_clock::now() - start);
    }
    return best;
  };
  Result<image::Rgb> reference_decoded = Error::io("not run");
  const Seconds reference = fastest(within, reference_decoded);
  EXPECT_TRUE(reference_decoded.ok());
  // The reference is scaled from 40 scans to the limit, tripled for noise, and given 0.1 s so that
  // a very short reference does not make the bound too tight. With a limit of 100 scans and a
  // reference of 20 ms this is 3 * 2.5 * 20 + 100 = 250 ms, while reading 4000 scans would take
  // about 2 s.
  const Seconds bound = 3 * (image::kMaxJpegScans / 40.0) * reference + Seconds(0.1);
  // The last row is one column wider than a square of 16384, 268,451,840 pixels in all, so it
  // tests the pixel limit far closer than the 65535 row does.
  struct Row {
    const char* name;
    std::string data;
    std::string text;  // empty: decodes
  } rows[] = {
      {"jpeg of 4000 scans", with_repeated_last_scan(progressive, 4000),
       "more than " + std::to_string(image::kMaxJpegScans) + " scans"},
      {"jpeg of 40 scans", with_repeated_last_scan(progressive, 40), ""},
      {"png of 65535 x 65535 one-bit pixels", one_bit_png(65535, 65535),
       "pixels, more than " + std::to_string(image::kMaxDecodePixels)},
      {"png of 16385 x 16384 one-bit pixels", one_bit_png(16385, 16384), "pixels, more than"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Guards the premise that these files are small: under 8 KiB for the one that decodes, under
    // 200 KiB for those refused.
    EXPECT_LT(row.data.size(), (row.text.empty() ? 8u : 200u) * 1024);
    Result<image::Rgb> decoded = Error::io("not run");
    const Seconds took = fastest(row.data, decoded);
    if (row.text.empty()) {
      EXPECT_TRUE(decoded.ok()) << decoded.error().text();
    } else {
      ASSERT_FALSE(decoded.ok());
      EXPECT_NE(decoded.error().text().find(row.text), std::string::npos) << decoded.error().text();
    }
    EXPECT_LT(took, bound) << took.count() << " s, against " << reference.count()
                           << " s for 40 scans";
  }
}

TEST(DecodeTest, RefusesUnknownDamagedAndHugeImages) {
  // A GIF screen of 65535 x 65535 without an image, and a lossless WebP of
  // 16384 x 16384, which libwebp would hold whole as ARGB at any output
  // size. A progressive JPEG keeps every coefficient whatever the output
  // size (16000 x 16000: 768 MB); a small PNG of 5000 x 5000 would be 75 MB
  // at full size.
  const std::string huge_gif("GIF89a\xFF\xFF\xFF\xFF\x00\x00\x00;", 14);
  const std::string huge_webp(
      "RIFF\x16\x00\x00\x00WEBPVP8L\x0A\x00\x00\x00\x2F\xFF\xFF\xFF\x0F\x00\x00\x00\x00\x00", 30);
  const std::string huge_progressive =
      with_jpeg_size(make_image(ImageFormat::JpegProgressive, 16, 16), 16000, 16000);
  std::string truncated_png = make_image(ImageFormat::Png, 50, 50);
  // Half of the file keeps a valid start, so the format is recognised and the failure has to come
  // from the missing data.
  truncated_png.resize(truncated_png.size() / 2);
  std::string truncated_webp = make_image(ImageFormat::Webp, 50, 50);
  truncated_webp.resize(truncated_webp.size() / 2);
  const std::string over_limit = testing_support::make_png(5000, 5000, PngKind::Palette, false);
  const std::string too_large = "more than " + std::to_string(image::kMaxDecodeBytes);
  // An empty `text` is found in every message, so those rows require a refusal but leave its
  // wording open. A box of 0 decodes at full size.
  struct Row {
    const char* name;
    std::string data;
    std::string text;
    int box = 0;
  } rows[] = {
      {"html", "<!doctype html><p>not an image", "unknown"},
      {"empty", "", "unknown"},
      {"huge gif", huge_gif, "no image"},
      {"huge webp", huge_webp, too_large},
      {"huge webp, fitted", huge_webp, too_large, 160},
      {"huge progressive jpeg, fitted", huge_progressive, too_large, 160},
      {"png over the limit at full size", over_limit, too_large},
      {"truncated png", truncated_png, ""},
      {"truncated webp", truncated_webp, ""},
      {"jpeg magic only", "\xFF\xD8\xFF\xE0garbage", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = image::decode(bytes(row.data), row.box);
    ASSERT_FALSE(decoded.ok());
    EXPECT_NE(decoded.error().text().find(row.text), std::string::npos) << decoded.error().text();
  }
}

// Four pixels, two black and two white, halve to one of each, and shrink to a single grey of
// 127.5, which may round either way. Enlarging two pixels to four keeps the outer values at 0 and
// 200 and puts the inner two between them; indexes 3 and 6 are the first channels of those inner
// pixels.
TEST(ResizeTest, AveragesAreasAndBlendsWhenEnlarging) {
  image::Rgb stripes{4, 1, {0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255}, {}};
  const auto halved = image::resize(stripes, {2, 1});
  ASSERT_TRUE(halved.ok());
  EXPECT_EQ(halved->pixels, (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255}));
  const auto one = image::resize(stripes, {1, 1});
  ASSERT_TRUE(one.ok());
  EXPECT_NEAR(one->pixels[0], 128, 1);

  image::Rgb pair{2, 1, {0, 0, 0, 200, 200, 200}, {}};
  const auto wide = image::resize(pair, {4, 1});
  ASSERT_TRUE(wide.ok());
  ASSERT_EQ(wide->pixels.size(), 12u);
  EXPECT_EQ(wide->pixels[0], 0);
  EXPECT_GT(wide->pixels[3], 0);
  EXPECT_LT(wide->pixels[6], 200);
  EXPECT_EQ(wide->pixels[9], 200);
}

TEST(ResizeTest, RefusesEmptyImagesAndTargetsOverTheBudget) {
  const image::Rgb pixel{1, 1, {1, 2, 3}, {}};
  EXPECT_FALSE(image::resize(pixel, {0, 5}).ok());
  // A 2 x 2 image needs 12 bytes but holds 3, so resizing it would read past the end of its
  // pixels.
  EXPECT_FALSE(image::resize({2, 2, {1, 2, 3}, {}}, {1, 1}).ok());
  // The source is a single pixel, so only the target can pass the budget: 20000 * 20000 * 3 is 1.2
  // billion bytes.
  auto huge = image::resize(pixel, {20000, 20000});
  ASSERT_FALSE(huge.ok());
  const std::string too_large = "more than " + std::to_string(image::kMaxDecodeBytes);
  EXPECT_NE(huge.error().text().find(too_large), std::string::npos) << huge.error().text();
}

// 3 x 2 pixels at three bytes each are the 18 bytes given. The encoder's output goes straight back
// into decode(), which must find the same width.
TEST(EncodeJpegTest, RoundTripsAndRefusesEmptyImages) {
  auto jpeg = image::encode_jpeg({3, 2, std::vector<std::uint8_t>(18, 90), {}}, 78);
  ASSERT_TRUE(jpeg.ok());
  auto back = image::decode(*jpeg);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->width, 3);
  EXPECT_FALSE(image::encode_jpeg({0, 0, {}, {}}, 78).ok());
}

}  // namespace

}  // namespace core_image_image_test
