/*
 * Follows highlights and notes from the database to an exported file: a scope is parsed, its
 * articles and marks are loaded, a document or a zip archive is built from them, and the bytes are
 * written to disk. The fixture gives each test a fresh database and a fixed clock, and add_library
 * fills it with rows whose ids, dates and odd texts the expectations rely on. Archives are read
 * back with outside tools, and the text of their entries is compared with the document built for
 * one article. The last tests cover writing: replacement, failure, a full disk and the order of
 * flushes.
 */
#include "core/export/marks_export.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "core/runtime/runtime.h"
#include "core/store/store.h"
#include "core/util/atomic_file.h"
#include "core/util/util.h"
#include "tests/support/full_file_system.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_check.h"

namespace marks_export_test {

namespace fs = std::filesystem;
using exporter::ExportFormat;
using marks_export::MarksExportScope;
using Kind = MarksExportScope::Kind;

constexpr ExportFormat kMarkdown{ExportFormat::Kind::Markdown};
constexpr ExportFormat kHtml{ExportFormat::Kind::Html};
constexpr std::int64_t kMarkedAt = 1709622489;  // 2024-03-05 07:08:09 UTC
constexpr std::int64_t kNow = 1735689600;       // 2025-01-01 00:00:00 UTC

// A file that cannot be opened reads as an empty string, so a missing golden file shows up as a
// mismatch in the comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Directory iteration has no defined order, so the names are sorted to keep results stable.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class MarksExportTest : public ::testing::Test {
 protected:
  MarksExportTest() {
    // ASSERT macros return from the function and cannot be used in a constructor, so a failed open
    // is recorded with EXPECT and pool_ stays empty.
    auto opened = store::open(dir_ / "velthorn.db");
    EXPECT_TRUE(opened.ok());
    if (opened.ok()) pool_.emplace(*opened);
    // The clock counts nanoseconds. Fixing it makes the time stamps of archive entries
    // predictable: they must read 2025-01-01 00:00:00, the value of kNow.
    util::test_only_set_clock([] { return kNow * 1'000'000'000; });
  }
  // The replaced clock is not a member of the fixture and would outlast it, so it is cleared here
  // for whatever test runs next.
  ~MarksExportTest() override { util::test_only_set_clock({}); }

  template <class... Args>
  void sql(std::string_view text, const Args&... binds) {
    // ASSERT_TRUE leaves only this helper. The calling test carries on after a failed statement,
    // and later failures may just be consequences of the first one.
    auto r = store::pool::execute(*pool_, text, binds...);
    ASSERT_TRUE(r.ok()) << r.error().text() << "\n" << text;
  }

  // The defaults let a test name just the fields it cares about. Designated initializers must
  // follow the order of declaration, so moving a field here breaks the callers.
  struct MarkRow {
    std::int64_t id, article;
    std::string kind = "highlight", color = "#ffd54f", style = "marker", note = "", quote = "q";
    std::int64_t created = kMarkedAt, updated = kMarkedAt;
  };
  void mark(const MarkRow& m) {
    // The placeholders are positional, so the arguments must stay in column order. The start and
    // end positions are constants because no test here varies them.
    sql("INSERT INTO marks (id, article_id, kind, color, style, note, start_path, start_offset,"
        " end_path, end_offset, quote, created_at, updated_at)"
        " VALUES (?, ?, ?, ?, ?, ?, '0', 0, '0', 1, ?, ?, ?)",
        m.id, m.article, m.kind, m.color, m.style, m.note, m.quote, m.created, m.updated);
  }

  // The fixed library behind the golden documents: two feeds with one title, a feed
  // without one, and every colour, style, kind and text case the documents must show.
  void add_library() {
    sql("INSERT INTO feeds (id, url, title, created_at) VALUES"
        " (1, 'https://a.example/feed', 'Tech: Daily', 1),"
        " (2, 'https://b.example/feed', 'Tech: Daily', 1),"
        " (3, 'https://c.example/feed', '', 1)");
    // The three bound times belong to articles 10, 12 and 13, since 11 has NULL in its place.
    // Article 13 is starred but has no marks, so it must not appear in an export. Article 11 is
    // the only one not starred, which is what separates the two wide scopes.
    sql("INSERT INTO articles (id, feed_id, guid, title, author, link, published_at, starred,"
        " created_at) VALUES"
        " (10, 1, 'g10', 'a_b*c x<y', 'Ann \"A\"', 'https://a.example/p?x=1&y=2', ?, 1, 1),"
        " (11, 2, 'g11', 'Second', '', 'mailto:someone@example.com', NULL, 0, 1),"
        " (12, 3, 'g12', ' ..Report.. ', 'Bo', '', ?, 1, 1),"
        " (13, 1, 'g13', 'Unmarked', '', '', ?, 1, 1)",
        kMarkedAt - 86400, kMarkedAt - 2 * 86400, kMarkedAt);
    // The Windows line break and the trailing newline in the quote are deliberate input for the
    // document text, as is the three-digit colour.
    mark({.id = 1, .article = 10, .color = "#ABC", .quote = "line one\r\nline two\n"});
    // Created ten seconds after marks 1 and 3, so it is listed after both although its id is lower
    // than that of mark 3.
    mark({.id = 2,
          .article = 10,
          .kind = "note",
          .color = "red",
          .style = "Wavy",
          .note = "a\nb & [c]",
          .quote = "x < y & `z`",
          .created = kMarkedAt + 10,
          .updated = kMarkedAt + 20});
    // Created in the same second as mark 1: the id keeps it after.
    mark({.id = 3,
          .article = 10,
          .kind = "Note",
          .color = "#12345",
          .style = "underline",
          .quote = ""});
    mark({.id = 4,
          .article = 11,
          .color = "#a5d6a7ff",
          .style = "wavy",
          .quote = "Quote # with *stars* | pipes! {x}"});
    mark({.id = 5,
          .article = 12,
          .kind = "note",
          .color = "#ggg",
          .note = "just a note",
          .quote = "first\nsecond"});
  }

  // A failed load is reported and then replaced by an empty result, so the caller never
  // dereferences an error.
  marks_export::LoadedMarks load(const MarksExportScope& scope) {
    auto loaded = marks_export::load_marks(*pool_, scope);
    EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().text());
    return loaded.ok() ? std::move(*loaded) : marks_export::LoadedMarks{};
  }

  // The document as build_export makes it for the one article.
  std::string single_document(std::int64_t id, ExportFormat format) {
    // For a single article the bytes are the document itself, not an archive. That makes this the
    // reference the archive entries are compared with.
    const MarksExportScope scope{Kind::SingleArticle, id};
    auto built = marks_export::build_export(scope, load(scope), format);
    EXPECT_TRUE(built.ok());
    return built.ok() ? text_of(built->bytes) : std::string();
  }

  // Members are destroyed in reverse order, so the runtime and the pool go before the directory
  // that holds the database file. Keep dir_ first.
  testing_support::TempDir dir_;
  std::optional<store::Pool> pool_;
  runtime::Runtime rt_;
};

TEST(MarksExportScopeTest, AcceptsOnlyTheThreeExactForms) {
  EXPECT_EQ(*marks_export::parse_scope("all", std::nullopt), (MarksExportScope{Kind::All, 0}));
  EXPECT_EQ(*marks_export::parse_scope("starred", std::nullopt),
            (MarksExportScope{Kind::Starred, 0}));
  EXPECT_EQ(*marks_export::parse_scope("article", 42), (MarksExportScope{Kind::SingleArticle, 42}));
  // An id is refused where the scope takes none, and "article" needs one above zero. The scope
  // names are case-sensitive. Each refusal gives the same message, whichever half of the pair was
  // wrong.
  const struct {
    const char* scope;
    std::optional<std::int64_t> id;
  } refused[] = {{"starred", 7},
                 {"all", 1},
                 {"article", 0},
                 {"article", -3},
                 {"article", std::nullopt},
                 {"ALL", std::nullopt},
                 {"", std::nullopt},
                 {"feed", 3}};
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.scope) + " " + (c.id ? std::to_string(*c.id) : "none"));
    auto r = marks_export::parse_scope(c.scope, c.id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(error::error_message(r.error()),
              "标记无效: 导出范围无效，支持 all/starred/article；单篇须指定 article_id");
  }
}

