#include "core/ebook/txt.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/paths.h"

namespace txt_test {

std::string read_fixture(const std::string& name) {
  std::ifstream in(testing_support::fixtures_dir() + "/ebooks/txt/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

ebook::ParsedBook read(std::string_view text) {
  return ebook::txt::read_txt(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<std::string> titles(const ebook::ParsedBook& book) {
  std::vector<std::string> out;
  for (const auto& chapter : book.chapters) out.push_back(chapter.title);
  return out;
}

std::string all_text(const ebook::ParsedBook& book) {
  std::string out;
  for (const auto& chapter : book.chapters) out += chapter.text + "\n";
  return out;
}

// Every encoded fixture reads as its UTF-8 original does.
TEST(ReadTxtTest, EachEncodingReadsAsItsUtf8Original) {
  const std::vector<std::string> zh = {"序言", "第一章 出发", "第二章 山路", "第三章 进城"};
  const std::vector<std::string> fr = {"开篇 1", "Chapter 1 Le départ", "Chapter 2 La côte"};
  struct Row {
    const char* file;
    const char* original;
    std::vector<std::string> titles;
    const char* sample;  // a phrase of the original, against a broken oracle
  } rows[] = {
      {"zh_utf8.txt", "zh_utf8.txt", zh, "李明背着行囊"},
      {"zh_utf8_bom.txt", "zh_utf8.txt", zh, "李明背着行囊"},
      {"zh_utf16le_bom.txt", "zh_utf8.txt", zh, "李明背着行囊"},
      {"zh_utf16be_bom.txt", "zh_utf8.txt", zh, "李明背着行囊"},
      {"zh_gbk.txt", "zh_utf8.txt", zh, "李明背着行囊"},
      {"fr_windows1252.txt", "fr_utf8.txt", fr, "« Ne t'inquiète pas »"},
      {"ru_windows1251.txt", "ru_utf8.txt", {""}, "Утро было холодным"},
      {"ja_eucjp.txt", "ja_utf8.txt", {""}, "吾輩は猫である"},
      // Outside the encodings a browser decodes: ICU reads it.
      {"ko_iso2022kr.txt", "ko_utf8.txt", {""}, "날씨가 아주 좋습니다"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const auto book = read(read_fixture(row.file));
    const auto original = read(read_fixture(row.original));
    EXPECT_EQ(titles(book), row.titles);
    EXPECT_EQ(all_text(book), all_text(original));
    EXPECT_NE(all_text(book).find(row.sample), std::string::npos);
    EXPECT_EQ(book.title, "");
    EXPECT_TRUE(book.resources.empty());
    EXPECT_FALSE(book.cover.has_value());
  }
}

TEST(ReadTxtTest, ByteOrderMarkDecidesAndIsDroppedOnce) {
  using namespace std::string_literals;
  struct Row {
    const char* name;
    std::string bytes;
    std::string text;  // of the single chapter; empty means no chapter
  } rows[] = {
      {"UTF-8 mark",
       "\xEF\xBB\xBF"
       "caf\xC3\xA9"s,
       "café"},
      {"mark alone gives nothing", "\xEF\xBB\xBF"s, ""},
      // Not a mark: the detector's guess (windows-1252) decodes them.
      {"two bytes of a mark", "\xEF\xBB"s, "\u00EF\u00BB"},
      {"UTF-16LE",
       "\xFF\xFE"
       "A\0\n\0B\0"s,
       "A\nB"},
      {"UTF-16BE",
       "\xFE\xFF"
       "\0A\0\n\0B"s,
       "A\nB"},
      // A second mark is a character (U+FEFF), not a second switch.
      {"UTF-16LE mark twice",
       "\xFF\xFE\xFF\xFE"
       "A\0"s,
       "\uFEFF"
       "A"},
      {"UTF-8 mark, then UTF-16 mark bytes",
       "\xEF\xBB\xBF\xFF\xFE"
       "A"s,
       "\uFFFD\uFFFD"
       "A"},
      {"UTF-8 mark, broken UTF-8",
       "\xEF\xBB\xBF"
       "a\xC3"s,
       "a\uFFFD"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto book = read(row.bytes);
    if (row.text.empty()) {
      EXPECT_TRUE(book.chapters.empty());
      continue;
    }
    ASSERT_EQ(book.chapters.size(), 1u);
    EXPECT_EQ(book.chapters[0].text, row.text);
  }
}

std::string utf16(std::u16string_view text, bool big_endian) {
  std::string out;
  for (const char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    out += big_endian ? std::string{high, low} : std::string{low, high};
  }
  return out;
}

// Without a byte-order mark the detector read UTF-16 as single bytes: the
// book kept none of its characters, NULs among what it kept instead. Its
// zero bytes tell it, on either side; the text and its headings survive.
TEST(ReadTxtTest, Utf16WithoutAMarkIsToldByItsZeroBytes) {
  std::u16string text;
  for (int n = 1; n <= 3; ++n) {
    text += u"第" + std::u16string(1, static_cast<char16_t>(u'0' + n)) + u"章 风起\n";
    for (int line = 0; line < 5; ++line) text += u"一个人走在路上，天色已晚，风吹过了山岗。\n";
  }
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "UTF-16BE" : "UTF-16LE");
    const auto book = read(utf16(text, big_endian));
    EXPECT_EQ(titles(book), (std::vector<std::string>{"第1章 风起", "第2章 风起", "第3章 风起"}));
    ASSERT_FALSE(book.chapters.empty());
    EXPECT_EQ(book.chapters[0].text.substr(0, book.chapters[0].text.find('\n', 15)),
              "第1章 风起\n一个人走在路上，天色已晚，风吹过了山岗。");
    EXPECT_TRUE(ebook::txt::kept_its_text(book));
  }
  // Text in other encodings holds no zeros, and so stays with the detector.
  EXPECT_EQ(read("caf\xC3\xA9\n").chapters.at(0).text, "café");
}

// UTF-16 prose without white space has few zero bytes or none (CJK in one
// line): the detector answered nothing and the book kept nothing. Where the
// detector's reading is mostly controls or U+FFFD and one UTF-16 reading is
// well formed and common, that one is taken; text that its own charset
// reads cleanly stays with it, even where a UTF-16 reading would pass.
TEST(ReadTxtTest, Utf16WithoutMarkOrSpacesIsToldAgainstTheDetector) {
  std::u16string cjk;
  for (int i = 0; i < 400; ++i)
    cjk += u"一个人走在路上，天色已晚，风吹过了山岗。第" +
           std::u16string(1, static_cast<char16_t>(u'一' + i % 7));
  std::u16string kana;
  for (int i = 0; i < 300; ++i) kana += u"わたしはねこである。名前はまだ無い。カタカナも。";
  std::u16string hangul;
  for (int i = 0; i < 300; ++i) hangul += u"날씨가아주좋습니다그래서산에갑니다";
  std::u16string cyrillic;
  for (int i = 0; i < 300; ++i) cyrillic += u"Утробылохолодным,иветердулсгор.";
  std::string sjis;
  for (int i = 0; i < 300; ++i)
    sjis +=
        "\x82\xED\x82\xBD\x82\xB5\x82\xCD\x82\xCB\x82\xB1\x82\xC5\x82\xB7\x81\x42\x82\xC8\x82\xDC"
        "\x82\xA6\x82\xCD\x82\xDC\x82\xBE\x82\xC8\x82\xA2\x81\x42\x82\xC7\x82\xB1\x82\xC5\x82\xA4"
        "\x82\xDC\x82\xEA\x82\xBD\x82\xA9\x82\xC6\x82\xF1\x82\xC6\x82\xAF\x82\xF1\x82\xC6\x82\xA4"
        "\x82\xAA\x82\xC2\x82\xA9\x82\xCA\x81\x42";
  std::string gb;
  for (int i = 0; i < 300; ++i)
    gb +=
        "\xD2\xBB\xB8\xF6\xC8\xCB\xD7\xDF\xD4\xDA\xC2\xB7\xC9\xCF\xA3\xAC\xCC\xEC\xC9\xAB\xD2\xD1"
        "\xCD\xED\xA3\xAC\xB7\xE7\xB4\xB5\xB9\xFD\xC1\xCB\xC9\xBD\xB8\xDA\xA1\xA3";
  const struct {
    const char* name;
    std::string bytes;
    const char* begins;  // the text's first characters as read
  } rows[] = {
      {"CJK, UTF-16LE", utf16(cjk, false), "一个人走在路上，天色已晚，风吹过了山岗。第一一个"},
      {"CJK, UTF-16BE", utf16(cjk, true), "一个人走在路上，天色已晚，风吹过了山岗。第一一个"},
      {"kana and kanji, UTF-16LE", utf16(kana, false), "わたしはねこである。名前はまだ無い。"},
      {"Hangul, UTF-16BE", utf16(hangul, true), "날씨가아주좋습니다그래서산에갑니다날씨가"},
      // Every byte below 0x80: the detector calls it ASCII, and C0 controls.
      {"Cyrillic, UTF-16LE", utf16(cyrillic, false), "Утробылохолодным,иветердулсгор.Утро"},
      // Read little-endian its letters are mostly ideographs: the order with
      // more common characters wins.
      {"Cyrillic, UTF-16BE", utf16(cyrillic, true), "Утробылохолодным,иветердулсгор.Утро"},
      // Read big-endian these are common ideographs too.
      {"Shift_JIS kana without a line break", sjis, "わたしはねこです。なまえはまだない。"},
      {"GBK hanzi without a line break", gb, "一个人走在路上，天色已晚，风吹过了山岗。一个"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto book = read(row.bytes);
    ASSERT_FALSE(book.chapters.empty());
    EXPECT_TRUE(book.chapters[0].text.starts_with(row.begins))
        << book.chapters[0].text.substr(0, 80);
    EXPECT_TRUE(ebook::txt::kept_its_text(book));
  }
}

// What the decoding could not read (NULs, controls, U+FFFD) counts against what it
// kept: a text read in the wrong encoding keeps nothing a reader can read.
TEST(ReadTxtTest, TextMostlyLostInDecodingIsTold) {
  using namespace std::string_literals;
  const auto book_of = [](std::vector<std::string> texts) {
    ebook::ParsedBook book;
    for (auto& text : texts) book.chapters.push_back({"", "", std::move(text)});
    return book;
  };
  const struct {
    const char* name;
    std::vector<std::string> texts;
    bool kept;
  } rows[] = {
      {"prose", {"Plain words of a book.", "第二章"}, true},
      {"a few replaced", {"Plain \uFFFD words \uFFFD of a book."}, true},
      {"one in five lost", {"abcd\uFFFD"}, true},
      {"mostly replaced", {"\uFFFD\uFFFD\uFFFDa", "\uFFFDb"}, false},
      {"NULs of single bytes read as text", {"a\0b\0c\0d\0"s}, false},
      {"controls of UTF-16 Cyrillic read as single bytes", {"\x30\x04\x31\x04\x32\x04"}, false},
      {"C1 controls of UTF-16 CJK read as Latin-1", {"N\u0086X\u0090a\u0080"}, false},
      {"tabs, line and form feeds", {"a\tb\n\fc\r\n"}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ebook::txt::kept_its_text(book_of(row.texts)), row.kept);
  }
}

std::string numbered_lines(int count, int heading_at = -1) {
  std::string out;
  for (int i = 1; i <= count; ++i)
    out += i == heading_at ? "Chapter 9\n" : "line " + std::to_string(i) + "\n";
  return out;
}

TEST(ReadTxtTest, ChaptersAtHeadingsOrInPartsOf300Lines) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> titles;
    std::vector<std::size_t> lines;  // per chapter
  } rows[] = {
      {"lead text, then two headings",
       "a\nb\nc\n第一章 出发\nd\ne\nChapter 2\nf\n",
       {"开篇 1", "第一章 出发", "Chapter 2"},
       {3, 3, 2}},
      {"consecutive headings", "第一章\n第二章\nx\n", {"第一章", "第二章"}, {1, 2}},
      {"one heading is no heading mode", numbered_lines(250, 7), {""}, {250}},
      {"exactly 300 lines", numbered_lines(300), {""}, {300}},
      {"301 lines", numbered_lines(301), {"第 1 段", "第 2 段"}, {300, 1}},
      {"601 lines", numbered_lines(601), {"第 1 段", "第 2 段", "第 3 段"}, {300, 300, 1}},
      {"blank lines vanish", " \r\n\ta\r\n\n\u3000\nb  \r\r\n", {""}, {2}},
      {"carriage returns alone end no line", "a\rb\rc", {""}, {1}},
      {"empty", "", {}, {}},
      {"blank only", " \n\t\r\n\u3000\n", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto book = read(row.text);
    EXPECT_EQ(titles(book), row.titles);
    std::vector<std::size_t> lines;
    for (const auto& chapter : book.chapters) {
      lines.push_back(std::count(chapter.text.begin(), chapter.text.end(), '\n') + 1);
      EXPECT_EQ(std::count(chapter.html.begin(), chapter.html.end(), '\n') + 1, lines.back());
      EXPECT_EQ(chapter.html.find("<p></p>"), std::string::npos);
      EXPECT_FALSE(chapter.text.ends_with('\n'));
    }
    EXPECT_EQ(lines, row.lines);
  }
}

// A text of more than 6,000,000 lines without headings gave 20,001 parts of
// 300 and could never be imported; one line of 170 MiB of quotes became one
// chapter of a gigabyte of HTML, past what a row may hold. Parts now take
// more lines when 300 would give too many, and close by size.
TEST(ReadTxtTest, EveryTextWithoutHeadingsCutsIntoAFewThousandBoundedParts) {
  const struct Row {
    const char* name;
    std::string text;
    std::size_t parts;
    std::size_t longest_text;  // of any part, at most
  } rows[] = {
      {"6,000,301 lines of one letter", std::string(2 * 6'000'301, 'a'), 9'984, 2 * 601},
      {"three and a half MiB of quotes in one line", std::string((7u << 20) / 2, '"'), 4, 1u << 20},
      {"long lines close a part early",
       std::string(300'000, 'w') + "\n" + std::string(900'000, 'x') + "\nshort\n", 2, 900'006},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text = row.text;
    if (text[0] == 'a')
      for (std::size_t i = 1; i < text.size(); i += 2) text[i] = '\n';
    const auto book = read(text);
    ASSERT_EQ(book.chapters.size(), row.parts);
    std::size_t kept = 0;
    for (const auto& chapter : book.chapters) {
      EXPECT_LE(chapter.text.size(), row.longest_text);
      EXPECT_LE(chapter.html.size(), 6 * chapter.text.size() + 8 * (chapter.text.size() / 2 + 1));
      kept +=
          std::count_if(chapter.text.begin(), chapter.text.end(), [](char c) { return c != '\n'; });
    }
    EXPECT_EQ(kept, std::count_if(text.begin(), text.end(), [](char c) { return c != '\n'; }))
        << "every letter kept";
    EXPECT_EQ(book.chapters.back().title, "第 " + std::to_string(row.parts) + " 段");
  }
}

// A text of headings alone used to give one chapter per line without end.
TEST(ReadTxtTest, ChaptersStopOnePastTheLimit) {
  const auto headings = [](std::size_t count) {
    std::string text;
    for (std::size_t i = 1; i <= count; ++i) text += "第" + std::to_string(i) + "章\n";
    return text;
  };
  const std::pair<std::size_t, std::size_t> rows[] = {
      {ebook::kMaxChapters, ebook::kMaxChapters},
      {ebook::kMaxChapters + 1, ebook::kMaxChapters + 1},
      {3 * ebook::kMaxChapters, ebook::kMaxChapters + 1},
  };
  for (const auto& [lines, chapters] : rows) {
    SCOPED_TRACE(lines);
    const auto book = read(headings(lines));
    ASSERT_EQ(book.chapters.size(), chapters);
    EXPECT_EQ(book.chapters.back().title, "第" + std::to_string(chapters) + "章");
  }
}

TEST(ReadTxtTest, HeadingOpensItsChapterAndLinesAreEscapedOnlyInHtml) {
  const auto book = read("序章\n  a < b & \"c\" 'd'  \n第1回 起\ne\n");
  ASSERT_EQ(book.chapters.size(), 2u);
  EXPECT_EQ(book.chapters[0].html, "<p>序章</p>\n<p>a &lt; b &amp; &quot;c&quot; 'd'</p>");
  EXPECT_EQ(book.chapters[0].text, "序章\na < b & \"c\" 'd'");
  EXPECT_EQ(book.chapters[1].title, "第1回 起");
}

TEST(IsHeadingTest, PatternAndLengthLimit) {
  const std::string forty_after_xu = "序" + std::string(39, 'x');
  struct Row {
    std::string line;
    bool heading;
  } rows[] = {
      {"Chapter 3", true},
      {"chapter 3", false},
      {"Chapter  12: The End", true},
      {"Chapter three", false},
      {"Chapter \u0663", true},  // any Unicode decimal digit
      {"第十二回 风雪", true},
      {"第１２章", true},
      {"第两千零一节", true},
      {"第一章", true},
      {"第章", false},
      {"第一天", false},
      {"第一章" + std::string(30, 'x'), true},
      {"第一章" + std::string(31, 'x'), false},
      {"楔子", true},
      {"序", true},
      {"序言：写在前面", true},
      {"尾声", true},
      {"后记", true},
      {"番外篇 雪夜", true},
      {"Prologue", true},
      {"Epilogue: later", true},
      {"  \u3000Chapter 1  ", true},
      {forty_after_xu, true},
      {forty_after_xu + "x", false},
      {"Prologue" + std::string(32, '.'), true},
      {"Prologue" + std::string(33, '.'), false},
      {"", false},
      {"   ", false},
      {"In the Prologue", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(ebook::txt::is_heading(row.line), row.heading);
  }
}

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Small blocks, so that lines, characters and chapters cross them: read in
// blocks, a text reads as its original (UTF-8, or the same bytes) read in
// one piece. Blocks are freed
// while chapters are built, which the sanitizer build watches.
TEST(ReadTxtTest, BlocksCutOnlyAtLineFeeds) {
  const std::string le = read_fixture("zh_utf16le_bom.txt").substr(2);
  const std::string be = read_fixture("zh_utf16be_bom.txt").substr(2);
  struct Row {
    const char* name;
    std::string bytes;
    std::string original;
    int times;  // the original's copies in `bytes`
  } rows[] = {
      {"GBK, heading mode", repeated(read_fixture("zh_gbk.txt"), 12), read_fixture("zh_utf8.txt"),
       12},
      {"UTF-16LE", "\xFF\xFE" + repeated(le, 12), read_fixture("zh_utf8.txt"), 12},
      {"UTF-16BE", "\xFE\xFF" + repeated(be, 12), read_fixture("zh_utf8.txt"), 12},
      {"windows-1251, parts", repeated(read_fixture("ru_windows1251.txt"), 80),
       read_fixture("ru_utf8.txt"), 80},
      {"UTF-8", repeated(read_fixture("fr_utf8.txt"), 12), read_fixture("fr_utf8.txt"), 12},
      // A four-byte GB18030 sequence broken by the line feed after "1": ended
      // by a cut before the line feed, it swallowed the "1".
      {"GBK sequence broken by a line feed",
       repeated("\xD0\xF2\xD1"
                "1\n\xD5\xE2\xCA\xC7\n",
                40),
       "\xD0\xF2\xD1"
       "1\n\xD5\xE2\xCA\xC7\n",
       40},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto whole = read(repeated(row.original, row.times));
    for (std::size_t block : {7, 100, 1000}) {
      SCOPED_TRACE(block);
      const auto book = ebook::txt::read_txt_in_blocks(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(row.bytes.data()),
                                        row.bytes.size()),
          block);
      EXPECT_EQ(titles(book), titles(whole));
      EXPECT_EQ(all_text(book), all_text(whole));
    }
  }
}

TEST(FirstNonblankLineTest, SkipsBlankLinesAndTrims) {
  EXPECT_EQ(ebook::txt::first_nonblank_line("\r\n  \n  Chapter 1  \r\nmore"), "Chapter 1");
  EXPECT_EQ(ebook::txt::first_nonblank_line(" \t\n\n  \n"), std::nullopt);
  EXPECT_EQ(ebook::txt::first_nonblank_line(""), std::nullopt);
  EXPECT_EQ(ebook::txt::first_nonblank_line("\u3000第一章\r\r"), "第一章");
  EXPECT_EQ(ebook::txt::first_nonblank_line("last"), "last");
}

}  // namespace txt_test
