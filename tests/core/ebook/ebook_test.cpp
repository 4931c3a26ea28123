#include "core/ebook/ebook.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/image/image.h"
#include "core/util/base64.h"
#include "tests/support/images.h"
#include "tests/support/temp_dir.h"

namespace core_ebook_ebook_test {

namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

image::Size size_of(std::span<const std::uint8_t> jpeg) {
  auto decoded = image::decode(jpeg);
  EXPECT_TRUE(decoded.ok());
  return decoded.ok() ? image::Size{decoded->width, decoded->height} : image::Size{};
}

// A photo of 6000 x 4000 would take 72 MB decoded whole, more than one
// decode may; small images are enlarged to the boxes.
TEST(StoreCoverTest, CoverAndIconFitTheirBoxesFromAnySize) {
  struct Row {
    int width, height;
    image::Size cover, icon;
  } rows[] = {
      {6000, 4000, {640, 427}, {128, 85}},
      {100, 50, {640, 320}, {128, 64}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
    testing_support::TempDir dir;
    const std::string png = testing_support::make_png(row.width, row.height, testing_support::PngKind::Palette,
                                                      false, {30, 60, 90, 255});
    auto icon = ebook::store_cover(dir.path(), "ebook://epub/c0ffee", bytes(png));
    ASSERT_TRUE(icon.ok()) << icon.error().text();

    std::ifstream in(dir / "c0ffee" / "cover.jpg", std::ios::binary);
    const std::string cover((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(size_of(bytes(cover)), row.cover);
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_TRUE(icon->starts_with(prefix));
    auto icon_jpeg = util::base64::decode(std::string_view(*icon).substr(prefix.size()));
    ASSERT_TRUE(icon_jpeg.ok());
    EXPECT_EQ(size_of(*icon_jpeg), row.icon);
  }
}

}  // namespace

}  // namespace core_ebook_ebook_test