TEST(MarksExportTextTest, TimesEscapesAndStems) {
  // Times before 1970 must round down, not towards zero: -86401 is one day and one second before
  // the epoch, which is 23:59:59 on 30 December, not on the 31st.
  EXPECT_EQ(marks_export::format_time(0), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(marks_export::format_time(-1), "1969-12-31 23:59:59 UTC");
  EXPECT_EQ(marks_export::format_time(kMarkedAt), "2024-03-05 07:08:09 UTC");
  EXPECT_EQ(marks_export::format_time(-86401), "1969-12-30 23:59:59 UTC");

  // Two kinds of escape are mixed. Markdown punctuation gets a backslash, while the ampersand,
  // angle brackets and double quote become HTML references. The apostrophe and the characters + -
  // . ~ pass through unchanged.
  EXPECT_EQ(marks_export::escape_markdown("a_b*c"), "a\\_b\\*c");
  EXPECT_EQ(marks_export::escape_markdown("x<y & \"q\" 'a'"), "x&lt;y &amp; &quot;q&quot; 'a'");
  EXPECT_EQ(marks_export::escape_markdown("\\`*_{}[]()#!|+-.~>"),
            "\\\\\\`\\*\\_\\{\\}\\[\\]\\(\\)\\#\\!\\|+-.~&gt;");

  std::string seventy, sixty;
  // The first sixty characters take three bytes each and the last ten take one. The expected stem
  // is exactly the sixty wide ones, so the cut counts characters.
  for (int i = 0; i < 70; ++i) seventy += i < 60 ? "字" : "x";
  for (int i = 0; i < 60; ++i) sixty += "字";
  // Dots and spaces are stripped from both ends, unlike safe_file_name, which keeps leading dots.
  // In ". a/b ." the trimming leaves "a/b" and the slash then becomes an underscore. A stem with
  // nothing left is named "untitled".
  const struct {
    std::string in, out;
  } stems[] = {
      {" ..Report.. ", "Report"},     {"...", "untitled"}, {"", "untitled"},
      {"Tech: Daily", "Tech_ Daily"}, {". a/b .", "a_b"},  {seventy, sixty},
  };
  for (const auto& c : stems) EXPECT_EQ(marks_export::file_stem(c.in), c.out) << c.in;
}

// The documents of the fixed library, byte for byte against the files under
// tests/fixtures/marks_export (TL_UPDATE_GOLDEN=1 rewrites them).
TEST_F(MarksExportTest, DocumentsMatchTheGoldenFiles) {
  add_library();
  const struct {
    std::int64_t id;
    ExportFormat format;
    const char* file;
  } cases[] = {
      {10, kMarkdown, "article_10.md"},
      {10, kHtml, "article_10.html"},
      {11, kMarkdown, "article_11.md"},
      {11, kHtml, "article_11.html"},
  };
  const fs::path golden_dir = fs::path(testing_support::fixtures_dir()) / "marks_export";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string got = single_document(c.id, c.format);
    // The rewrite comes before the comparison, so an update run compares the file with what it has
    // just written. The temporary stream closes at the end of the statement, which flushes the
    // text before read_file opens the file.
    if (std::getenv("TL_UPDATE_GOLDEN"))
      std::ofstream(golden_dir / c.file, std::ios::binary) << got;
    EXPECT_EQ(got, read_file(golden_dir / c.file));
  }
}

