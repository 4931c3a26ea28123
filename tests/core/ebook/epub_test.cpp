/*
 * Tests the EPUB reader from whole packages down to its single parsers. Many books are built in
 * memory: container(), opf() and chapter() produce the XML, small_book() arranges it as named
 * files, and read() zips them and calls read_epub with a fixed base address. The fixture test
 * loads finished books from disk instead and needs xmllint as a second reading of the package
 * document. Further tests call the parsers, path functions and image rewriting directly. Where a
 * test needs another package document it replaces files[1].second, so that entry has to stay
 * second in small_book().
 */
#include "core/ebook/epub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/util/process.h"
#include "tests/support/hostile_books.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace epub_test {

using Bytes = std::vector<std::uint8_t>;
using Files = std::vector<std::pair<std::string, std::string>>;

// Rewritten image addresses begin with this value. The fixture table and the small book test spell
// it out in full, so they have to change with it.
constexpr const char* kBase = "http://ebook.localhost/0123abcd";

// A file that cannot be opened gives an empty vector and no error, so the caller has to check for
// emptiness.
Bytes load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

using testing_support::hostile::zip_of;

// Makes the central directory claim `size` bytes for the entry `name`.
void lie_about_size(Bytes& zip, std::string_view name, std::uint32_t size) {
  // A central directory header starts with "PK", 1, 2 and has 46 fixed bytes before the entry
  // name, hence the bound. Only this header is changed; the local header and the packed data keep
  // their real sizes, so the entry is inconsistent on purpose.
  for (std::size_t i = 0; i + 46 < zip.size(); ++i) {
    if (zip[i] != 'P' || zip[i + 1] != 'K' || zip[i + 2] != 1 || zip[i + 3] != 2) continue;
    // The name length is a 16-bit number with the low byte first: the 19 characters of
    // "OEBPS/Text/c1.xhtml" are stored as 19, 0.
    const std::size_t length = zip[i + 28] | zip[i + 29] << 8;
    if (std::string_view(reinterpret_cast<const char*>(&zip[i + 46]), length) != name) continue;
    // The uncompressed size is at offset 24, low byte first, so 0x7FFFFFFF is written as FF FF FF
    // 7F.
    for (int b = 0; b < 4; ++b) zip[i + 24 + b] = (size >> (8 * b)) & 0xFF;
    return;
  }
  // Without this, a misspelt name would leave the zip unchanged and the calling test would be
  // reading an ordinary book.
  ADD_FAILURE() << "no entry " << name;
}

// The attribute text is pasted into the tag unescaped. A caller can therefore change its quoting
// and spacing, or close the tag and open a second rootfile, as the refusal table does.
std::string container(std::string_view attribute = "full-path=\"OEBPS/content.opf\"") {
  return "<?xml version=\"1.0\"?><container><rootfiles><rootfile " + std::string(attribute) +
         " media-type=\"application/oebps-package+xml\"/></rootfiles></container>";
}

// Manifest, spine and metadata are inserted as raw XML, so callers escape what needs escaping. The
// default metadata has a title but no creator, which is why such a book has an empty author. Some
// refusal cases cut this string at "<spine>" or "</spine>", so those tags must keep their exact
// spelling.
std::string opf(std::string_view manifest, std::string_view spine,
                std::string_view metadata = "<dc:title>Book</dc:title>") {
  return "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\">"
         "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">" +
         std::string(metadata) + "</metadata><manifest>" + std::string(manifest) +
         "</manifest><spine>" + std::string(spine) + "</spine></package>";
}

// The head carries a title of its own so that tests can tell whether text outside the body leaks
// into a chapter. The attribute on the body tag makes sure that more than a bare "<body>" is
// recognised.
std::string chapter(std::string_view body) {
  return "<html><head><title>head title</title></head><body class=\"c\">" + std::string(body) +
         "</body></html>";
}

// A two-chapter book under OEBPS/ with one image; `extra` adds files.
Files small_book(Files extra = {}) {
  // The order matters: index 1 is the package document, which tests overwrite. The first chapter
  // has a heading and the second has none, so one book exercises both ways of naming a chapter.
  // The image reference carries a fragment that has to be dropped before the file is looked up.
  Files files = {
      {"META-INF/container.xml", container()},
      {"OEBPS/content.opf",
       opf("<item id=\"c1\" href=\"Text/c1.xhtml\" media-type=\"application/xhtml+xml\"/>"
           "<item id=\"c2\" href=\"Text/c2.xhtml\" media-type=\"application/xhtml+xml\"/>"
           "<item id=\"img\" href=\"Images/a.png\" media-type=\"image/png\"/>",
           "<itemref idref=\"c1\"/><itemref idref=\"c2\"/>")},
      {"OEBPS/Text/c1.xhtml", chapter("<h2>First</h2><p>The first chapter's text.</p>")},
      {"OEBPS/Text/c2.xhtml",
       chapter("<p>No heading here, <img src=\"../Images/a.png#x\"/> but text.</p>")},
      {"OEBPS/Images/a.png", "PNG bytes"},
  };
  // The additions go to the end so that the positions of the standard files do not move.
  files.insert(files.end(), extra.begin(), extra.end());
  return files;
}

// Keeps the zip as a temporary for the length of the call; tests that must alter the packed bytes
// call zip_of and read_epub themselves.
Result<ebook::ParsedBook> read(const Files& files) {
  return ebook::epub::read_epub(zip_of(files), kBase);
}

// ---- The fixtures: books made by pandoc and python3-ebooklib, and the one
// Debian ships, each cross-checked against xmllint over its package document.

