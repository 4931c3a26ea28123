#include "core/ebook/import.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/ebook/epub.h"
#include "core/ebook/txt.h"
#include "core/store/folders.h"
#include "core/store/settings.h"
#include "core/store/store.h"
#include "tests/core/store/open_store.h"
#include "tests/support/hostile_books.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace import_test {

namespace fs = std::filesystem;

constexpr std::string_view kOrigin = "http://ebook.test";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A PDF as far as the import can tell: the mark, then filler up to `size`.
std::vector<std::uint8_t> pdf_of_size(std::size_t size) {
  std::vector<std::uint8_t> pdf(size, 'x');
  const std::string_view head = "%PDF-1.4\n";
  std::copy(head.begin(), head.end(), pdf.begin());
  return pdf;
}

// A whole .gz file, inflated.
std::vector<std::uint8_t> gunzip_file(const fs::path& path) {
  std::vector<std::uint8_t> out;
  gzFile in = gzopen(path.c_str(), "rb");
  if (!in) return out;
  std::uint8_t chunk[65536];
  for (int n; (n = gzread(in, chunk, sizeof chunk)) > 0;) out.insert(out.end(), chunk, chunk + n);
  gzclose(in);
  return out;
}

class ImportTest : public ::testing::Test {
 protected:
  ImportTest() : pool_(open_pool(dir_ / "velthorn.db")) {}

  static store::Pool open_pool(const fs::path& path) {
    auto pool = store::open(path);
    EXPECT_TRUE(pool.ok()) << pool.error().text();
    return std::move(pool).value();
  }

  Result<ebook::EbookImportResult> import(std::string_view name,
                                          std::span<const std::uint8_t> bytes,
                                          std::optional<std::int64_t> folder = std::nullopt) {
    return ebook::import_book(pool_, ebooks(), kOrigin, name, bytes, folder);
  }
  fs::path ebooks() const { return dir_ / "ebooks"; }
  fs::path book_dir(std::span<const std::uint8_t> bytes) const {
    return ebooks() / ebook::content_hash(bytes);
  }

  template <class T, class... Args>
  T value(std::string_view sql, const Args&... binds) {
    auto r = store::pool::query_value<T>(pool_, sql, binds...);
    EXPECT_TRUE(r.ok()) << r.error().text() << "\n" << sql;
    return r.ok() ? *r : T();
  }
  void sql(std::string_view text) {
    auto r = store::pool::execute(pool_, text);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  std::int64_t feed_count() {
    return value<std::int64_t>("SELECT COUNT(*) FROM feeds WHERE url LIKE 'ebook://%'");
  }

  testing_support::TempDir dir_;
  store::Pool pool_;
};

TEST(DetectFormatTest, ExtensionDecidesElseContent) {
  const auto with_at = [](std::size_t size, std::size_t at, std::string_view mark) {
    std::string s(size, 'a');
    s.replace(at, mark.size(), mark);
    return s;
  };
  using F = ebook::EbookFormat;
  struct Row {
    const char* name;
    std::string file_name;
    std::string content;
    std::optional<F> want;
  } rows[] = {
      {"pdf by upper-case extension", "a.PDF", "", F::Pdf},
      {"a PDF named .txt is text", "a.txt", "%PDF-1.4\n", F::Txt},
      {"text", "a.text", "\x01\x00", F::Txt},
      {"epub", "dir.x/a.Epub", "", F::Epub},
      {"azw3", "a.azw3", "", F::Mobi},
      {"prc", "a.prc", "", F::Mobi},
      {"%PDF- at 1019", "book", with_at(2000, 1019, "%PDF-"), F::Pdf},
      {"%PDF- at 1020 is text", "book", with_at(2000, 1020, "%PDF-"), F::Txt},
      {"%PDF- cut by the file's end", "book", std::string("\0%PDF", 5), std::nullopt},
      {"MOBI header in 68 bytes", "book", with_at(68, 60, "BOOKMOBI"), F::Txt},
      {"MOBI header in 69 bytes", "book", with_at(69, 60, "BOOKMOBI"), F::Mobi},
      {"BOOKTEXt", "book", with_at(69, 60, "BOOKTEXt"), F::Mobi},
      {"PalmDOC TEXtREAd", "book", std::string(60, '\0') + "TEXtREAd" + std::string(16, '\0'),
       F::Mobi},
      {"zip by content", "archive.zip", std::string("PK\x03\x04\0\0", 6), F::Epub},
      {"empty", "", "", F::Txt},
      {"binary", "x.bin", std::string("\x01\x00", 2), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ebook::detect_format(row.file_name, bytes_of(row.content)), row.want);
  }
}

TEST(TitleFromFileNameTest, LastComponentWithoutItsLastExtension) {
  const std::pair<const char*, const char*> rows[] = {
      {"C:\\Books\\Tale.epub", "Tale"},
      {"Tale   .txt", "Tale"},
      {"README", "README"},
      {"My Book.part2.epub", "My Book.part2"},
      {".epub", ""},
      {"shelf/sub\\  名著.mobi ", "名著"},
  };
  for (const auto& [name, want] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ebook::title_from_file_name(name), want);
  }
}

