/*
 * Checks how ebook covers are scaled and converted, using images generated in memory. Each picture
 * goes through the separate cover and icon functions and through the call that yields both, and
 * the results are decoded again so that their real pixel sizes can be compared with a table. The
 * cover has to fit 640 x 640 and the icon 128 x 128 with the proportions kept, while an absent or
 * undecodable cover has to give empty results.
 */
#include "core/ebook/cover.h"

#include <gtest/gtest.h>

#include <string>

#include "core/image/image.h"
#include "core/util/base64.h"
#include "tests/support/images.h"

namespace cover_test {

std::vector<std::uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The two leading bytes are tested apart because the decoded size alone would not show the format.
// A failed decode yields a default Size, so no errored result is read.
image::Size jpeg_size(std::span<const std::uint8_t> jpeg) {
  EXPECT_TRUE(jpeg.size() > 2 && jpeg[0] == 0xFF && jpeg[1] == 0xD8);
  auto decoded = image::decode(jpeg);
  EXPECT_TRUE(decoded.ok());
  return decoded.ok() ? image::Size{decoded->width, decoded->height} : image::Size{};
}

// Needs an icon at least as long as the prefix, since substr throws when it starts past the end.
std::vector<std::uint8_t> icon_jpeg(const std::string& icon) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_TRUE(icon.starts_with(prefix));
  auto jpeg = util::base64::decode(std::string_view(icon).substr(prefix.size()));
  EXPECT_TRUE(jpeg.ok());
  return jpeg.ok() ? *jpeg : std::vector<std::uint8_t>{};
}

// The boxes scale both ways; the media type is never consulted (these are
// PNG and GIF bytes that claim to be JPEG).
TEST(CoverTest, CoverAndIconFitTheirBoxes) {
  // 300 x 200 grows by 640/300 to 640 x 426.7, rounded to 427, and its icon is 128 x 85.3, rounded
  // to 85. 1000 x 10 shrinks to 640 x 6.4, which gives 6.
  struct Row {
    int width, height;
    image::Size cover, icon;
    bool gif = false;
  } rows[] = {
      {640, 640, {640, 640}, {128, 128}},    {1000, 10, {640, 6}, {128, 1}},
      {300, 200, {640, 427}, {128, 85}},     {320, 480, {427, 640}, {85, 128}},
      {90, 60, {640, 427}, {128, 85}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
    const std::string data =
        row.gif
            ? testing_support::make_flat_gif(row.width, row.height, {200, 10, 10, 255})
            : testing_support::make_png(row.width, row.height, testing_support::PngKind::Palette,
                                        false, {20, 90, 160, 255});
    const std::optional<ebook::BookCover> cover = ebook::BookCover{to_bytes(data), "image/jpeg"};
    auto jpeg = ebook::cover::cover_jpeg(cover);
    ASSERT_TRUE(jpeg.has_value());
    EXPECT_EQ(jpeg_size(*jpeg), row.cover);
    auto icon = ebook::cover::icon_from_cover(cover);
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(jpeg_size(icon_jpeg(*icon)), row.icon);

    auto both = ebook::cover::cover_and_icon(to_bytes(data));
    ASSERT_TRUE(both.has_value() && both->icon.has_value());
    EXPECT_EQ(jpeg_size(both->jpeg), row.cover);
    EXPECT_EQ(jpeg_size(icon_jpeg(*both->icon)), row.icon);
  }
}

TEST(CoverTest, NoCoverOrNoImageGivesNothing) {
  const std::string truncated =
      testing_support::make_image(testing_support::ImageFormat::Jpeg, 64, 64).substr(0, 40);
  const std::optional<ebook::BookCover> cases[] = {
      std::nullopt,
      ebook::BookCover{to_bytes("not an image at all"), "image/png"},
      ebook::BookCover{to_bytes(truncated), "image/jpeg"},
      ebook::BookCover{{}, "image/jpeg"},
  };
  for (const auto& cover : cases) {
    SCOPED_TRACE(cover ? cover->bytes.size() : 0);
    EXPECT_FALSE(ebook::cover::cover_jpeg(cover).has_value());
    EXPECT_FALSE(ebook::cover::icon_from_cover(cover).has_value());
    // This call takes plain bytes, so the absent cover has nothing to pass to it.
    if (cover) {
      EXPECT_FALSE(ebook::cover::cover_and_icon(cover->bytes).has_value());
    }
  }
}

}  // namespace cover_test