TEST_F(MarksExportTest, LoadsTheScopeInExportOrder) {
  add_library();
  // Reduces a load to its article ids and mark ids, since order is the subject here. The marks do
  // not follow the order of the articles: article 12 comes first, yet its mark 5 is last. Within
  // article 10 the order is 1, 3, 2, by creation time and then by id.
  const auto ids = [](const marks_export::LoadedMarks& l) {
    std::vector<std::int64_t> a, m;
    for (const auto& x : l.articles) a.push_back(x.id);
    for (const auto& x : l.marks) m.push_back(x.id);
    return std::make_pair(a, m);
  };
  // The empty feed title sorts first; within "Tech: Daily" the undated article comes last.
  EXPECT_EQ(ids(load({Kind::All, 0})), std::make_pair(std::vector<std::int64_t>{12, 10, 11},
                                                      std::vector<std::int64_t>{1, 3, 2, 4, 5}));
  EXPECT_EQ(ids(load({Kind::Starred, 0})), std::make_pair(std::vector<std::int64_t>{12, 10},
                                                          std::vector<std::int64_t>{1, 3, 2, 5}));
  EXPECT_EQ(ids(load({Kind::SingleArticle, 11})),
            std::make_pair(std::vector<std::int64_t>{11}, std::vector<std::int64_t>{4}));
  const auto article = load({Kind::SingleArticle, 11}).articles.at(0);
  EXPECT_EQ(article, (store::MarksExportArticle{11, "Second", "mailto:someone@example.com", "",
                                                "Tech: Daily", std::nullopt}));
}