TEST(ChaptersToArticlesTest, NumbersChaptersAndCutsTheSummaryByCharacters) {
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "字";
  const auto articles = ebook::chapters_to_articles(
      {{"一", "<p>一</p>", long_text}, {"", "", "短"}}, "ebook://txt/ab", "某人");
  ASSERT_EQ(articles.size(), 2u);
  EXPECT_EQ(articles[0].guid, "ebook://txt/ab#c0");
  EXPECT_EQ(articles[1].guid, "ebook://txt/ab#c1");
  EXPECT_EQ(articles[1].link, articles[1].guid);
  EXPECT_EQ(articles[0].summary, long_text.substr(0, 120 * 3));
  EXPECT_EQ(articles[0].content_text, long_text);
  EXPECT_EQ(articles[0].content_html, "<p>一</p>");
  EXPECT_EQ(articles[1].summary, "短");
  for (const auto& a : articles) {
    EXPECT_EQ(a.author, "某人");
    EXPECT_FALSE(a.published_at);
    EXPECT_FALSE(a.image_url);
    EXPECT_FALSE(a.image_header);
  }
}

TEST_F(ImportTest, PdfBecomesOneReadChapterAndItsFileAndIsFoundAgain) {
  auto folder = store::folders::create_feed_folder(pool_, "Reports");
  ASSERT_TRUE(folder.ok()) << folder.error().text();
  ASSERT_TRUE(store::settings::set(pool_, "feed_refresh_interval", "3600").ok());
  const auto pdf = pdf_of_size(1'572'864);

  auto first = import("Reports/My Book.pdf", pdf, folder->id);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->title, "My Book");
  EXPECT_EQ(first->chapters, 1u);
  EXPECT_FALSE(first->already);
  const std::string url = "ebook://pdf/" + ebook::content_hash(pdf);
  EXPECT_EQ(value<std::string>("SELECT url FROM feeds WHERE id = ?", first->feed_id), url);
  EXPECT_EQ(
      value<std::string>("SELECT title || '|' || site_url || '|' || refresh_interval || '|' ||"
                         " folder_id || '|' || (icon IS NULL) FROM feeds WHERE id = ?",
                         first->feed_id),
      "My Book||3600|" + std::to_string(folder->id) + "|1");
  EXPECT_EQ(
      value<std::string>("SELECT title || '|' || content_html || '|' || content_text || '|' ||"
                         " read || '|' || (published_at IS NULL) || '|' || (guid = link) ||"
                         " '|' || guid FROM articles WHERE feed_id = ?",
                         first->feed_id),
      "My Book||PDF 电子书 · 1.5 MB|1|1|1|" + url + "#c0");
  EXPECT_EQ(file_bytes(book_dir(pdf) / "book.pdf"), pdf);

  // The second time nothing is written, the folder given then included.
  fs::remove(book_dir(pdf) / "book.pdf");
  auto again = import("other name.pdf", pdf, std::nullopt);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, (ebook::EbookImportResult{first->feed_id, "My Book", 0, true}));
  EXPECT_FALSE(fs::exists(book_dir(pdf) / "book.pdf"));
  EXPECT_EQ(value<std::int64_t>("SELECT folder_id FROM feeds WHERE id = ?", first->feed_id),
            folder->id);
  EXPECT_EQ(feed_count(), 1);
}

