/*
 * Runs lib::make_thumbnail from request to stored file: it fetches a picture from a local server,
 * fits it into a box, encodes it as JPEG and keeps the result in a cache directory. A test
 * registers its pictures, starts the server, asks for a thumbnail by path and then looks at the
 * returned bytes, the cached files and the number of requests. GoogleTest builds a new fixture
 * object for each test, so no cache or hit count carries over from one to the next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/http/http.h"
#include "core/image/image.h"
#include "core/lib/lib.h"
#include "tests/support/http_server.h"
#include "tests/support/images.h"
#include "tests/support/temp_dir.h"

namespace core_lib_thumbnail_test {

namespace {

using testing_support::ImageFormat;

class ThumbnailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::set_proxy_url(std::nullopt);
    server_.server().Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body>soft 404</body></html>", "text/html");
    });
    server_.server().Get("/missing",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  }
  // Serves `data` at `path` as application/octet-stream, whatever it is.
  void serve(const std::string& path, std::string data) {
    // The handler keeps its own copy of the bytes, because it runs after serve has returned and
    // its parameter is gone.
    server_.server().Get(path, [data](const httplib::Request&, httplib::Response& res) {
      res.set_content(data, "application/octet-stream");
    });
  }
  lib::TextResult<std::vector<std::uint8_t>> thumbnail(const std::string& path) {
    return lib::make_thumbnail(server_.url(path), cache_dir());
  }
  // The fixture creates neither of these two levels, so make_thumbnail has to create both before
  // it can store a first file.
  std::filesystem::path cache_dir() const { return dir_ / "app" / "thumb_cache"; }
  std::size_t cached_files() const {
    std::error_code ec;
    std::size_t n = 0;
    // A cache directory that does not exist sets ec and counts as zero files, so the count also
    // works when nothing was ever stored.
    for (auto it = std::filesystem::directory_iterator(cache_dir(), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }

  testing_support::TempDir dir_;
  testing_support::LocalHttpServer server_;
};

TEST_F(ThumbnailTest, FitsEveryImageIntoTheBoxAsJpeg) {
  struct Row {
    ImageFormat format;
    // The longer side becomes 160 and the other follows, also for small pictures: 100x50 grows to
    // 160x80. 300x200 gives 200 * 160 / 300 = 106.67, rounded to 107. 1x10000 would come out at
    // 0.016 wide and is held at 1.
    int w, h, out_w, out_h;
  } rows[] = {
      {ImageFormat::Png, 2000, 1000, 160, 80},   {ImageFormat::Webp, 1, 10000, 1, 160},
      {ImageFormat::Gif, 100, 50, 160, 80},      {ImageFormat::Jpeg, 300, 200, 160, 107},
      {ImageFormat::Jpeg, 4000, 3000, 160, 120},
  };
  for (const auto& row : rows) {
    const std::string path = "/img/" + std::to_string(row.w) + "x" + std::to_string(row.h) + "-" +
                             std::to_string(static_cast<int>(row.format));
    serve(path, testing_support::make_image(row.format, row.w, row.h));
  }
  server_.start();
  for (const auto& row : rows) {
    const std::string path = "/img/" + std::to_string(row.w) + "x" + std::to_string(row.h) + "-" +
                             std::to_string(static_cast<int>(row.format));
    SCOPED_TRACE(path);
    auto jpeg = thumbnail(path);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error();
    ASSERT_GE(jpeg.value().size(), 3u);
    // FF D8 is the marker that opens a JPEG stream, whatever the source format was.
    EXPECT_EQ(jpeg.value()[0], 0xFF);
    EXPECT_EQ(jpeg.value()[1], 0xD8);
    auto back = image::decode(jpeg.value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->width, row.out_w);
    EXPECT_EQ(back->height, row.out_h);
  }
}

TEST_F(ThumbnailTest, SecondRequestComesFromTheCacheWithoutNetwork) {
  serve("/a.png", testing_support::make_image(ImageFormat::Png, 64, 32, true, {200, 10, 10, 0}));
  server_.start();
  auto first = thumbnail("/a.png");
  ASSERT_TRUE(first.ok()) << first.error();
  server_.wait_for_hits(1);

  const std::string url = server_.url("/a.png");
  const auto name = lib::thumbnail_file_name(url);
  EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{64}\\.jpg")));
  EXPECT_TRUE(std::filesystem::exists(cache_dir() / name));
  EXPECT_EQ(cached_files(), 1u) << "a temporary file was left behind";

  auto second = thumbnail("/a.png");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), first.value());
  // A stray second request needs time to show up; without the pause the count could be read too
  // early and pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server_.hit_count("/a.png"), 1u);

  // The same address written differently is its own entry.
  auto upper = lib::make_thumbnail("http://127.0.0.1:" + std::to_string(server_.port()) + "/a.png?",
                                   cache_dir());
  ASSERT_TRUE(upper.ok());
  // The trailing "?" reaches the same route but changes the text of the address, so it costs a
  // second file and a second request.
  EXPECT_EQ(cached_files(), 2u);
  EXPECT_EQ(server_.wait_for_hits(2).size(), 2u);
}

TEST_F(ThumbnailTest, FailuresKeepTheirTextAndCacheNothing) {
  server_.start();
  const auto page = thumbnail("/page");
  ASSERT_FALSE(page.ok());
  // The page arrives with a good status and fails only when decoded, while /missing fails in the
  // fetch and keeps the fetch's own text.
  EXPECT_TRUE(page.error().starts_with("解码失败: ")) << page.error();
  const auto missing = thumbnail("/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "上游返回 404 Not Found");
  EXPECT_EQ(cached_files(), 0u);
}

TEST_F(ThumbnailTest, UnwritableCacheStillAnswers) {
  serve("/b.gif", testing_support::make_image(ImageFormat::Gif, 10, 10));
  server_.start();
  std::filesystem::create_directories(cache_dir().parent_path());
  // A plain file at this path means the directory can be neither created nor written into. The
  // thumbnail must still be returned, and the second call has to fetch again.
  std::ofstream(cache_dir()) << "a file where the cache directory belongs";
  ASSERT_TRUE(thumbnail("/b.gif").ok());
  ASSERT_TRUE(thumbnail("/b.gif").ok());
  EXPECT_EQ(server_.wait_for_hits(2).size(), 2u);
}

}  // namespace

}  // namespace core_lib_thumbnail_test