TEST_F(MarksExportTest, AScopeWithoutMarksIsNotFound) {
  add_library();
  // With no star left, the starred scope is empty although marks exist.
  sql("UPDATE articles SET starred = 0");
  // An article without marks and an article that does not exist give the same error, so a caller
  // cannot tell the two apart by the message.
  for (const MarksExportScope scope :
       {MarksExportScope{Kind::Starred, 0}, MarksExportScope{Kind::SingleArticle, 13},
        MarksExportScope{Kind::SingleArticle, 999}}) {
    auto r = marks_export::load_marks(*pool_, scope);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(error::error_message(r.error()), "记录不存在: 所选范围没有已保存的高亮或批注");
  }
  sql("DELETE FROM marks");
  EXPECT_FALSE(marks_export::load_marks(*pool_, {Kind::All, 0}).ok());
}

TEST_F(MarksExportTest, StarredAndAllAreZipsOfOneDocumentPerArticle) {
  add_library();
  for (const ExportFormat format : {kMarkdown, kHtml}) {
    const std::string ext(format.extension());
    SCOPED_TRACE(ext);
    const auto loaded = load({Kind::All, 0});
    auto built = marks_export::build_export({Kind::All, 0}, loaded, format);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built->file_name, "Tessaloom-notes." + ext + ".zip");
    // Three documents, not four: the unmarked article 13 gets no entry and is not counted.
    EXPECT_EQ(built->files, 3u);
    EXPECT_EQ(built->marks, 5u);

    const fs::path zip_path = dir_ / ("all." + ext + ".zip");
    std::ofstream(zip_path, std::ios::binary) << text_of(built->bytes);
    EXPECT_EQ(testing_support::unzip_test_status(zip_path), 0);
    const auto read = nlohmann::json::parse(testing_support::python_zip_reading(zip_path));
    ASSERT_TRUE(read["bad"].is_null());
    const auto& entries = read["entries"];
    ASSERT_EQ(entries.size(), 3u);
    // Two feeds named alike share a folder; the ids keep their documents apart.
    const std::vector<std::string> names = {
        "untitled/2024-03-03-Report-12." + ext,
        "Tech_ Daily/2024-03-04-a_b_c x_y-10." + ext,
        "Tech_ Daily/undated-Second-11." + ext,
    };
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(entries[i]["name"], names[i]);
      // Method 8 is deflate in the zip format, so the entries must be compressed, not merely
      // stored.
      EXPECT_EQ(entries[i]["method"], 8);
      EXPECT_EQ(entries[i]["date_time"], nlohmann::json::parse("[2025,1,1,0,0,0]"));
    }
    // An entry must equal the single export of the same article, so packing may not alter the
    // text.
    EXPECT_EQ(entries[1]["text"], single_document(10, format));
    EXPECT_EQ(entries[2]["text"], single_document(11, format));
  }
  // Starred with one marked article is still an archive.
  sql("UPDATE articles SET starred = 0 WHERE id = 12");
  // Only article 10 is still starred, with its three marks. The scope decides the container, not
  // the number of documents, so one document still comes zipped.
  auto starred =
      marks_export::build_export({Kind::Starred, 0}, load({Kind::Starred, 0}), kMarkdown);
  ASSERT_TRUE(starred.ok());
  EXPECT_EQ(starred->file_name, "Tessaloom-notes.md.zip");
  EXPECT_EQ(starred->files, 1u);
  EXPECT_EQ(starred->marks, 3u);
  // Zip data starts with the letters PK, which tells the archive from a bare Markdown document.
  EXPECT_EQ(text_of(starred->bytes).substr(0, 2), "PK");
}