struct FixtureBook {
  const char* path;  // below tests/fixtures/ebooks, or absolute
  const char* title;
  const char* author;
  // Titles of the leading chapters in reading order. It may be shorter than the book, but not
  // longer than the chapter count, because the test indexes the chapters by it.
  std::vector<std::string> first_titles;
  std::size_t chapters;
  // Written as "res/" plus the path inside the archive, not as the name the reader generates. The
  // list must be sorted, since the test sorts what it finds before comparing.
  std::vector<std::string> resources;
  const char* cover_type;  // null: no cover
  // Used only when cover_type is set.
  std::size_t cover_bytes;
  // Also given with the archive path; the test puts the generated name in its place before
  // searching.
  const char* rewritten;  // a rewritten image address that some chapter holds, or null
};

// Returns an empty string when the command fails, after recording the failure, so the comparisons
// that follow still run. The program gets thirty seconds.
std::string xpath(const std::string& file, const std::string& expression) {
  auto out = util::process::run({"xmllint", "--xpath", expression, file}, std::chrono::seconds(30));
  EXPECT_TRUE(out.ok());
  if (!out.ok()) return {};
  // xmllint ends a string result with a line break of its own.
  if (out->out.ends_with('\n')) out->out.pop_back();
  return out->out;
}

// Collects the values from xmllint's attribute output: from idref="a" idref="b" it returns a and
// b. The quotes must come in pairs, because each search for an opening quote starts behind the
// previous closing one.
std::vector<std::string> quoted_values(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t open = text.find('"'); open != std::string::npos;) {
    const std::size_t close = text.find('"', open + 1);
    out.push_back(text.substr(open + 1, close - open - 1));
    open = text.find('"', close + 1);
  }
  return out;
}

// Every fixture is checked twice: the result of read_epub against the table, and parse_opf against
// what xmllint extracts from the same document. The second check does not depend on expectations
// written by hand.
TEST(EpubFixtures, BooksReadWithTitlesImagesAndCoverAsXmllintSeesThem) {
  const FixtureBook books[] = {
      {"pandoc_nav_ncx_cover.epub",
       "The Loom Sampler",
       "Ada Weaver",
       {"Title Page", "The First Thread", "Patterns in the Cloth", "终章：织布机"},
       4,
       {"res/EPUB/media/cover.jpg", "res/EPUB/media/file0.png"},
       "image/jpeg",
       771,
       "<img src=\"http://ebook.localhost/0123abcd/res/EPUB/media/file0.png\""},
      // The first book repacked by 7-Zip with Deflate64, as Windows' own
      // archiver packs large files.
      {"pandoc_deflate64.epub",
       "The Loom Sampler",
       "Ada Weaver",
       {"Title Page", "The First Thread", "Patterns in the Cloth", "终章：织布机"},
       4,
       {"res/EPUB/media/cover.jpg", "res/EPUB/media/file0.png"},
       "image/jpeg",
       771,
       "<img src=\"http://ebook.localhost/0123abcd/res/EPUB/media/file0.png\""},
      {"pandoc_epub2_ncx_meta_cover.epub",
       "The Loom Sampler",
       "Ada Weaver",
       {"The Loom Sampler", "The First Thread", "Patterns in the Cloth", "终章：织布机"},
       4,
       {"res/EPUB/media/cover.jpg", "res/EPUB/media/file0.png"},
       "image/jpeg",
       771,
       "<img src=\"http://ebook.localhost/0123abcd/res/EPUB/media/file0.png\""},
      {"ebooklib_nav_cover.epub",
       "Shuttle & Reed",
       "Lin Weft",
       {"Shuttle & Reed", "Warp and Weft", "The Reed"},
       3,
       {"res/EPUB/images/cover.jpg", "res/EPUB/images/figure.png"},
       "image/jpeg",
       771,
       "<img src=\"http://ebook.localhost/0123abcd/res/EPUB/images/figure.png\""},
      // Its images are used by its style sheet only, and it names no cover.
      {"/usr/share/doc/live-manual/epub/live-manual.en.epub",
       "Live Systems Manual",
       "Live Systems Project <debian-live@lists.debian.org>",
       {"Table of Contents", "Live Systems Manual", "About this manual", "1. About this manual"},
       46,
       {"res/OEBPS/image/arrow_next_red.png", "res/OEBPS/image/arrow_prev_red.png",
        "res/OEBPS/image/arrow_up_red.png", "res/OEBPS/image/bullet_09.png"},
       nullptr,
       0,
       nullptr},
  };
  // Shared by all books: the two XML files written below are overwritten for each one, and each is
  // used before the next book starts.
  testing_support::TempDir dir;
  for (const FixtureBook& want : books) {
    SCOPED_TRACE(want.path);
    // An absolute path is used as it stands, which is how a book installed on the system gets into
    // the table.
    const std::string path = want.path[0] == '/'
                                 ? std::string(want.path)
                                 : testing_support::fixtures_dir() + "/ebooks/" + want.path;
    const Bytes bytes = load(path);
    // Stops here because an empty vector would otherwise be reported as a broken zip, hiding that
    // the file is absent.
    ASSERT_FALSE(bytes.empty()) << "missing " << path;
    auto book = ebook::epub::read_epub(bytes, kBase);
    ASSERT_TRUE(book.ok()) << book.error().text();
    EXPECT_EQ(book->title, want.title);
    EXPECT_EQ(book->author, want.author);
    // Has to be an ASSERT, since the loop below indexes the chapters without a bounds check.
    ASSERT_EQ(book->chapters.size(), want.chapters);
    for (std::size_t i = 0; i < want.first_titles.size(); ++i)
      EXPECT_EQ(book->chapters[i].title, want.first_titles[i]) << i;
    // Images are stored under generated names; which file of the package
    // each one holds is told by its bytes.
    auto archive = ebook::epub::Archive::open(bytes);
    ASSERT_TRUE(archive.ok());
    // Filled by comparing contents, then used to turn the expected image address into the one the
    // reader really wrote.
    std::map<std::string, std::string> stored_as;  // "res/" + archive path -> resource path
    std::vector<std::string> resources;
    for (const auto& r : book->resources) {
      EXPECT_TRUE(r.path.starts_with("res/")) << r.path;
      EXPECT_TRUE(ebook::safe_relative_path(r.path).has_value()) << r.path;
      for (const std::string& named : want.resources) {
        // substr(4) removes "res/", so "res/EPUB/media/file0.png" is looked up in the archive as
        // "EPUB/media/file0.png".
        const auto entry = ebook::epub::read_entry(*archive, named.substr(4));
        ASSERT_TRUE(entry.has_value()) << named;
        // A resource is compared with every expected file, and different bytes simply mean that it
        // is one of the others. The expected images of a book must therefore differ in content.
        if (*entry != r.bytes) continue;
        resources.push_back(named);
        stored_as[named] = r.path;
        EXPECT_EQ(r.media_type, ebook::epub::image_mime_type(named));
        // The generated name keeps the extension of the packaged file, dot included.
        EXPECT_EQ(r.path.substr(r.path.rfind('.')), named.substr(named.rfind('.')));
      }
    }
    // Resources are found in the reader's order, while the table is sorted by path.
    std::sort(resources.begin(), resources.end());
    EXPECT_EQ(resources, want.resources);
    if (want.cover_type) {
      ASSERT_TRUE(book->cover.has_value());
      EXPECT_EQ(book->cover->media_type, want.cover_type);
      EXPECT_EQ(book->cover->bytes.size(), want.cover_bytes);
    } else {
      EXPECT_FALSE(book->cover.has_value());
    }
    if (want.rewritten) {
      // For example, "res/EPUB/media/file0.png" inside the expected tag is replaced by the stored
      // path, while the base address in front of it stays.
      std::string rewritten = want.rewritten;
      for (const auto& [named, path] : stored_as) {
        if (const std::size_t at = rewritten.find(named); at != std::string::npos)
          rewritten.replace(at, named.size(), path);
      }
      // One chapter with the rewritten address is enough, as the table does not say which chapter
      // holds it.
      bool seen = false;
      for (const auto& c : book->chapters)
        seen = seen || c.html.find(rewritten) != std::string::npos;
      EXPECT_TRUE(seen) << rewritten;
    }

    // xmllint over the same package document.
    const auto container_bytes = ebook::epub::read_entry(*archive, "META-INF/container.xml");
    ASSERT_TRUE(container_bytes.has_value());
    const std::string container_file = (dir / "container.xml").string();
    std::ofstream(container_file, std::ios::binary) << text_of(*container_bytes);
    // The path comes from xmllint and not from the reader, so a wrong rootfile choice cannot hide
    // in both halves of the check. local-name() matches the element whatever its namespace or
    // prefix.
    const std::string opf_path =
        xpath(container_file, "string(//*[local-name()='rootfile']/@full-path)");
    const auto opf_bytes = ebook::epub::read_entry(*archive, opf_path);
    ASSERT_TRUE(opf_bytes.has_value()) << opf_path;
    const std::string opf_file = (dir / "content.opf").string();
    std::ofstream(opf_file, std::ios::binary) << text_of(*opf_bytes);
    const ebook::epub::OpfPackage package = ebook::epub::parse_opf(text_of(*opf_bytes));
    // The [1] picks the first title, and the next line the first creator; string() turns it into
    // plain text with the entities resolved, the form in which parse_opf reports it.
    EXPECT_EQ(package.title, xpath(opf_file, "string((//*[local-name()='title'])[1])"));
    EXPECT_EQ(package.author, xpath(opf_file, "string((//*[local-name()='creator'])[1])"));
    // parse_opf lists a repeated idref once while xmllint prints each occurrence, so the
    // comparison holds for books whose spine names each item once.
    EXPECT_EQ(package.spine, quoted_values(xpath(opf_file, "//*[local-name()='itemref']/@idref")));
  }
}

