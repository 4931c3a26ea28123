#include "core/image/image.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/images.h"

namespace {

using testing_support::ImageFormat;
using testing_support::make_image;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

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
  for (const auto format : {ImageFormat::Jpeg, ImageFormat::Png, ImageFormat::Gif, ImageFormat::Webp}) {
    SCOPED_TRACE(static_cast<int>(format));
    auto decoded = image::decode(bytes(make_image(format, 40, 20, true, teal)));
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(decoded->width, 40);
    EXPECT_EQ(decoded->height, 20);
    const std::uint8_t* mid = &decoded->pixels[(10 * 40 + 20) * 3];
    EXPECT_NEAR(mid[0], teal.r, 6);
    EXPECT_NEAR(mid[1], teal.g, 6);
    EXPECT_NEAR(mid[2], teal.b, 6);
  }
}

TEST(DecodeTest, AlphaIsDroppedWithoutCompositing) {
  auto decoded = image::decode(
      bytes(make_image(ImageFormat::Png, 4, 4, true, {10, 200, 30, 0})));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->pixels.size(), 4u * 4 * 3);
  EXPECT_EQ(decoded->pixels[0], 10);
  EXPECT_EQ(decoded->pixels[1], 200);
  EXPECT_EQ(decoded->pixels[2], 30);
}

TEST(DecodeTest, LargeJpegDecodesScaledButKeepsItsSize) {
  auto decoded = image::decode(bytes(make_image(ImageFormat::Jpeg, 4000, 3000)), 160);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->width, 500);
  EXPECT_EQ(decoded->height, 375);
  EXPECT_EQ(decoded->original, (image::Size{4000, 3000}));
}

TEST(DecodeTest, RefusesUnknownDamagedAndHugeImages) {
  // A GIF screen of 65535 x 65535 and a lossless WebP of 16384 x 16384 ask
  // for more than the decoder may use; they carry no pixels at all.
  const std::string huge_gif("GIF89a\xFF\xFF\xFF\xFF\x00\x00\x00;", 14);
  const std::string huge_webp(
      "RIFF\x16\x00\x00\x00WEBPVP8L\x0A\x00\x00\x00\x2F\xFF\xFF\xFF\x0F\x00\x00\x00\x00\x00", 30);
  std::string truncated_png = make_image(ImageFormat::Png, 50, 50);
  truncated_png.resize(truncated_png.size() / 2);
  struct Row {
    const char* name;
    std::string data;
    const char* text;
  } rows[] = {
      {"html", "<!doctype html><p>not an image", "unknown"},
      {"empty", "", "unknown"},
      {"huge gif", huge_gif, "more than 536870912"},
      {"huge webp", huge_webp, "more than 536870912"},
      {"truncated png", truncated_png, ""},
      {"jpeg magic only", "\xFF\xD8\xFF\xE0garbage", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = image::decode(bytes(row.data));
    ASSERT_FALSE(decoded.ok());
    EXPECT_NE(decoded.error().text().find(row.text), std::string::npos) << decoded.error().text();
  }
}

TEST(ResizeTest, AveragesAreasAndBlendsWhenEnlarging) {
  image::Rgb stripes{4, 1, {0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255}, {}};
  const auto halved = image::resize(stripes, {2, 1});
  EXPECT_EQ(halved.pixels, (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255}));
  const auto one = image::resize(stripes, {1, 1});
  EXPECT_NEAR(one.pixels[0], 128, 1);

  image::Rgb pair{2, 1, {0, 0, 0, 200, 200, 200}, {}};
  const auto wide = image::resize(pair, {4, 1});
  ASSERT_EQ(wide.pixels.size(), 12u);
  EXPECT_EQ(wide.pixels[0], 0);
  EXPECT_GT(wide.pixels[3], 0);
  EXPECT_LT(wide.pixels[6], 200);
  EXPECT_EQ(wide.pixels[9], 200);
}

TEST(EncodeJpegTest, RoundTripsAndRefusesEmptyImages) {
  auto jpeg = image::encode_jpeg({3, 2, std::vector<std::uint8_t>(18, 90), {}}, 78);
  ASSERT_TRUE(jpeg.ok());
  auto back = image::decode(*jpeg);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->width, 3);
  EXPECT_FALSE(image::encode_jpeg({0, 0, {}, {}}, 78).ok());
}

}  // namespace
