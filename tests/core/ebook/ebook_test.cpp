#include "core/ebook/ebook.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/image/image.h"
#include "core/util/base64.h"
#include "tests/support/images.h"
#include "tests/support/temp_dir.h"

namespace ebook_test {

// A view, not a copy: the string must outlive the span. A temporary, as in bytes("abc"), lasts
// until the end of the full expression, which is long enough for a call argument.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

image::Size size_of(std::span<const std::uint8_t> jpeg) {
  auto decoded = image::decode(jpeg);
  EXPECT_TRUE(decoded.ok());
  return decoded.ok() ? image::Size{decoded->width, decoded->height} : image::Size{};
}

// A tag counts as a blank, so "a<br/>b" becomes "a b". Runs of white space, including U+3000,
// U+00A0 and U+2003, shrink to one blank and the ends are trimmed. A tag runs from the first "<"
// to the next ">", which is why "<a<b>c" leaves "c", but "<>" and an unclosed "<" stay as text.
TEST(EbookHtmlToTextTest, TagsEntitiesAndWhiteSpace) {
  struct Row {
    const char* html;
    const char* text;
  } rows[] = {
      {"<p>A&nbsp;&amp;\n\n B</p>", "A & B"},
      // Entities are decoded after the tags are gone: the "<" stays as text.
      {"1 &lt;b&gt; 2", "1 <b> 2"},
      {"&lt;p>x", "<p>x"},
      // One entity after the other over the whole text.
      {"&amp;lt;", "<"},
      {"&#39;&apos;&quot;", "''\""},
      {"&eacute; &#x41; &AMP;", "&eacute; &#x41; &AMP;"},
      {"a<br/>b<a\nhref=\"x\">c</a>", "a b c"},
      {"a < b", "a < b"},
      {"a <> b", "a <> b"},
      {"x <unclosed", "x <unclosed"},
      {"<a<b>c", "c"},
      {"\u3000a\u00A0\u2003b\t\r\n", "a b"},
      {"<p> </p><div></div>", ""},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.html);
    EXPECT_EQ(ebook::html_to_text(row.html), row.text);
  }
}

TEST(EbookEscapeHtmlTest, FourCharactersApostropheStays) {
  EXPECT_EQ(ebook::escape_html("<a href=\"x\">Tom's & Jerry</a>"),
            "&lt;a href=&quot;x&quot;&gt;Tom's &amp; Jerry&lt;/a&gt;");
  // Escaping is not idempotent: text that is escaped already gets escaped again, so it must be
  // applied once.
  EXPECT_EQ(ebook::escape_html("&amp;"), "&amp;amp;");
  EXPECT_EQ(ebook::escape_html("纯文本"), "纯文本");
}