TEST_F(ImportTest, RefusalsBeforeAnyWriteLeaveNoFeedAndNoDirectory) {
  struct Row {
    const char* name;
    std::string file_name;
    std::string content;
    std::string error;
  } rows[] = {
      {"unknown format", "x.bin", std::string("\x01\x00", 2), "不支持的电子书格式: x.bin"},
      {"empty file", "book", "", "没有解析出任何章节内容"},
      {"blank text", "notes.txt", "\n  \n", "没有解析出任何章节内容"},
      {"a PDF of no page", "empty.pdf",
       "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n"
       "<< /Type /Pages /Kids [] /Count 0 >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n",
       "PDF 里没有任何页面"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = import(row.file_name, bytes_of(row.content));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), error::Kind::Ebook);
    EXPECT_EQ(r.error().text(), row.error);
  }
  EXPECT_EQ(feed_count(), 0);
  EXPECT_FALSE(fs::exists(ebooks()));
}

// Views over address space that is reserved but never touched: the size check
// must come before anything reads the bytes.
TEST_F(ImportTest, SizeLimitIsThreeHundredMebibytesInclusive) {
  const std::size_t span_size = ebook::kMaxBookBytes + 1;
  void* region =
      mmap(nullptr, span_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  const std::span<const std::uint8_t> all(static_cast<const std::uint8_t*>(region), span_size);

  auto over = import("big.pdf", all);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "文件超过 300MB 上限");
  // Exactly the limit gets past the check (and then, all zeros, to the format).
  auto at_limit = import("big.bin", all.first(ebook::kMaxBookBytes));
  ASSERT_FALSE(at_limit.ok());
  EXPECT_EQ(at_limit.error().text(), "不支持的电子书格式: big.bin");
  munmap(region, span_size);
}

// A failure after the feed row was written used to leave the row (with no
// chapters) and the files: the duplicate check then answered "already
// imported" for ever.
TEST_F(ImportTest, FailedStoreStepLeavesNoRowNoFilesAndCanBeRepeated) {
  const auto pdf = pdf_of_size(4096);
  sql("CREATE TRIGGER refuse_chapters BEFORE INSERT ON articles"
      " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto failed = import("a.pdf", pdf);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), error::Kind::Db);
  EXPECT_EQ(feed_count(), 0);
  EXPECT_FALSE(fs::exists(ebooks())) << "the directories this import made are gone too";

  sql("DROP TRIGGER refuse_chapters");
  auto repeated = import("a.pdf", pdf);
  ASSERT_TRUE(repeated.ok()) << repeated.error().text();
  EXPECT_FALSE(repeated->already);
  EXPECT_EQ(repeated->chapters, 1u);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM articles WHERE feed_id = ? AND read = 1",
                                repeated->feed_id),
            1);
}

TEST_F(ImportTest, FailedImportKeepsFilesThatWereThereBefore) {
  const auto pdf = pdf_of_size(4096);
  // Another feed of the same bytes already has a cover in the shared directory.
  fs::create_directories(book_dir(pdf));
  std::ofstream(book_dir(pdf) / "cover.jpg") << "cover";
  auto failed = import("a.pdf", pdf, 424242);  // no such folder
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), error::Kind::Db);
  EXPECT_FALSE(fs::exists(book_dir(pdf) / "book.pdf"));
  EXPECT_TRUE(fs::exists(book_dir(pdf) / "cover.jpg"));
  EXPECT_EQ(feed_count(), 0);
}

