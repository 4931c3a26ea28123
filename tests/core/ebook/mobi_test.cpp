#include "core/ebook/mobi.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/hostile_books.h"
#include "tests/support/paths.h"

namespace mobi_test {

using namespace std::string_literals;

constexpr std::string_view kBase = "http://ebook.localhost/c0ffee";
constexpr std::string_view kCorrupt = "MOBI 文件结构不完整或已损坏";

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string read_fixture(const std::string& name) {
  std::ifstream in(testing_support::fixtures_dir() + "/ebooks/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

using testing_support::hostile::put16;
using testing_support::hostile::put32;

// Record 0 as a writer lays it out; `size` 0 means as long as the fields need.
struct Header {
  std::uint16_t compression = 1;
  std::uint32_t text_length = 0;
  std::uint16_t text_records = 1;
  std::uint16_t encryption = 0;
  bool mobi = true;
  std::uint32_t code_page = 65001;
  std::string full_name = {};
  std::uint32_t first_image = 0;
  std::size_t size = 0;

  std::string build() const {
    std::string out(size ? size : mobi ? 112 + full_name.size() : 16, '\0');
    put16(out, 0, compression);
    if (out.size() >= 10) {
      put32(out, 4, text_length);
      put16(out, 8, text_records);
    }
    if (out.size() >= 14) put16(out, 12, encryption);
    if (mobi && out.size() >= 32) {
      out.replace(16, 4, "MOBI");
      put32(out, 28, code_page);
    }
    if (mobi && out.size() >= 112) {
      put32(out, 84, 112);
      put32(out, 88, static_cast<std::uint32_t>(full_name.size()));
      put32(out, 108, first_image);
      out.replace(112, full_name.size(), full_name);
    }
    return out;
  }
};

// A PalmDB file of `records`, record 0 first.
std::string palm_file(const std::vector<std::string>& records, std::string_view type = "BOOKMOBI") {
  std::string out(78 + 8 * records.size() + 2, '\0');
  out.replace(0, 6, "a book");
  out.replace(60, 8, type);
  put16(out, 76, static_cast<std::uint32_t>(records.size()));
  std::size_t at = out.size();
  for (std::size_t i = 0; i < records.size(); ++i) {
    put32(out, 78 + 8 * i, static_cast<std::uint32_t>(at));
    at += records[i].size();
  }
  for (const auto& record : records) out += record;
  return out;
}

const std::string kJpeg = "\xFF\xD8\xFF\xE0 jpeg"s;

Result<ebook::ParsedBook> read(const std::string& file) {
  return ebook::mobi::read_mobi(bytes(file), kBase);
}

// The book calibre wrote (tests/fixtures/ebooks/README-mobi.md): text over
// two records with trailing entries, three image references to two images,
// an EXTH author (left out) and a cover that is not the first image record.
TEST(ReadMobiTest, ReadsBookMadeByCalibre) {
  auto book = read(read_fixture("calibre_old_with_images.mobi"));
  ASSERT_TRUE(book.ok()) << book.error().text();
  EXPECT_EQ(book->title, "雾中的渡口");
  EXPECT_EQ(book->author, "");
  ASSERT_EQ(book->chapters.size(), 1u);
  const auto& chapter = book->chapters[0];
  EXPECT_EQ(chapter.title, "");
  for (const char* phrase : {"第一章 出发", "第二章 山路", "第三章 进城", "李明背着行囊走出了村口",
                             "（3.12）", "the old tree & the stone bench <end>."}) {
    EXPECT_NE(chapter.text.find(phrase), std::string::npos) << phrase;
  }
  EXPECT_EQ(chapter.text.find("\uFFFD"), std::string::npos);
  EXPECT_EQ(chapter.html.find("recindex"), std::string::npos);

  ASSERT_EQ(book->resources.size(), 2u);
  for (const auto& resource : book->resources) {
    SCOPED_TRACE(resource.path);
    EXPECT_TRUE(resource.path.starts_with("img_") && resource.path.ends_with(".jpg"));
    EXPECT_EQ(resource.media_type, "image/jpeg");
    EXPECT_NE(chapter.html.find("src=\"" + std::string(kBase) + "/" + resource.path + "\""),
              std::string::npos);
  }
  const std::string figure = read_fixture("mobi_source/figure2.jpg");
  EXPECT_EQ(std::string(book->resources[1].bytes.begin(), book->resources[1].bytes.end()), figure);

  ASSERT_TRUE(book->cover.has_value());
  const std::string cover = read_fixture("mobi_source/cover.jpg");
  EXPECT_EQ(std::string(book->cover->bytes.begin(), book->cover->bytes.end()), cover);
}

TEST(ReadMobiTest, BrokenStructureFailsWithItsText) {
  Header drm;
  drm.encryption = 2;
  Header huff_with_drm = drm;
  huff_with_drm.compression = 17480;
  Header unknown;
  unknown.compression = 3;
  std::string table_past_end = palm_file({Header{}.build()});
  put16(table_past_end, 76, 500);
  std::string record0_absent = palm_file({Header{}.build(), "text"});
  put32(record0_absent, 78, 0xFFFFFF00);
  struct Row {
    const char* name;
    std::string file;
    std::string_view text;
  } rows[] = {
      {"77 bytes", std::string(77, 'x'), kCorrupt},
      {"no records", palm_file({}), kCorrupt},
      {"record table past the end", table_past_end, kCorrupt},
      {"record 0 absent", record0_absent, kCorrupt},
      {"record 0 of 1 byte", palm_file({"\x01"s}), kCorrupt},
      {"unknown compression", palm_file({unknown.build()}), kCorrupt},
      {"9-byte record 0", palm_file({Header{.size = 9}.build()}), kCorrupt},
      {"HUFF/CDIC before DRM", palm_file({huff_with_drm.build()}),
       "该 MOBI 使用 HUFF/CDIC 压缩，暂不支持"},
      {"DRM", palm_file({drm.build()}), "该电子书带 DRM 保护，无法导入"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto book = read(row.file);
    ASSERT_FALSE(book.ok());
    EXPECT_EQ(book.error().kind(), error::Kind::Ebook);
    EXPECT_EQ(book.error().text(), row.text);
  }
}

std::string text_of(const Result<ebook::ParsedBook>& book) {
  EXPECT_TRUE(book.ok()) << book.error().text();
  return book.ok() && book->chapters.size() == 1 ? book->chapters[0].text : "<no book>";
}

TEST(ReadMobiTest, HeaderFieldsChooseEncodingTitleTextAndCover) {
  const std::string gbk_text = "\xC4\xE3\xBA\xC3"s;  // 你好
  struct Row {
    const char* name;
    Header header;
    std::vector<std::string> text_records;
    std::string text;
    std::string title;
    bool cover = false;
  } rows[] = {
      {"record 0 of 12 bytes: no encryption test, UTF-8",
       {.text_length = 6, .encryption = 0, .size = 12},
       {"caf\xC3\xA9!"s},
       "café!",
       ""},
      {"code page 936", {.text_length = 4, .code_page = 936}, {gbk_text}, "你好", ""},
      {"code page 1252", {.text_length = 4, .code_page = 1252}, {"caf\xE9"s}, "café", ""},
      {"any other code page is UTF-8",
       {.text_length = 5, .code_page = 1200},
       {"caf\xC3\xA9"s},
       "café",
       ""},
      {"a mark overrides the code page",
       {.text_length = 9, .code_page = 936},
       {"\xEF\xBB\xBF"
        "\xE4\xBD\xA0\xE5\xA5\xBD"s},
       "你好",
       ""},
      {"no text records", {.text_length = 10, .text_records = 0}, {"ignored"}, "", ""},
      {"text past the text length is cut",
       {.text_length = 10, .text_records = 2},
       {"0123456780", "more text"},
       "0123456780",
       ""},
      {"an absent text record ends the text",
       {.text_length = 50, .text_records = 3},
       {"first ", "", "third"},
       "first",
       ""},
      // "a" (0x61) has low bits 01: one trailing byte, dropped from all but
      // the last text record.
      {"trailing bytes of non-final records",
       {.text_length = 50, .text_records = 2},
       {"aba", "cda"},
       "abcda",
       ""},
      {"full name", {.text_length = 1, .full_name = "  Ein Buch \t"}, {"x"}, "x", "Ein Buch"},
      {"full name of blanks", {.text_length = 1, .full_name = " \u3000 "}, {"x"}, "x", ""},
      {"first image 0 gives no cover", {.text_length = 1, .first_image = 0}, {"x", kJpeg}, "x", ""},
      {"first image is the cover",
       {.text_length = 1, .first_image = 2},
       {"x", kJpeg},
       "x",
       "",
       true},
      {"first image that is no image",
       {.text_length = 1, .first_image = 1},
       {"x", "text"},
       "x",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> records = {row.header.build()};
    records.insert(records.end(), row.text_records.begin(), row.text_records.end());
    auto book = read(palm_file(records));
    EXPECT_EQ(text_of(book), row.text);
    if (!book.ok()) continue;
    EXPECT_EQ(book->title, row.title);
    EXPECT_EQ(book->author, "");
    EXPECT_EQ(book->cover.has_value(), row.cover);
  }
}

TEST(ReadMobiTest, FullNamePastRecord0GivesEmptyTitle) {
  std::string r0 = Header{.text_length = 1, .full_name = "Title"}.build();
  put32(r0, 88, 6);  // one byte past the end
  auto book = read(palm_file({r0, "x"}));
  ASSERT_TRUE(book.ok());
  EXPECT_EQ(book->title, "");
}

// Offsets that point anywhere: the reader skips what it cannot read. The
// image references count from the first image record, 4.
TEST(ReadMobiTest, HostileOffsetsAreSkipped) {
  // Record 2 ends (where record 3 starts) before it starts; record 4, the
  // image, starts past the end of the file.
  std::string file =
      palm_file({Header{.text_length = 100, .text_records = 3, .first_image = 4}.build(),
                 "text <img recindex=\"1\"> <img recindex=\"2\">", "lost", "gone", kJpeg});
  put32(file, 78 + 8 * 3, 0);
  put32(file, 78 + 8 * 4, static_cast<std::uint32_t>(file.size() + 10));
  auto book = read(file);
  EXPECT_EQ(text_of(book), "text");
  ASSERT_TRUE(book.ok());
  EXPECT_TRUE(book->resources.empty());
  EXPECT_FALSE(book->cover.has_value());

  // A text length of 4 GiB in a tiny file neither reserves it nor fails.
  auto huge = read(palm_file({Header{.text_length = 0xFFFFFFFF}.build(), "small"}));
  EXPECT_EQ(text_of(huge), "small");
}

TEST(ReadMobiTest, ExthNamesAuthorsTitleAndCover) {
  std::string r0 = Header{.text_length = 1, .first_image = 2}.build();
  r0.resize(0x84 + 16);
  put32(r0, 20, 0x84 + 16 - 16);  // the MOBI header runs to the EXTH
  put32(r0, 0x80, 0x40);
  std::string exth = "EXTH" + std::string(8, '\0');
  auto add = [&](std::uint32_t type, const std::string& data) {
    std::string entry(8, '\0');
    put32(entry, 0, type);
    put32(entry, 4, static_cast<std::uint32_t>(8 + data.size()));
    exth += entry + data;
  };
  add(100, "Ada");
  add(100, "Grace");
  std::string one(4, '\0');
  put32(one, 0, 1);
  add(201, one);
  add(503, "Updated");
  put32(exth, 4, static_cast<std::uint32_t>(exth.size()));
  put32(exth, 8, 4);
  r0 += exth;
  const std::string png = "\x89PNG cover"s;
  auto book = read(palm_file({r0, "x", kJpeg, png}));
  ASSERT_TRUE(book.ok()) << book.error().text();
  EXPECT_EQ(book->author, "");
  EXPECT_EQ(book->title, "Updated");  // the full name is empty
  ASSERT_TRUE(book->cover.has_value());
  EXPECT_EQ(std::string(book->cover->bytes.begin(), book->cover->bytes.end()), png);
}

// A PalmDOC text: type TEXtREAd, no MOBI header; the bytes at 12 hold the
// reading position, not an encryption type.
TEST(ReadMobiTest, ReadsPalmDocText) {
  Header header{.text_length = 21, .text_records = 1, .encryption = 7, .mobi = false};
  auto book = read(palm_file({header.build(), "Caf\xE9 <au> lait\r\n\r\nfin"s}, "TEXtREAd"));
  ASSERT_TRUE(book.ok()) << book.error().text();
  ASSERT_EQ(book->chapters.size(), 1u);
  EXPECT_EQ(book->chapters[0].html, "<p>Café &lt;au&gt; lait</p>\n<p>fin</p>");
}

// PalmDOC texts name no encoding; Chinese ones came out as mojibake when
// only UTF-8 and windows-1252 were tried.
TEST(ReadMobiTest, PalmDocTextFindsItsCharsetAsPlainTextDoes) {
  const std::string gbk = read_fixture("txt/zh_gbk.txt");
  const std::string utf8 = read_fixture("txt/zh_utf8.txt");
  Header header{.text_length = static_cast<std::uint32_t>(gbk.size()), .mobi = false};
  auto book = read(palm_file({header.build(), gbk}, "TEXtREAd"));
  ASSERT_TRUE(book.ok()) << book.error().text();
  ASSERT_EQ(book->chapters.size(), 1u);
  const std::string first_line = utf8.substr(0, utf8.find('\n'));
  EXPECT_NE(book->chapters[0].text.find(first_line), std::string::npos) << first_line;
  EXPECT_EQ(book->chapters[0].text.find("\xEF\xBF\xBD"), std::string::npos);
}

// Record offsets that fall back let every other record span one image: the
// images kept used to be that image once per record.
TEST(ReadMobiTest, ImagesTogetherHoldNoMoreThanTheFile) {
  const auto file = testing_support::hostile::mobi_overlapping_images(500, 20'000);
  auto book = ebook::mobi::read_mobi(file, kBase);
  ASSERT_TRUE(book.ok()) << book.error().text();
  std::uint64_t kept = 0;
  for (const auto& resource : book->resources) kept += resource.bytes.size();
  EXPECT_GE(book->resources.size(), 1u);
  EXPECT_LE(kept, file.size());
  EXPECT_EQ(book->chapters[0].html.find("img_6."), std::string::npos) << "left out, tag and all";
}

std::string palmdoc(std::string_view packed) {
  const auto out = ebook::mobi::palmdoc_decompress(bytes(std::string(packed)));
  return std::string(out.begin(), out.end());
}

// The header's text length bounded nothing: records were decompressed to
// its 4 GiB claim and the whole text copied twice more before the chapter
// bound refused it (a 246 MB file took 3.8 GB). Records that stay within the
// bound are all read, whatever the claim; past it the book is refused
// before its text is kept.
TEST(ReadMobiTest, ClaimedTextLengthIsBoundedByTheChapterLimit) {
  const auto small = testing_support::hostile::mobi_claimed_text(10, 4096);
  auto read = ebook::mobi::read_mobi(small, kBase);
  ASSERT_TRUE(read.ok()) << read.error().text();
  const std::string& text = read->chapters.at(0).text;
  EXPECT_TRUE(text.starts_with("Lorem ips Lorem ips")) << text.substr(0, 40);
  EXPECT_GT(text.size(), 10u * 5 * 4000);
  // Each record expands to about 20 KiB: 13,500 of them pass 256 MiB.
  const auto large = testing_support::hostile::mobi_claimed_text(13'500, 4096);
  read = ebook::mobi::read_mobi(large, kBase);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text(), ebook::chapter_too_large().text());
}

TEST(PalmDocTest, DecompressesEveryByteKind) {
  struct Row {
    const char* name;
    std::string packed;
    std::string plain;
  } rows[] = {
      {"literals", "Hello\x00\x09~"s, "Hello\x00\x09~"s},
      {"space pair", "\xC1"s, " A"},
      {"copy of 3", "\x03\xC1\x80\x00"s, "\xC1\x80\x00"s},
      {"copy cut by the end",
       "\x05"
       "ab"s,
       "ab"},
      // distance 2, length 5: the copy reads what it writes.
      {"overlapping back reference", "ab\x80\x12"s, "abababa"},
      {"distance 0 writes nothing",
       "ab\x80\x02"
       "c"s,
       "abc"},
      {"distance past the output",
       "ab\x80\x1A"
       "c"s,
       "abc"},
      {"lone pair byte at the end", "abc\x80"s, "abc"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(palmdoc(row.packed), row.plain);
  }
}

TEST(ExtractImagesTest, RecindexTagsBecomeResourcesOrVanish) {
  const std::string file = palm_file({Header{}.build(), "text", kJpeg, "GIF89a", "BM"});
  const auto table = ebook::mobi::record_table(bytes(file));
  ASSERT_TRUE(table.has_value());
  std::vector<ebook::BookResource> resources;
  std::map<std::uint64_t, std::string> names;
  const std::string out = ebook::mobi::extract_images(
      "a<IMG alt=x RECINDEX=\"00002\" width=3>b<img recindex=2/>"
      "<img recindex=\"1\"><img recindex=\"0\"><img recindex=\"99\">"
      "<img recindex=\"99999999999999999999999\">"
      "<img recindex='3'><img src=\"x.png\"><img recindex=\"3\">",
      *table, resources, names, "B");
  EXPECT_EQ(out,
            "a<img src=\"B/img_2.jpg\" />b<img src=\"B/img_2.jpg\" />"
            "<img recindex='3'><img src=\"x.png\"><img src=\"B/img_3.gif\" />");
  ASSERT_EQ(resources.size(), 2u);
  EXPECT_EQ(resources[0].path, "img_2.jpg");
  EXPECT_EQ(resources[0].media_type, "image/jpeg");
  EXPECT_EQ(std::string(resources[0].bytes.begin(), resources[0].bytes.end()), kJpeg);
  EXPECT_EQ(resources[1].path, "img_3.gif");

  // Counted from 1 at the first image record when the header names one.
  resources.clear();
  names.clear();
  EXPECT_EQ(ebook::mobi::extract_images("<img recindex=\"00002\"><img recindex=\"0\">", *table,
                                        resources, names, "B", 2),
            "<img src=\"B/img_3.gif\" />");
}

// A whole Kindle document took the sanitiser's tree (its stream takes no
// document tags), and each self-closed page break held the rest of the book,
// nesting it as deep as its chapters.
TEST(StripDocumentTest, DropsDocumentTagsTheHeadAndPageBreaksInPlace) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"<html><head><title>T</title><guide><reference type=\"toc\"/></guide></head>"
       "<body topmargin=\"0\"><p>a</p></body></html>",
       "<p>a</p>"},
      {"<HTML><HEAD>x</HEAD><BODY>b</BODY></HTML>", "b"},
      {"<h2>1</h2>x<mbp:pagebreak/><h2>2</h2><mbp:pagebreak />y<MBP:PAGEBREAK></mbp:pagebreak>z",
       "<h2>1</h2>x<h2>2</h2>yz"},
      // Other names that only begin alike stay.
      {"<header>h</header><bodyx>b</bodyx><htmlx><mbp:pagebreaks/><mbp:section>s</mbp:section>",
       "<header>h</header><bodyx>b</bodyx><htmlx><mbp:pagebreaks/><mbp:section>s</mbp:section>"},
      // A head that never ends loses its tag only; a tag cut by the end stays.
      {"<head><p>kept</p>", "<p>kept</p>"},
      {"<head><p>1</p><head><p>2</p><body>b", "<p>1</p><p>2</p>b"},
      {"<head>a</head", "a</head"},
      {"<body <head>x</head>y<head>z</head>", "xy"},
      {"a<body", "a<body"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    std::string text = row.in;
    const char* const before = text.data();
    ebook::mobi::strip_document(text);
    EXPECT_EQ(text, row.out);
    EXPECT_EQ(text.data(), before) << "stripped in place";
  }
}

// A novel as a Kindle writer lays it out: every chapter, heading and picture
// at the top level of the one chapter.
TEST(ReadMobiTest, KindleNovelKeepsEveryChapterFlat) {
  const auto file = testing_support::hostile::mobi_novel(1 << 20, 40);
  auto book = ebook::mobi::read_mobi(file, kBase);
  ASSERT_TRUE(book.ok()) << book.error().text();
  EXPECT_EQ(book->title, "雨夜的渡口");
  ASSERT_EQ(book->chapters.size(), 1u);
  const std::string& html = book->chapters[0].html;
  EXPECT_EQ(html.find("mbp:"), std::string::npos);
  EXPECT_EQ(html.find("recindex"), std::string::npos);
  std::size_t headings = 0;
  for (std::size_t at = html.find("<h2>"); at != std::string::npos; at = html.find("<h2>", at + 1))
    ++headings;
  const std::size_t last = html.rfind("<h2>第");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(html.substr(last, 4 + 3 + std::to_string(headings).size() + 3),
            "<h2>第" + std::to_string(headings) + "章");
  EXPECT_GT(headings, 20u);
  EXPECT_EQ(book->resources.size(), std::min<std::size_t>(headings / 40, 8));
  EXPECT_NE(html.find("<img src=\"" + std::string(kBase) + "/img_"), std::string::npos);
  EXPECT_TRUE(book->cover.has_value());
}

TEST(IsPalmBookTest, TypeAndCreatorPastByte68) {
  auto file = [](std::string_view kind, std::size_t size) {
    std::string out(size, '\0');
    out.replace(60, 8, kind);
    return out;
  };
  EXPECT_FALSE(ebook::mobi::is_palm_book(bytes(file("BOOKMOBI", 68))));
  EXPECT_TRUE(ebook::mobi::is_palm_book(bytes(file("BOOKMOBI", 69))));
  EXPECT_TRUE(ebook::mobi::is_palm_book(bytes(file("BOOKTEXt", 69))));
  EXPECT_TRUE(ebook::mobi::is_palm_book(bytes(file("TEXtREAd", 69))));
  EXPECT_FALSE(ebook::mobi::is_palm_book(bytes(file("BOOKPDF!", 69))));
}

}  // namespace mobi_test