// Sixty emoji are 240 bytes: with the date and the id the name would pass the
// 255 bytes a file system takes, so the title gives way and the id stays.
TEST_F(MarksExportTest, EntryNamesStayWithin255BytesAndKeepTheId) {
  // The date and its dashes take 11 bytes and "-123456.html" takes 12. Sixty emoji would make 11 +
  // 240 + 12 = 263 bytes, while 58 make 11 + 232 + 12 = 255, exactly the limit. The cut also falls
  // between characters, never inside one.
  std::string emoji60, emoji58, cjk86;
  for (int i = 0; i < 60; ++i) emoji60 += "😀";
  for (int i = 0; i < 58; ++i) emoji58 += "😀";
  for (int i = 0; i < 86; ++i) cjk86 += "字";
  sql("INSERT INTO feeds (id, url, title, created_at) VALUES (1, 'https://a.example/feed', ?, 1)",
      cjk86);
  // Both articles share feed, title and date, so the id is all that separates their names. Cutting
  // the end of the name instead of the title would make them collide.
  sql("INSERT INTO articles (id, feed_id, guid, title, published_at, created_at) VALUES"
      " (123456, 1, 'g1', ?, ?, 1), (123457, 1, 'g2', ?, ?, 1)",
      emoji60, kMarkedAt, emoji60, kMarkedAt);
  mark({.id = 1, .article = 123456});
  mark({.id = 2, .article = 123457});
  auto built = marks_export::build_export({Kind::All, 0}, load({Kind::All, 0}), kHtml);
  ASSERT_TRUE(built.ok());
  const fs::path zip_path = dir_ / "all.zip";
  std::ofstream(zip_path, std::ios::binary) << text_of(built->bytes);
  const auto read = nlohmann::json::parse(testing_support::python_zip_reading(zip_path));
  ASSERT_TRUE(read["bad"].is_null());
  std::vector<std::string> names;
  for (const auto& e : read["entries"]) names.push_back(e["name"]);
  std::sort(names.begin(), names.end());
  // substr counts bytes and each of these characters takes three, so this keeps the first sixty
  // characters of the folder name.
  const std::string folder = cjk86.substr(0, 60 * 3);
  EXPECT_EQ(names, (std::vector<std::string>{folder + "/2024-03-05-" + emoji58 + "-123456.html",
                                             folder + "/2024-03-05-" + emoji58 + "-123457.html"}));
}

TEST_F(MarksExportTest, RunExportBuildsOnTheBlockingPool) {
  add_library();
  // One call does the load and the build, and must give the same bytes as the two steps taken
  // separately in single_document.
  auto single = marks_export::run_export(rt_, *pool_, {Kind::SingleArticle, 10}, kHtml);
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->file_name, "Tessaloom-notes-10.html");
  EXPECT_EQ(single->files, 1u);
  EXPECT_EQ(single->marks, 3u);
  EXPECT_EQ(text_of(single->bytes), single_document(10, kHtml));
  // Article 13 exists but has no marks. The not-found error from loading has to come through
  // run_export instead of an empty document.
  auto none = marks_export::run_export(rt_, *pool_, {Kind::SingleArticle, 13}, kHtml);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is_not_found());
}