TEST_F(ImportTest, TextBookHasChaptersAndNoDirectory) {
  const auto text = bytes_of("第一章 出发\n一行\n第二章 归来\n二行\n");
  auto r = import("旅途.txt", text);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->title, "旅途");
  EXPECT_EQ(r->chapters, 2u);
  EXPECT_EQ(value<std::string>("SELECT group_concat(title, '|') FROM (SELECT title FROM articles"
                               " WHERE feed_id = ? AND read = 1 ORDER BY id)",
                               r->feed_id),
            "第一章 出发|第二章 归来");
  // Stored read as a bulk mark leaves them: no reading time.
  EXPECT_EQ(
      value<std::int64_t>(
          "SELECT COUNT(*) FROM articles WHERE feed_id = ? AND last_read_at IS NULL", r->feed_id),
      2);
  EXPECT_FALSE(fs::exists(book_dir(text)));
  // "text" names the same format as "txt": the same feed.
  auto again = import("旅途.text", text);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->already);
  EXPECT_EQ(again->feed_id, r->feed_id);
}

// Books nobody here wrote, through the whole import: titled chapters, every
// picture a chapter shows stored in the book's directory, and the cover.
TEST_F(ImportTest, RealBooksImportWithTheirChaptersPicturesAndCover) {
  const fs::path fixtures = fs::path(testing_support::fixtures_dir()) / "ebooks";
  const struct Row {
    std::string name;
    std::vector<std::uint8_t> bytes;
    bool has_cover;
    std::size_t pictures;  // distinct files the chapters show, at least
    bool titled = true;    // a MOBI book is one untitled chapter
  } rows[] = {
      {"nav.epub", file_bytes(fixtures / "pandoc_nav_ncx_cover.epub"), true, 1},
      {"ncx.epub", file_bytes(fixtures / "pandoc_epub2_ncx_meta_cover.epub"), true, 1},
      {"ebooklib.epub", file_bytes(fixtures / "ebooklib_nav_cover.epub"), true, 1},
      {"calibre.mobi", file_bytes(fixtures / "calibre_old_with_images.mobi"), true, 2, false},
      {"live-manual.en.epub", file_bytes("/usr/share/doc/live-manual/epub/live-manual.en.epub"),
       false, 0},
      // zlib1g-dev ships it; the import keeps a PDF whole.
      {"crc-doc.pdf", gunzip_file("/usr/share/doc/zlib1g-dev/crc-doc.1.0.pdf.gz"), false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.bytes.empty()) << "the book is missing";
    auto r = import(row.name, row.bytes);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_GT(r->chapters, 0u);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM articles WHERE feed_id = ? AND title = ''",
                                  r->feed_id) == 0,
              row.titled);
    const fs::path dir = book_dir(row.bytes);
    const std::string base = std::string(kOrigin) + "/" + ebook::content_hash(row.bytes) + "/";
    std::set<std::string> shown;
    auto html = store::pool::query_all(
        pool_, "SELECT content_html FROM articles WHERE feed_id = ?",
        [](const store::db::Row& row) { return row.get_at<std::string>(0); }, r->feed_id);
    ASSERT_TRUE(html.ok());
    for (const std::string& chapter : *html) {
      for (std::size_t at = chapter.find(base); at != std::string::npos;
           at = chapter.find(base, at + 1)) {
        const std::size_t end = chapter.find('"', at);
        shown.insert(chapter.substr(at + base.size(), end - at - base.size()));
      }
    }
    EXPECT_GE(shown.size(), row.pictures);
    for (const std::string& file : shown) EXPECT_TRUE(fs::is_regular_file(dir / file)) << file;
    EXPECT_EQ(fs::exists(dir / "cover.jpg"), row.has_cover);
    EXPECT_EQ(value<std::string>("SELECT COALESCE(icon, '') FROM feeds WHERE id = ?", r->feed_id)
                  .starts_with("data:image/jpeg;base64,"),
              row.has_cover);
    if (row.name.ends_with(".pdf")) {
      EXPECT_TRUE(fs::is_regular_file(dir / "book.pdf"));
    }
  }
}