// ---- The read's refusals, in the order it checks.

struct Refusal {
  const char* name;
  Files files;
  // The text that follows the common "EPUB 解析失败: " prefix of the error.
  const char* reason;  // null: the book reads
};

TEST(EpubRead, RefusalsNameTheirReason) {
  // The href has no directory, so the chapter is found when the package document lies at the root
  // of the archive. Under "OEBPS/" it would resolve to "OEBPS/c1.xhtml".
  const std::string one_chapter =
      opf("<item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/>",
          "<itemref idref=\"c1\"/>");
  const std::string text = chapter("<p>Enough text for a chapter.</p>");
  // Entry names are case-sensitive and full-path needs double quotes, but its capitals and the
  // blanks around "=" are accepted. With two rootfiles the zip holds only "a.opf", so success
  // proves that the first is taken. Cutting 5 characters before "<spine>" leaves "</mani" as the
  // end; cutting 8 after the start of "</spine>" keeps that tag whole and loses only "</package>",
  // which the reader tolerates. The images-only spine also names an item that does not exist.
  const Refusal cases[] = {
      {"container in other case",
       {{"meta-inf/container.xml", container()}},
       "缺少 META-INF/container.xml"},
      {"single-quoted full-path",
       {{"META-INF/container.xml", container("full-path='content.opf'")}},
       "container.xml 里没有 rootfile"},
      {"capitals and blanks around =",
       {{"META-INF/container.xml", container("FULL-PATH = \"content.opf\"")},
        {"content.opf", one_chapter},
        {"c1.xhtml", text}},
       nullptr},
      {"first of two rootfiles",
       {{"META-INF/container.xml",
         container("full-path=\"a.opf\"/><rootfile full-path=\"content.opf\"")},
        {"a.opf", one_chapter},
        {"c1.xhtml", text}},
       nullptr},
      {"leading slash",
       {{"META-INF/container.xml", container("full-path=\"/OEBPS/content.opf\"")},
        {"OEBPS/content.opf", one_chapter}},
       "OPF 读取失败"},
      {"no itemref",
       {{"META-INF/container.xml", container()},
        {"OEBPS/content.opf", opf("<item id=\"c1\" href=\"c1.xhtml\"/>", "")}},
       "OPF 里没有 spine 阅读顺序"},
      {"broken off inside the manifest",
       {{"META-INF/container.xml", container()},
        {"OEBPS/content.opf", one_chapter.substr(0, one_chapter.find("<spine>") - 5)}},
       "OPF 里没有 spine 阅读顺序"},
      {"broken off after the spine",
       {{"META-INF/container.xml", container("full-path=\"content.opf\"")},
        {"content.opf", one_chapter.substr(0, one_chapter.find("</spine>") + 8)},
        {"c1.xhtml", text}},
       nullptr},
      {"spine of images only",
       {{"META-INF/container.xml", container("full-path=\"content.opf\"")},
        {"content.opf",
         opf("<item id=\"i\" href=\"a.png\" media-type=\"image/png\"/>"
             "<item id=\"s\" href=\"a.svg\" media-type=\"image/svg+xml\"/>",
             "<itemref idref=\"i\"/><itemref idref=\"s\"/><itemref idref=\"gone\"/>")},
        {"a.png", "png"}},
       "spine 里没有可读章节"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    auto book = read(c.files);
    // Rows without a reason are the accepted neighbours of the refusals, and each of those books
    // has exactly one chapter.
    if (c.reason == nullptr) {
      ASSERT_TRUE(book.ok()) << book.error().text();
      EXPECT_EQ(book->chapters.size(), 1u);
      continue;
    }
    ASSERT_FALSE(book.ok());
    // Compares the complete error, kind and text, so a refusal for a different reason fails the
    // row.
    EXPECT_EQ(book.error(), Error::ebook(std::string("EPUB 解析失败: ") + c.reason));
  }
  // A zip ends with a record of at least 22 bytes that locates the central directory. Removing the
  // last 30 bytes destroys that record, although the entries at the front are still there.
  const Bytes whole = zip_of(small_book());
  for (const Bytes& junk :
       {Bytes{'h', 'e', 'l', 'l', 'o'}, Bytes(whole.begin(), whole.end() - 30)}) {
    auto book = ebook::epub::read_epub(junk, kBase);
    ASSERT_FALSE(book.ok());
    EXPECT_EQ(book.error(), Error::ebook("EPUB 解析失败: 不是有效的 zip 包"));
  }
}

TEST(EpubRead, SmallBookChaptersImagesAndTitles) {
  auto book = read(small_book());
  ASSERT_TRUE(book.ok()) << book.error().text();
  EXPECT_EQ(book->title, "Book");
  EXPECT_EQ(book->author, "");
  ASSERT_EQ(book->chapters.size(), 2u);
  EXPECT_EQ(book->chapters[0].title, "First");
  // Heading and paragraph end up in one string, separated by a single blank where the tags stood.
  EXPECT_EQ(book->chapters[0].text, "First The first chapter's text.");
  // Neither a heading nor a table of contents names this chapter, so it gets its position as
  // title.
  EXPECT_EQ(book->chapters[1].title, "第 2 节");
  // "../Images/a.png#x" in "OEBPS/Text" resolves to "OEBPS/Images/a.png", which is stored as
  // "res/0.png". The fragment does not survive the rewriting.
  EXPECT_NE(book->chapters[1].html.find("<img src=\"http://ebook.localhost/0123abcd/res/0.png\""),
            std::string::npos)
      << book->chapters[1].html;
  EXPECT_EQ(book->chapters[1].html.find("head title"), std::string::npos);
  ASSERT_EQ(book->resources.size(), 1u);
  EXPECT_EQ(book->resources[0].path, "res/0.png");
  EXPECT_EQ(text_of(book->resources[0].bytes), "PNG bytes");
  // The book has an image, but nothing declares it as the cover, so none is chosen.
  EXPECT_FALSE(book->cover.has_value());
}

TEST(EpubRead, BombsAndClimbingPathsStayInside) {
  // An entry that declares more than a book entry may hold is not read: the
  // chapter is skipped, and for the container the book fails.
  Bytes bytes = zip_of(small_book());
  // The chapter really is small; the declared size alone has to be enough to leave it out.
  lie_about_size(bytes, "OEBPS/Text/c1.xhtml", 0x7FFFFFFF);
  auto book = ebook::epub::read_epub(bytes, kBase);
  ASSERT_TRUE(book.ok()) << book.error().text();
  ASSERT_EQ(book->chapters.size(), 1u);
  // The remaining chapter is the second of the spine yet has number 1, so the numbers count the
  // chapters kept and not the spine positions.
  EXPECT_EQ(book->chapters[0].title, "第 1 节");
  // Applied to the same bytes, which still carry the false chapter size. The container is needed
  // to find anything else, so here the whole read fails.
  lie_about_size(bytes, "META-INF/container.xml", 0x7FFFFFFF);
  EXPECT_EQ(ebook::epub::read_epub(bytes, kBase).error(),
            Error::ebook("EPUB 解析失败: 缺少 META-INF/container.xml"));

  // ".." cannot climb out of the archive root, so an entry named with ".."
  // is never reached and every resource path stays below the book.
  Files files = small_book({{"../x.png", "outside"}, {"x.png", "inside"}});
  // From "OEBPS", the first ".." of "../../../x.png" reaches the root and the other two have no
  // effect, leaving "x.png". The two added files differ in content, so the bytes show which one
  // was read.
  files[1].second =
      opf("<item id=\"c1\" href=\"Text/c1.xhtml\" media-type=\"application/xhtml+xml\"/>"
          "<item id=\"up\" href=\"../../../x.png\" media-type=\"image/png\"/>",
          "<itemref idref=\"c1\"/>");
  book = read(files);
  ASSERT_TRUE(book.ok()) << book.error().text();
  ASSERT_EQ(book->resources.size(), 1u);
  EXPECT_EQ(book->resources[0].path, "res/0.png");
  EXPECT_EQ(text_of(book->resources[0].bytes), "inside");
}

// A spine naming one chapter again and again used to store it again and
// again, and many items naming one image stored the image once per item.
TEST(EpubRead, EachChapterAndImageFileIsKeptOnce) {
  Files files = small_book();
  // "./Text//c1.xhtml" and "Text/../Images/a.png" are other spellings of files already listed.
  // Duplicates therefore have to be recognised by the resolved path, as neither the item id nor
  // the href is equal.
  files[1].second =
      opf("<item id=\"c1\" href=\"Text/c1.xhtml\" media-type=\"application/xhtml+xml\"/>"
          "<item id=\"again\" href=\"./Text//c1.xhtml\" media-type=\"application/xhtml+xml\"/>"
          "<item id=\"c2\" href=\"Text/c2.xhtml\" media-type=\"application/xhtml+xml\"/>"
          "<item id=\"img\" href=\"Images/a.png\" media-type=\"image/png\"/>"
          "<item id=\"img2\" href=\"Text/../Images/a.png\" media-type=\"image/png\"/>",
          "<itemref idref=\"c1\"/><itemref idref=\"again\"/><itemref idref=\"c2\"/>"
          "<itemref idref=\"c1\"/>");
  auto book = read(files);
  ASSERT_TRUE(book.ok()) << book.error().text();
  ASSERT_EQ(book->chapters.size(), 2u);
  EXPECT_EQ(book->chapters[0].title, "First");
  // The chapter is named by the third itemref but is numbered 2, because the repeated one before
  // it is not counted.
  EXPECT_EQ(book->chapters[1].title, "第 2 节");
  ASSERT_EQ(book->resources.size(), 1u);
  EXPECT_EQ(book->resources[0].path, "res/0.png");
}

// Images barely deflate: one larger than the whole book and a mebibyte is a
// bomb and is left out, its references as written; the cover likewise.
TEST(EpubRead, ImageLargerThanTheBookIsLeftOut) {
  // Three mebibytes of zeros pack into very little, so the entry unpacks to far more than the
  // whole zip.
  const std::string big(3u << 20, '\0');
  Files files = small_book({{"OEBPS/Images/big.png", big}});
  files[1].second =
      opf("<item id=\"c2\" href=\"Text/c2.xhtml\" media-type=\"application/xhtml+xml\"/>"
          "<item id=\"img\" href=\"Images/a.png\" media-type=\"image/png\"/>"
          "<item id=\"big\" href=\"Images/big.png\" media-type=\"image/png\" "
          "properties=\"cover-image\"/>",
          "<itemref idref=\"c2\"/>");
  const Bytes bytes = zip_of(files);
  // Guards the setup: if the zip plus the allowance were not smaller than the image, the limit
  // would not apply and the checks below would test nothing.
  ASSERT_LT(bytes.size() + ebook::epub::Archive::kImageSlack, big.size());
  auto book = ebook::epub::read_epub(bytes, kBase);
  ASSERT_TRUE(book.ok()) << book.error().text();
  // The limit works per image: the small one is kept and the book still reads.
  ASSERT_EQ(book->resources.size(), 1u);
  EXPECT_EQ(text_of(book->resources[0].bytes), "PNG bytes");
  // The oversized item is the one marked as cover, so the same limit has to hold on the way to the
  // cover.
  EXPECT_FALSE(book->cover.has_value());
}

// A short value resolved against a very long chapter directory names a long
// path: rewriting every one of them grew a chapter without bound.
TEST(EpubChapter, RewrittenReferencesGrowTheChapterBoundedly) {
  // Each rewritten address is about 60,000 characters long, while a reference as written takes 18.
  // Rewriting all 10,000 would turn 180,000 bytes into some 600 million.
  const std::string dir(60'000, 'd');
  const ebook::epub::ResourceMap images = {{dir + "/a.png", "res/" + dir + "/a.png"}};
  std::string html;
  for (int i = 0; i < 10'000; ++i) html += "<img src=\"a.png\"/>";
  const std::string out = ebook::epub::rewrite_image_refs(html, dir, images, kBase);
  // The limit is 8 x 180,000 + 65,536 = 1,505,536 bytes. Each rewriting adds about 60,037 bytes,
  // so at most 22 fit.
  EXPECT_LE(out.size(), 8 * html.size() + (64u << 10));
  // Together with the next check this shows that the limit takes effect part of the way through:
  // some references are rewritten and the rest remain, instead of all being given up.
  EXPECT_NE(out.find(std::string(kBase) + "/res/" + dir + "/a.png"), std::string::npos);
  EXPECT_NE(out.find("<img src=\"a.png\"/>"), std::string::npos) << "later ones stay as written";
}

// ---- The package document.

TEST(EpubOpf, MetadataManifestSpineAndCover) {
  // One document with many irregularities: a byte order mark, a DOCTYPE with an internal subset,
  // prefixed and plain element names, a blank title, a commented-out title, repeated metadata, an
  // item without id, repeated attributes and ids, and an unquoted value. The expectations below
  // say which of the competing values counts.
  const auto package = ebook::epub::parse_opf(
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE package [<!ENTITY x \"y\">]>"
      "<opf:package><opf:metadata><dc:title>  </dc:title><title>A &amp; B &#x4E2D;</title>"
      "<dc:creator>First</dc:creator><dc:creator>Second</dc:creator>"
      "<!-- <dc:title>comment</dc:title> --><meta name=\"cover\" content=\"old\"/>"
      "<meta name=\"cover\" content=\"img\"/></opf:metadata><opf:manifest>"
      "<opf:item id=\"img\" href=\"a&amp;lt;b.jpg\" media-type=\"image/jpeg\"/>"
      "<item href=\"no-id.xhtml\" properties=\"nav cover-image\"/>"
      "<item id=\"n1\" href=\"nav1.xhtml\" properties=\"nav\"/>"
      "<item id=\"n2\" href=\"nav2.xhtml\" properties=\"scripted  nav\"/>"
      "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>"
      "<item id=\"dup\" href=\"first.xhtml\" id=\"other\" bare opf:href=\"second.xhtml\"/>"
      "<item id=\"n1\" href=\"replaced.xhtml\" media-type=unquoted/>"
      "</opf:manifest><spine><itemref idref=\"dup\"/><itemref/><opf:itemref idref=\"dup\"/>"
      "</spine></opf:package>");
  // The blank title is passed over and the next one is used, with its named and numeric entities
  // decoded.
  EXPECT_EQ(package.title, "A & B 中");
  EXPECT_EQ(package.author, "First");
  // For the meta cover the last one wins, unlike the author, where the first does.
  EXPECT_EQ(package.cover_id, "img");
  // The one item with the cover-image property has no id, and such an item is dropped together
  // with its properties.
  EXPECT_EQ(package.cover_image_href, std::nullopt);
  // The property is matched as a word within a list separated by blanks, so "scripted  nav"
  // counts, and the later item replaces the earlier.
  EXPECT_EQ(package.nav_href, "nav2.xhtml");
  EXPECT_EQ(package.ncx_href, "toc.ncx");
  EXPECT_EQ(package.spine, (std::vector<std::string>{"dup"}));  // named again: read once
  // Seven item elements give five entries: the one without id is dropped and the second "n1"
  // replaces the first.
  ASSERT_EQ(package.manifest.size(), 5u);
  // Entities are decoded in one pass: "&amp;lt;" becomes "&lt;" and stops there, unlike in
  // html_to_text, where it ends as "<".
  EXPECT_EQ(package.manifest.at("img").href, "a&lt;b.jpg");
  EXPECT_EQ(package.manifest.at("dup").href, "second.xhtml");  // a later prefix variant counts
  EXPECT_EQ(package.manifest.at("n1").href, "replaced.xhtml");
  // An unquoted value counts as absent. The earlier "n1" does not fill the gap, because the entry
  // is replaced as a whole.
  EXPECT_EQ(package.manifest.at("n1").media_type, "");
  // A replaced item keeps the place of its first appearance, so "n1" stays second.
  EXPECT_EQ(package.manifest_order, (std::vector<std::string>{"img", "n1", "n2", "ncx", "dup"}));

  // A mismatched end tag ends the scan; what came before stands.
  const auto cut = ebook::epub::parse_opf(
      "<package><metadata><title>Kept</title></wrong><creator>Lost</creator></metadata>"
      "<spine><itemref idref=\"a\"/></spine></package>");
  // The title was complete before "</wrong>"; the creator and the spine come after it and are
  // lost.
  EXPECT_EQ(cut.title, "Kept");
  EXPECT_EQ(cut.author, "");
  EXPECT_TRUE(cut.spine.empty());
}

TEST(EpubRead, CoverChoice) {
  // Reads a small book with the given manifest items and metadata and returns its cover. The
  // chapter item is added here because a book without a readable chapter would be refused before
  // the cover could be judged. A failed read is recorded and then looks like "no cover".
  const auto cover_of = [](std::string_view manifest, std::string_view metadata, Files extra) {
    Files files = small_book(std::move(extra));
    files[1].second = opf(std::string(manifest) +
                              "<item id=\"c1\" href=\"Text/c1.xhtml\" "
                              "media-type=\"application/xhtml+xml\"/>",
                          "<itemref idref=\"c1\"/>", metadata);
    auto book = read(files);
    EXPECT_TRUE(book.ok());
    return book.ok() ? book->cover : std::nullopt;
  };
  // "cover.jpg" is in the archive but in no manifest below. It is the file that a guess by name
  // would pick, so its presence gives the last check its meaning.
  const Files images = {
      {"OEBPS/p.png", "property"}, {"OEBPS/m.gif", "meta"}, {"OEBPS/cover.jpg", "jpg"}};
  // The cover-image property wins over a meta cover.
  auto cover = cover_of(
      "<item id=\"p\" href=\"p.png\" media-type=\"image/png\" properties=\"cover-image\"/>"
      "<item id=\"m\" href=\"m.gif\" media-type=\"image/gif\"/>",
      "<meta name=\"cover\" content=\"m\"/>", images);
  ASSERT_TRUE(cover.has_value());
  // Each image has its own text as content, so the bytes identify the file that was chosen.
  EXPECT_EQ(text_of(cover->bytes), "property");
  EXPECT_EQ(cover->media_type, "image/png");
  // ...even when its file is missing: then there is no cover.
  EXPECT_FALSE(cover_of("<item id=\"p\" href=\"gone.png\" properties=\"cover-image\"/>"
                        "<item id=\"m\" href=\"m.gif\" media-type=\"image/gif\"/>",
                        "<meta name=\"cover\" content=\"m\"/>", images)
                   .has_value());
  // A meta cover, its media type taken as written.
  cover = cover_of("<item id=\"m\" href=\"./m.gif\" media-type=\"text/plain\"/>",
                   "<meta name=\"cover\" content=\"m\"/>", images);
  ASSERT_TRUE(cover.has_value());
  // The declared "text/plain" is passed on although the file is a GIF by name, so users of the
  // cover cannot rely on its media type.
  EXPECT_EQ(cover->media_type, "text/plain");
  // A meta cover naming no item: no guess by file name.
  EXPECT_FALSE(cover_of("", "<meta name=\"cover\" content=\"nothing\"/>", images).has_value());
}

// ---- Paths and the table of contents.

TEST(EpubPaths, ResolveAndNormalize) {
  // Paths are joined to the directory and normalised on "/" alone. A leading slash means the
  // archive root, and ".." stops there. Percent escapes, backslashes, queries and fragments are
  // kept as ordinary characters, so a caller that wants a fragment gone has to cut it off first.
  const struct {
    const char* base;
    const char* href;
    const char* want;
  } cases[] = {
      {"OEBPS/Text", "../Images/a.png", "OEBPS/Images/a.png"},
      {"OEBPS", "../../a.png", "a.png"},
      {"OEBPS/Text", "/a.png", "a.png"},
      {"", "./a//b.xhtml", "a/b.xhtml"},
      {"", "Text/c1.xhtml", "Text/c1.xhtml"},
      {"OEBPS", "a%20b.png", "OEBPS/a%20b.png"},
      {"OEBPS", "a\\..\\b.png?x#y", "OEBPS/a\\..\\b.png?x#y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.href);
    EXPECT_EQ(ebook::epub::resolve_path(c.base, c.href), c.want);
  }
  EXPECT_EQ(ebook::epub::parent_dir("OEBPS/Text/c1.xhtml"), "OEBPS/Text");
  // The empty result works as the base for a file at the root: resolving "Text/c1.xhtml" against
  // it gives the same path back.
  EXPECT_EQ(ebook::epub::parent_dir("c1.xhtml"), "");
}

TEST(EpubToc, LinksThenNavPoints) {
  // The first title found for a file stays, so neither "Later" nor the final "Dup" replaces "One &
  // all". A link to a bare fragment names no file, and one around an image has no text, so neither
  // gives an entry. The content element for c5 is not recognised, and "Point" therefore runs on to
  // the next one, c6, taking the place of "Runs on".
  const auto toc = ebook::epub::parse_toc(
      "<nav><a href=\"#top\">Top</a><A HREF = \"c1.xhtml#s1\">One <b>&amp;</b> all</A>"
      "<a href=\"c1.xhtml#s2\">Later</a><a href=\"c2.xhtml\"><img src=\"x.png\"/></a>"
      "<a class=\"x\" href=\"sub/../c3.xhtml\" data-href=\"c4.xhtml\">Four</a></nav>"
      "<navPoint><navLabel><text>Point</text></navLabel><content id=\"x\" src=\"c5.xhtml\"/>"
      "<navPoint><navLabel><text>Runs on</text></navLabel><content src=\"c6.xhtml\"/>"
      "<navPoint><navLabel><text>Dup</text></navLabel><content src=\"c1.xhtml\"/></navPoint>",
      "OEBPS");
  const ebook::epub::TableOfContents want = {
      {"OEBPS/c1.xhtml", "One & all"},
      {"OEBPS/c4.xhtml", "Four"},   // the last href of the tag wins
      {"OEBPS/c6.xhtml", "Point"},  // the first content element carries another attribute first
  };
  EXPECT_EQ(toc, want);
}

TEST(EpubToc, NcxOnlyWhenTheNavigationDocumentGivesNothing) {
  // Builds a book with both kinds of table and returns the chapter titles. Only the navigation
  // document varies, so a change in the titles shows which table was used.
  const auto titles = [](std::string nav) {
    Files files = small_book({{"OEBPS/nav.xhtml", std::move(nav)},
                              {"OEBPS/toc.ncx",
                               "<navPoint><text>From NCX</text><content src=\"Text/c1.xhtml\"/>"
                               "<navPoint><text>Two</text><content src=\"Text/c2.xhtml\"/>"}});
    // The package document lies in "OEBPS", and so do both tables; their "Text/c1.xhtml" therefore
    // resolves to the same archive path as the manifest's.
    files[1].second =
        opf("<item id=\"nav\" href=\"nav.xhtml\" properties=\"nav\"/>"
            "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>"
            "<item id=\"c1\" href=\"Text/c1.xhtml\" media-type=\"application/xhtml+xml\"/>"
            "<item id=\"c2\" href=\"Text/c2.xhtml\" media-type=\"application/xhtml+xml\"/>",
            "<itemref idref=\"c1\"/><itemref idref=\"c2\"/>");
    auto book = read(files);
    EXPECT_TRUE(book.ok());
    std::vector<std::string> out;
    if (book.ok())
      for (const auto& c : book->chapters) out.push_back(c.title);
    return out;
  };
  // A link to a bare fragment yields no entry, so the first table is empty and the NCX supplies
  // both titles.
  EXPECT_EQ(titles("<a href=\"#x\">nothing</a>"), (std::vector<std::string>{"From NCX", "Two"}));
  // One entry from the navigation document: the NCX is not read, and the
  // chapter missing from the table takes its heading rule (none: number).
  EXPECT_EQ(titles("<a href=\"Text/c2.xhtml\">Nav two</a>"),
            (std::vector<std::string>{"First", "Nav two"}));
}

// ---- Chapters: references, text threshold, titles.

TEST(EpubChapter, ImageReferencesRewritten) {
  // Keys are archive paths, values the paths below the base. The rewriting resolves each reference
  // against the chapter's directory and leaves it alone when the map has no such key.
  const ebook::epub::ResourceMap images = {{"OEBPS/Images/a.png", "res/OEBPS/Images/a.png"}};
  const std::string to = "\"B/res/OEBPS/Images/a.png\"";
  // A rewritten attribute comes out with double quotes and no blanks around "=", while the name
  // keeps its spelling. A fragment is cut off before the lookup but a query is not, so "a.png?v=1"
  // finds nothing. The name may follow a hyphen, as in "data-src", but not a letter, as in "xsrc".
  const struct {
    const char* html;
    std::string want;
  } cases[] = {
      {"<img src=\"../Images/a.png\">", "<img src=" + to + ">"},
      {"<image xlink:href='../Images/a.png'/>", "<image xlink:href=" + to + "/>"},
      {"<img SRC = \"../Images/a.png#x\">", "<img SRC=" + to + ">"},
      {"<img data-src=\"../Images/a.png\">", "<img data-src=" + to + ">"},
      {"<a href=\"c2.xhtml#p3\">x</a><link href=\"../s.css\"/>",
       "<a href=\"c2.xhtml#p3\">x</a><link href=\"../s.css\"/>"},
      {"<img src=\"https://x/a.png\"><img src=\"data:x\"><a href=\"#a\"></a><img src=\"\">",
       "<img src=\"https://x/a.png\"><img src=\"data:x\"><a href=\"#a\"></a><img src=\"\">"},
      {"<img src=\"../Images/b.png\"><img src=\"../Images/a.png?v=1\">",
       "<img src=\"../Images/b.png\"><img src=\"../Images/a.png?v=1\">"},
      {"<img xsrc=\"../Images/a.png\">", "<img xsrc=\"../Images/a.png\">"},
      {"<img \xC5\xBFrc=\"../Images/a.png\">", "<img \xC5\xBFrc=" + to + ">"},  // long s folds to s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(ebook::epub::rewrite_image_refs(c.html, "OEBPS/Text", images, "B"), c.want);
  }
  // The type depends on the extension alone, with case ignored. Unknown extensions and names
  // without one fall back to JPEG, as the next two lines show.
  EXPECT_EQ(ebook::epub::image_mime_type("OEBPS/cover.PNG"), "image/png");
  EXPECT_EQ(ebook::epub::image_mime_type("photo.bmp"), "image/jpeg");
  EXPECT_EQ(ebook::epub::image_mime_type("photo"), "image/jpeg");
  EXPECT_EQ(ebook::epub::image_mime_type("pic.svg"), "image/svg+xml");
}

TEST(EpubChapter, ThresholdAndTitleRules) {
  // Makes one file per body and returns the titles of the chapters that were kept. The first body
  // is stored exactly as given, so a test can supply a file without head or body element; the
  // others are wrapped by chapter().
  const auto titles = [](std::vector<std::string> bodies) {
    Files files = {{"META-INF/container.xml", container("full-path=\"content.opf\"")}};
    // Media types are compared with their case, so this item is not taken as an image.
    std::string manifest = "<item id=\"img\" href=\"a.png\" media-type=\"IMAGE/PNG\"/>";
    std::string spine;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      const std::string id = "c" + std::to_string(i);
      manifest += "<item id=\"" + id + "\" href=\"" + id + ".xhtml\" media-type=\"text/html\"/>";
      spine += "<itemref idref=\"" + id + "\"/>";
      files.emplace_back(id + ".xhtml", i == 0 ? bodies[0] : chapter(bodies[i]));
    }
    // The package document can only be added once the loop has collected its items. Its place in
    // the zip is of no importance, since it is found through the container.
    files.emplace_back("content.opf", opf(manifest, spine));
    files.emplace_back("a.png", "png");
    auto book = read(files);
    EXPECT_TRUE(book.ok());
    std::vector<std::string> out;
    if (!book.ok()) return out;
    EXPECT_TRUE(book->resources.empty());  // "IMAGE/PNG" is no image here
    for (const auto& c : book->chapters) out.push_back(c.title);
    return out;
  };
  // The image-only body has no text and "Chapter" has 7 characters, so both are dropped;
  // "Chapter1" has 8 and becomes number 1. The wrapper's head title cannot be counting, or
  // "Chapter" would pass. In the fourth body the first heading holds only an image, which leads to
  // a number and not to the later "Later". In the last one the inner tag and the stray "</h2>" do
  // no harm.
  EXPECT_EQ(titles({"<body><img src=\"a.png\"/></body>", "<p>Chapter</p>", "<p>Chapter1</p>",
                    "<h3><img src=\"a.png\"/></h3><h1>Later</h1><p>text text</p>",
                    "<h1>Head <i>One</i></h1></h2><p>more</p>"}),
            (std::vector<std::string>{"第 1 节", "第 2 节", "Head One"}));
  // No body element: the whole file, head and all, before sanitising.
  EXPECT_EQ(titles({"<html><head><title>T</title></head><p>paragraph text</p></html>"}),
            (std::vector<std::string>{"第 1 节"}));
}

// ---- Large inputs stay linear: each of these would take minutes if a scan
// went back over the text for every candidate.

TEST(EpubLinear, HugeTablesAndChaptersWithoutClosingParts) {
  // Some 55,000 labels, each followed by a content element whose attribute is "sr" and not "src".
  // No label ever finds its target, so a search that ran on to the end from each of them would
  // take quadratic time.
  std::string ncx = "<ncx><navMap>";
  while (ncx.size() < 4'000'000)
    ncx += "<navPoint id=\"n\"><navLabel><text>Label</text></navLabel><content sr=\"x\"/>";
  EXPECT_TRUE(ebook::epub::parse_toc(ncx, "").empty());

  // Links whose closing tag comes only before them, and one tag holding a
  // hundred thousand hrefs.
  std::string nav = "</a>";
  while (nav.size() < 4'000'000) nav += "<a href=\"c.xhtml\">no closing tag ";
  // About 120,000 links are open and none is closed after its start, so the result is empty;
  // looking for the end tag anew from each link would scan the rest of the text every time.
  EXPECT_TRUE(ebook::epub::parse_toc(nav, "").empty());
  std::string tag = "</a><a";
  while (tag.size() < 2'000'000) tag += " href=\"x\" data-y";
  // The ">" completes the single huge tag. The only "</a>" comes before it, so the link has no end
  // and gives no entry.
  EXPECT_TRUE(ebook::epub::parse_toc(tag + ">", "").empty());

  // No quoted value in this text names the one image in the map, "x", so the output has to equal
  // the input byte for byte.
  std::string refs;
  while (refs.size() < 4'000'000) refs += "<img src='never closed ";
  EXPECT_EQ(ebook::epub::rewrite_image_refs(refs, "", {{"x", "res/x"}}, "B"), refs);
}

}  // namespace epub_test