TEST_F(MarksExportTest, WriteFileReplacesAtomicallyAndLeavesNothingOnFailure) {
  const std::vector<std::uint8_t> bytes = {'n', 'e', 'w'};
  const fs::path target = dir_ / "notes.md";
  std::ofstream(target) << "old";
  auto written = marks_export::write_file(rt_, target, bytes);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, target);
  EXPECT_EQ(read_file(target), "new");

  // A missing parent directory is an error and is not created on the way. The message gives only
  // the system's reason, without the path.
  auto missing = marks_export::write_file(rt_, dir_ / "no" / "notes.md", bytes);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(error::error_message(missing.error()), "IO 错误: No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "no"));

  // A bare file name lands in the current directory, its temporary file too.
  const fs::path here = fs::current_path();
  // The current directory belongs to the whole process. It is restored before the result is
  // asserted, because a failing ASSERT would return early and leave later tests inside the
  // temporary directory.
  fs::current_path(dir_.path());
  auto bare = marks_export::write_file(rt_, "bare.md", bytes);
  fs::current_path(here);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(read_file(dir_ / "bare.md"), "new");
  for (const std::string& name : names_in(dir_.path()))
    EXPECT_EQ(name.find("tmp"), std::string::npos) << name;
}

// The temporary name is not shown, but a full disk is still named as such.
TEST_F(MarksExportTest, WriteFileOnAFullDiskSaysSo) {
  testing_support::FullFileSystem full;
  // Where such a file system cannot be set up the test is skipped with the reason, not failed.
  if (!full.ok()) GTEST_SKIP() << full.why();
  auto written = marks_export::write_file(rt_, full / "notes.md", std::vector<std::uint8_t>(10));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(error::error_message(written.error()),
            "IO 错误: 磁盘已满，请腾出空间后重试：No space left on device");
  EXPECT_FALSE(fs::exists(full / "notes.md"));
}

// The export used to be renamed into place unflushed: a crash soon after could
// leave an empty file under the user's name.
TEST_F(MarksExportTest, WriteFileFlushesTheFileBeforeItsRenameAndThenTheDirectory) {
  std::vector<fs::path> flushed;
  std::vector<bool> target_there;
  const fs::path target = dir_ / "notes.md";
  // At each flush the callback notes the path and whether the target exists yet, which shows on
  // which side of the rename the flush took place.
  util::atomic_file::test_only_observe_flushes([&](const fs::path& path) {
    flushed.push_back(path);
    target_there.push_back(fs::exists(target));
  });
  auto written = marks_export::write_file(rt_, target, std::vector<std::uint8_t>{'n', 'e', 'w'});
  // The callback holds references to local variables, so it is removed before the first ASSERT can
  // leave the function.
  util::atomic_file::test_only_observe_flushes(nullptr);
  ASSERT_TRUE(written.ok());
  ASSERT_EQ(flushed.size(), 2u);
  // The temporary file sits beside the target, since a rename is atomic only within one file
  // system.
  EXPECT_EQ(flushed[0].parent_path(), dir_.path());
  EXPECT_TRUE(flushed[0].filename().string().starts_with(".tessaloom-export-")) << flushed[0];
  // No target at the first flush and a target at the second prove that the rename happened between
  // them. The second flush is of the directory, which is what makes the new name itself durable.
  EXPECT_EQ(target_there, (std::vector<bool>{false, true}));
  EXPECT_EQ(flushed[1], dir_.path());
  EXPECT_EQ(read_file(target), "new");
}

TEST(MarksExportRecordsTest, JsonTextKeepsTheMemberOrder) {
  // The comparison is on text, not on parsed JSON, because a parser would accept the members in
  // another order. The quotes inside the path must come out escaped.
  EXPECT_EQ(json::to_json(marks_export::MarksExportResult{2, 5, "/tmp/x \"y\".zip"}),
            R"({"files":2,"marks":5,"path":"/tmp/x \"y\".zip"})");
  EXPECT_EQ(json::to_json(marks_export::MarksExportPreview{1, 3, "Tessaloom-notes-4.md", "YWI="}),
            R"({"files":1,"marks":3,"filename":"Tessaloom-notes-4.md","data_base64":"YWI="})");
}

}  // namespace marks_export_test