TEST(ContentHashTest, Sha256InLowerHexNamesTheBook) {
  EXPECT_EQ(ebook::content_hash(bytes("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ebook::content_hash(bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The second hash is taken over a copy of the string, so equal addresses must come from the
  // content and not from the storage.
  const std::string book = "same bytes";
  EXPECT_EQ(
      ebook::feed_url(ebook::EbookFormat::Txt, ebook::content_hash(bytes(book))),
      ebook::feed_url(ebook::EbookFormat::Txt, ebook::content_hash(bytes(std::string(book)))));
  EXPECT_EQ(ebook::feed_url(ebook::EbookFormat::Mobi, "ab12"), "ebook://mobi/ab12");
  EXPECT_EQ(ebook::resource_base("http://ebook.localhost/", "ab12"), "http://ebook.localhost/ab12");
}

// Both kinds of slash separate components. An empty, "." or ".." component refuses the whole path,
// and so does a colon in any of the places tried; dots that are part of a longer name, as in
// "..a", are accepted.
TEST(SafeRelativePathTest, AcceptsPlainComponentsOnly) {
  const std::filesystem::path three = std::filesystem::path("a") / "b" / "c.png";
  EXPECT_EQ(ebook::safe_relative_path("a/b/c.png"), three);
  EXPECT_EQ(ebook::safe_relative_path("a\\b\\c.png"), three);
  EXPECT_EQ(ebook::safe_relative_path("cover.jpg"), std::filesystem::path("cover.jpg"));
  EXPECT_EQ(ebook::safe_relative_path("..a/b.."), std::filesystem::path("..a") / "b..");
  for (const char* refused : {"", "/a", "a/", "\\a", "a//b", "a\\/b", ".", "a/./b", "..", "a/../b",
                              "C:/x", "c:", "a/b:c"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(ebook::safe_relative_path(refused).has_value());
  }
  // The explicit length keeps the NUL and the byte after it; as a plain C string the argument
  // would arrive as "a".
  EXPECT_FALSE(ebook::safe_relative_path(std::string_view("a\0b", 3)).has_value());
}

TEST(BookFilesTest, RemoveBookFilesDeletesOnlyTheHashDirectory) {
  testing_support::TempDir dir;
  // The file sits two levels below the root of the temporary directory, so removing the book has
  // to work on a directory that is not empty.
  auto make_book = [&](const std::string& hash) {
    std::filesystem::create_directories(dir / hash / "images");
    std::ofstream(dir / hash / "images" / "a.png") << "x";
  };
  make_book("ab12");
  make_book("cd34");
  make_book("ef56");
  ebook::remove_book_files(dir.path(), "ebook://epub/ab12");
  EXPECT_FALSE(std::filesystem::exists(dir / "ab12"));
  // The hash is the second segment whatever follows it.
  ebook::remove_book_files(dir.path(), "ebook://txt/cd34/extra");
  EXPECT_FALSE(std::filesystem::exists(dir / "cd34"));
  // None of these may touch ef56: another scheme, ".." where the hash belongs, an empty hash, an
  // address with one segment, and a hash containing "g", which is no hexadecimal digit.
  for (const char* url : {"https://example.com/ef56", "ebook://txt/../ef56", "ebook://txt/",
                          "ebook://ef56", "ebook://txt/ef5g"}) {
    SCOPED_TRACE(url);
    ebook::remove_book_files(dir.path(), url);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "ef56" / "images" / "a.png"));
  ebook::remove_book_files(dir.path(), "ebook://txt/0000");  // never created
}

TEST(StoreCoverTest, RefusesWithoutWriting) {
  testing_support::TempDir dir;
  const std::string png = testing_support::make_png(40, 30, testing_support::PngKind::Grey, true);
  // The first three rows pair a valid image with a bad address and the last a valid address with
  // bad bytes, so each message can be put down to one cause.
  struct Row {
    const char* url;
    std::string image;
    const char* text;
  } rows[] = {
      {"https://example.com/feed.xml", png, "不是电子书源"},
      {"ebook://epub/c0ffeg", png, "不是电子书源"},
      {"ebook://epub", png, "不是电子书源"},
      {"ebook://epub/c0ffee", "no image here", "图片解码失败"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto icon = ebook::store_cover(dir.path(), row.url, bytes(row.image));
    ASSERT_FALSE(icon.ok());
    EXPECT_EQ(icon.error().kind(), error::Kind::Ebook);
    EXPECT_EQ(icon.error().text(), row.text);
  }
  // A refused call may not even leave the book directory behind, although the last row's address
  // is valid.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A photo of 6000 x 4000 would take 72 MB decoded whole, more than one
// decode may; small images are enlarged to the boxes. The book directory is
// created when missing.
TEST(StoreCoverTest, CoverAndIconFitTheirBoxesFromAnySize) {
  // 6000 x 4000 shrinks to 640 x 426.7, rounded to 427. 100 x 50 grows 6.4 times to 640 x 320, and
  // its icon is 128 x 64.
  struct Row {
    int width, height;
    image::Size cover, icon;
  } rows[] = {
      {6000, 4000, {640, 427}, {128, 85}},
      {100, 50, {640, 320}, {128, 64}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
    // A new directory for each row keeps a cover written for an earlier row from being read as
    // this one's.
    testing_support::TempDir dir;
    const std::string png = testing_support::make_png(
        row.width, row.height, testing_support::PngKind::Palette, false, {30, 60, 90, 255});
    auto icon = ebook::store_cover(dir.path(), "ebook://epub/c0ffee", bytes(png));
    ASSERT_TRUE(icon.ok()) << icon.error().text();

    // The two results arrive by different routes: the cover is a file in the book directory, the
    // icon is the returned data URI.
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

}  // namespace ebook_test