// ---- Hostile books: each bounded in time against a plain text of its own
// size, and in what it stores against its size; a refused one stores nothing.

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Bytes on the disk: each file's and a block for every file and directory,
// so that many tiny files count for what they take.
std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    total += ebook::kFileBlockBytes;
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSecondsAllowed = 8.0;  // the checkers slow our own code several times
#else
constexpr double kSecondsAllowed = 2.0;
#endif

TEST_F(ImportTest, HostileBooksCostTimeAndStorageInProportionToTheirSize) {
  namespace hostile = testing_support::hostile;
  const auto kept_text = [](std::size_t size) {
    return "解析出的内容超过 " + std::to_string(ebook::kept_limit(size) >> 20) + "MB 上限";
  };
  struct Row {
    const char* name;
    const char* file_name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::size_t> chapters;                         // when imported
    std::function<std::string(std::size_t)> error = nullptr;     // of the file size, when refused
    std::optional<std::uint64_t> stored_at_most = std::nullopt;  // when imported
  } rows[] = {
      {"spine naming one 15 KB chapter 20,000 times", "spine.epub",
       hostile::spine_repeats(20'000, 15'000), 1},
      {"spine naming one chapter 2,000,000 times", "spine2m.epub",
       hostile::spine_repeats(2'000'000, 100), std::nullopt,
       [](std::size_t size) {
         const std::uint64_t limit =
             std::min(ebook::epub::Archive::kMaxExpandedBytes,
                      ebook::epub::Archive::kExpandedSlack +
                          ebook::epub::Archive::kExpandedPerFileByte * size);
         return "EPUB 解析失败: 解压后超过 " + std::to_string(limit >> 20) + "MB 上限";
       }},
      {"every line a heading", "headings.txt", hostile::heading_per_line(30'000), std::nullopt,
       [](std::size_t) { return std::string("章节数超过 20000 上限"); }},
      {"three 32 MiB images of zeros", "bombs.epub", hostile::image_bombs(3, 32), 1},
      {"a chapter deflated from 5 MiB", "chapter.epub", hostile::chapter_bomb(5), std::nullopt,
       kept_text},
      {"a title of 2,000,000 '&'", "amp.epub", hostile::ampersand_title(2'000'000), 1},
      {"an item with 300,000 attributes", "attrs.epub", hostile::attribute_flood(300'000), 1},
      {"MOBI image records overlapping 2,000 times", "overlap.mobi",
       hostile::mobi_overlapping_images(2'000, 100'000), 1},
      // Its directories were made and remembered per ancestor, each path
      // anew: memory grew with the square of the depth.
      {"an image 8,000 directories deep", "deep.epub", hostile::deep_image(8'000), 1},
      {"30,000 images of one byte", "tiny.epub", hostile::many_images(30'000), std::nullopt,
       kept_text},
      // Its HTML and text fit the bound; with the search index they do not.
      {"a chapter deflated from 3 MiB", "chapter3.epub", hostile::chapter_bomb(3), std::nullopt,
       kept_text},
      // 1,000,000 of them took 7 s and 500 MB: past a few per entry they go.
      {"100,000 manifest items naming no file", "items.epub", hostile::manifest_flood(100'000), 1},
      // 100 MB of them made 450 MB of HTML.
      {"1,500,000 one-letter lines", "letters.txt", hostile::one_letter_lines(1'500'000),
       std::nullopt, [](std::size_t) { return std::string(ebook::txt::kTooManyLinesText); }},
      // The comment raised the budget of reopened elements, each carrying its title.
      {"a 256 KiB comment before 500 titled <b> reopened 2,200 times", "reopen.epub",
       hostile::reopened_after("<!--" + std::string(256 << 10, 'c') + "-->", 500, 2'200), 1},
      // Each <head> looked for its end through the rest of the text: 80 s.
      {"a MOBI of 100,000 <head> without </head>", "heads.mobi", hostile::mobi_text([] {
         std::string text;
         for (int i = 0; i < 100'000; ++i) text += "<head>x";
         return text + "<p>The one paragraph shown.</p>";
       }()),
       1},
      // The attribute was stored, and indexed, for 30 visible bytes.
      {"a title of 16 MiB beside 1 MiB of random bytes", "title.epub",
       hostile::long_attribute(16 << 20, 1 << 20), 1, nullptr, std::uint64_t{2} << 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t size = row.bytes.size();
    const auto baseline_text = hostile::plain_text(size);
    double start = thread_seconds();
    ASSERT_TRUE(import(std::string("baseline ") + row.name + ".txt", baseline_text).ok());
    const double baseline = thread_seconds() - start;
    // Each figure with the log copied into the database and emptied: a
    // checkpoint during the import would count the baseline's pages too.
    testing_support::empty_log(pool_);
    const std::uint64_t before = tree_bytes(dir_.path());
    const std::int64_t feeds_before = feed_count();

    start = thread_seconds();
    auto r = import(row.file_name, row.bytes);
    const double spent = thread_seconds() - start;
    // The quadratic scans took from 20 s to minutes on these; the bombs may
    // legitimately inflate and sanitise their bounded expansion.
    EXPECT_LT(spent, 20 * baseline + kSecondsAllowed) << "baseline " << baseline << " s";
    testing_support::empty_log(pool_);
    const std::uint64_t stored =
        tree_bytes(dir_.path()) - std::min(before, tree_bytes(dir_.path()));
    if (row.chapters) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->chapters, *row.chapters);
      EXPECT_LE(stored, 64 * size + (8u << 20)) << "file " << size;
      if (row.stored_at_most) {
        EXPECT_LE(stored, *row.stored_at_most);
      }
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), row.error(size));
      EXPECT_EQ(feed_count(), feeds_before);
      EXPECT_FALSE(fs::exists(book_dir(row.bytes)));
    }
  }
}

// Each reference (image, link, spine item, table of contents entry) used to
// resolve its whole directory again: 100,000 links at 32,000 directories
// took 73 s. Twice the depth must now cost about the same
// as none, and so nothing like twice as much.
TEST_F(ImportTest, DeepPackageCostsItsReferencesNotItsDepth) {
  namespace hostile = testing_support::hostile;
  constexpr std::size_t kRefs = 10'000;
  const auto cost = [&](std::size_t depth) {
    const auto book = hostile::deep_package(depth, kRefs);
    const double start = thread_seconds();
    auto r = import("deep" + std::to_string(depth) + ".epub", book);
    const double spent = thread_seconds() - start;
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (r.ok()) {
      EXPECT_EQ(r->chapters, 2u);
      const std::string html = value<std::string>(
          "SELECT content_html FROM articles WHERE feed_id = ? ORDER BY id LIMIT 1", r->feed_id);
      EXPECT_NE(html.find("href=\"#c1\""), std::string::npos) << "links reach the chapter";
      EXPECT_NE(html.find("/res/0.png\""), std::string::npos) << "images reach their file";
      EXPECT_EQ(
          value<std::string>(
              "SELECT title FROM articles WHERE feed_id = ? ORDER BY id DESC LIMIT 1", r->feed_id),
          "Bee")
          << "the table of contents names it";
    }
    return spent;
  };
  const double flat = cost(1);
  const double deep = cost(8'000);
  const double deeper = cost(16'000);
  EXPECT_LT(deep, 2 * flat + 0.3) << "flat " << flat;
  EXPECT_LT(deeper, 2 * flat + 0.3) << "flat " << flat << ", half as deep " << deep;
}

// Names stored files take from the archive used to fail a book: a name past
// 255 bytes with the temporary suffix, a file "img" beside a directory
// "img/", and the error then showed the system's English and the data path.
TEST_F(ImportTest, AnyNameOfAValidArchiveIsStored) {
  namespace hostile = testing_support::hostile;
  const std::string long_name(240, 'n');
  const std::string long_dir(300, 'd');
  const std::vector<std::string> names = {"img", "img/a.png", long_name + ".png",
                                          "img/" + long_dir + "/b.gif", "x/y/z/w.jpg"};
  std::string manifest = "<item id=\"c\" href=\"c.xhtml\" media-type=\"application/xhtml+xml\"/>";
  std::string body = "Pictures with hard names follow.";
  hostile::Files files;
  for (std::size_t i = 0; i < names.size(); ++i) {
    manifest += "<item id=\"i" + std::to_string(i) + "\" href=\"" + names[i] +
                "\" media-type=\"image/png\"/>";
    body += "<img src=\"" + names[i] + "\"/>";
    files.emplace_back("OEBPS/" + names[i], "image " + std::to_string(i));
  }
  files.emplace_back("OEBPS/content.opf", hostile::package(manifest, "<itemref idref=\"c\"/>"));
  files.emplace_back("OEBPS/c.xhtml", hostile::chapter(body));
  const auto book = hostile::epub_of(files);
  auto r = import("names.epub", book);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::string html =
      value<std::string>("SELECT content_html FROM articles WHERE feed_id = ?", r->feed_id);
  const std::string base = std::string(kOrigin) + "/" + ebook::content_hash(book) + "/";
  std::set<std::string> shown;
  for (std::size_t at = html.find(base); at != std::string::npos; at = html.find(base, at + 1)) {
    const std::size_t end = html.find('"', at);
    shown.insert(html.substr(at + base.size(), end - at - base.size()));
  }
  std::set<std::string> contents;
  for (const std::string& file : shown) {
    const auto bytes = file_bytes(book_dir(book) / file);
    contents.emplace(bytes.begin(), bytes.end());
    EXPECT_LE(std::count(file.begin(), file.end(), '/'), 1) << file;
  }
  EXPECT_EQ(contents.size(), names.size()) << "each picture its own file";
}

// The error a failed write answers is ours: short, without the data path.
TEST_F(ImportTest, FailedWriteAnswersAShortTextOfOurOwn) {
  const auto pdf = pdf_of_size(4096);
  // The book's directory cannot be made: a file stands in its place.
  fs::create_directories(ebooks());
  std::ofstream(book_dir(pdf)) << "in the way";
  auto r = import("a.pdf", pdf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), error::Kind::Io);
  EXPECT_EQ(r.error().text(), "电子书文件未能保存");
  EXPECT_EQ(feed_count(), 0);
}

// A descriptor of a regular file `pid` has open below `under` once it holds some
// but not all of its `full` bytes, or -1. Opened through /proc, so it reaches an
// unnamed file too and shows how far the write got after the writer is gone.
int open_half_written(pid_t pid, const fs::path& under, std::uintmax_t full) {
  std::error_code ec;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(it->path(), link_ec);
    if (link_ec || target.native().rfind(under.native() + "/", 0) != 0) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<std::uintmax_t>(st.st_size) >= full)
      continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
  }
  return -1;
}

// A kill while a book's file was written left a partial "book.pdf.tmp-*",
// and one after the rename a whole book no feed owned; backups carried both.
// Files are now linked in whole, and the sweep at start removes the rest.
TEST_F(ImportTest, KilledImportLeavesNoPartialFileAndTheSweepTakesTheRest) {
  std::vector<std::uint8_t> pdf;
  fs::path dir;
  bool killed_mid_write = false;
  // Killed once the book's file holds part of its bytes; should the write
  // finish between that look and the kill, the next attempt imports another book.
  // The child runs at the lowest priority, so that on a loaded machine it is the
  // one kept waiting between the look and the kill (three attempts once all lost).
  for (int attempt = 0; attempt < 5 && !killed_mid_write; ++attempt) {
    pdf = pdf_of_size(48u << 20);
    pdf.back() = static_cast<std::uint8_t>('a' + attempt);
    dir = book_dir(pdf);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)setpriority(PRIO_PROCESS, 0, 19);
      auto pool = store::open(dir_ / "velthorn.db");
      if (pool.ok()) {
        (void)ebook::import_book(*pool, ebooks(), kOrigin, "big.pdf", pdf, std::nullopt);
      }
      _exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int half = -1;
    bool reaped = false;
    while (half < 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) {
        reaped = true;  // finished first
        break;
      }
      half = open_half_written(child, ebooks(), pdf.size());
    }
    if (!reaped) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    if (half >= 0) {
      struct stat st {};
      killed_mid_write =
          ::fstat(half, &st) == 0 && static_cast<std::size_t>(st.st_size) < pdf.size();
      ::close(half);
    }
    if (!killed_mid_write) {
      std::error_code ec;
      fs::remove_all(ebooks(), ec);
      sql("DELETE FROM articles WHERE feed_id IN (SELECT id FROM feeds WHERE url LIKE "
          "'ebook://%')");
      sql("DELETE FROM feeds WHERE url LIKE 'ebook://%'");
    }
  }
  ASSERT_TRUE(killed_mid_write) << "no kill came while the book's file was half written";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(ebooks(), ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    EXPECT_EQ(it->path().filename(), "book.pdf") << it->path();
    EXPECT_EQ(it->file_size(), pdf.size()) << "no partial file under a stored name";
  }

  // What a kill leaves otherwise: a book whose row was never stored, and a
  // temporary beside a stored book.
  const auto stored = bytes_of("第一章 一\n正文\n第二章 二\n正文\n");
  ASSERT_TRUE(import("stored.txt", stored).ok());
  const fs::path owned = book_dir(stored);
  fs::create_directories(owned / "res");
  std::ofstream(owned / "cover.jpg") << "cover";
  std::ofstream(owned / "res" / ("0.png" + std::string(ebook::kTempMark) + "1-2")) << "partial";
  const fs::path orphan = ebooks() / std::string(64, 'a');
  const fs::path other_orphan = ebooks() / std::string(64, 'b');
  for (const fs::path& dir : {orphan, other_orphan}) {
    fs::create_directories(dir / "res");
    std::ofstream(dir / "book.pdf") << "whole but unowned";
  }
  std::ofstream(ebooks() / "notes.txt") << "not a book directory";

  auto swept = ebook::sweep_unowned(pool_, ebooks());
  ASSERT_TRUE(swept.ok()) << swept.error().text();
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(other_orphan));
  EXPECT_TRUE(fs::exists(owned / "cover.jpg"));
  EXPECT_TRUE(fs::is_empty(owned / "res"));
  EXPECT_TRUE(fs::exists(ebooks() / "notes.txt"));
  EXPECT_EQ(fs::exists(dir), feed_count() == 2) << "the killed book stays only with its feed";
  EXPECT_EQ(swept->temporaries_removed, 1u);
}

// Two imports of one book at once (two instances): both pass the duplicate
// check, and the one whose feed insert loses used to answer "订阅源已存在:
// ebook://txt/..." with the internal address.
TEST_F(ImportTest, ConcurrentImportsOfOneBookBothAnswer) {
  const auto book = testing_support::hostile::plain_text(2u << 20);
  std::latch start(2);
  Result<ebook::EbookImportResult> results[2] = {Error::ebook("not run"), Error::ebook("not run")};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = import("same.txt", book);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(results[0].ok()) << results[0].error().text();
  ASSERT_TRUE(results[1].ok()) << results[1].error().text();
  EXPECT_EQ(results[0]->feed_id, results[1]->feed_id);
  EXPECT_NE(results[0]->already, results[1]->already);
  EXPECT_EQ(feed_count(), 1);
}

TEST(EbookImportResultTest, WritesItsFourMembersInOrder) {
  EXPECT_EQ(json::to_json(ebook::EbookImportResult{42, "书 \"名\"", 7, false}),
            R"({"feed_id":42,"title":"书 \"名\"","chapters":7,"already":false})");
}

}  // namespace import_test
