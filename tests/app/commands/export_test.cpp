/*
 * Runs the article export commands against a seeded database and checks the ZIP archives they
 * write. The fixture fixes the clock and inserts four feeds; a test adds articles, sends JSON
 * arguments through the command table and reads the archive back through Python's zipfile, so the
 * writer is judged by an independent reader. Cases cover entry order and names, escaping, HTML
 * sanitising, scopes, offered temporary archives, and failures that must leave an older file
 * intact. One further test writes pages for a browser check and is skipped unless an environment
 * variable asks for them. Expected names depend on the fixed clock and the seeded feed titles, so
 * changing either changes many expectations.
 */
#include "app/commands/export.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/profile.h"
#include "core/util/util.h"
#include "tests/app/commands/command_test.h"
#include "tests/support/full_file_system.h"
#include "tests/support/zip_check.h"

namespace app_commands_export_test {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The odd second matters: ZIP keeps time in two-second steps, so the archive test expects 16 where
// this instant has 17.
constexpr std::int64_t kNow = 1709214317;  // 2024-02-29T13:45:17Z
constexpr std::int64_t kDay = 86400;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Shared setup for the export tests. Articles enter through add(), exports leave through
// export_articles(), and entries() or names() read the result. Feed titles are chosen for their
// effect on names: one has characters that are replaced in a directory name, one is blank, and
// feed 4 stays without articles.
class ExportCommandsTest : public testing_support::CommandTest {
 protected:
  ExportCommandsTest() {
    commands::exporting::register_export_commands(table_);
    // The clock counts nanoseconds, hence the factor; kNow times a billion is about 1.7e18, which
    // still fits a signed 64-bit integer.
    util::test_only_set_clock([] { return kNow * 1'000'000'000; });
    sql("INSERT INTO feeds (id, url, title, created_at) VALUES"
        " (1, 'https://z.example/feed', 'Zeta/News: daily', 1),"
        " (2, 'https://a.example/feed', 'Alpha', 1),"
        " (3, 'ebook://epub/abc', '  ', 1),"
        " (4, 'https://e.example/feed', 'Empty', 1)");
  }
  // The override is set through a free function and would outlast this fixture, so it is cleared
  // here to keep kNow from leaking into later tests.
  ~ExportCommandsTest() override { util::test_only_set_clock({}); }

  // One article to insert. Only id, feed and title must be given; a row without `published` is
  // stored with a NULL date and exported as undated. Designated initialisers must follow the order
  // of these fields, so moving a field breaks the calls that name it.
  struct Row {
    std::int64_t id, feed;
    std::string title;
    std::optional<std::int64_t> published = std::nullopt;
    int starred = 0;
    std::string author = "";
    std::string link = "";
    std::string text = "";
    std::string html = "";
  };
  // The guid is derived from the id, so rows with different ids never share one. Ten values are
  // bound, in column order, and created_at is the constant 1.
  void add(const Row& r) {
    sql("INSERT INTO articles (id, feed_id, guid, title, author, link, published_at, starred,"
        " content_text, content_html, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
        r.id, r.feed, "g" + std::to_string(r.id), r.title, r.author, r.link, r.published, r.starred,
        r.text, r.html);
  }
  // Six articles covering the sort rules: feed 1 has a new, an old and an undated one, feed 2 has
  // two with the same instant so that only the id can order them, and feed 3 is the blank-titled
  // book feed. Articles 3 and 6 are starred, in different feeds.
  void add_standard_set() {
    add({.id = 1, .feed = 1, .title = "Old", .published = kNow - 3 * kDay});
    add({.id = 2, .feed = 1, .title = "Undated"});
    add({.id = 3, .feed = 1, .title = "New", .published = kNow, .starred = 1});
    add({.id = 4, .feed = 2, .title = "Same day low id", .published = kNow});
    add({.id = 5, .feed = 2, .title = "Same day high id", .published = kNow});
    add({.id = 6, .feed = 3, .title = "Chapter", .starred = 1});
  }

  // Sends the call as JSON text through the command table, so argument decoding is tested too.
  // feed_id is a json value because callers pass either a number or null.
  lib::Outcome export_articles(std::string_view scope, json feed_id, std::string_view format,
                               const fs::path& path) {
    json args = {
        {"scope", scope}, {"feedId", feed_id}, {"format", format}, {"path", path.string()}};
    return call("export_articles", args.dump());
  }

  // Entries as Python's zipfile reads the archive.
  json entries(const fs::path& path) {
    // The reading is expected to be an object whose `bad` is null. If it is no object, the test
    // fails but gets an empty array, so the caller can go on to its own checks without indexing
    // into the wrong type.
    const json read = json::parse(testing_support::python_zip_reading(path));
    EXPECT_TRUE(read.is_object() && read["bad"].is_null());
    return read.is_object() ? read["entries"] : json::array();
  }
  // Keeps the order in which the archive lists its entries; the tests compare that order as well
  // as the names.
  std::vector<std::string> names(const fs::path& path) {
    std::vector<std::string> out;
    for (const json& e : entries(path)) out.push_back(e["name"]);
    return out;
  }
};

TEST_F(ExportCommandsTest, MarkdownArchiveIsOrderedAndItsFrontMatterReadsBackExactly) {
  add_standard_set();
  // Fields that break an unescaped YAML front matter.
  add({.id = 7,
       .feed = 2,
       .title = "He said \"hi\"\nnext: line \\ # no comment",
       .published = kNow - kDay,
       .author = "Ann\x01\tB\r\x7f\xe2\x80\xa8",
       .link = "https://x.example/a?b=1#c d: e",
       .text = "Body\nsecond line"});
  const fs::path path = dir_ / "out.zip";
  const auto r = export_articles("all", nullptr, "md", path);
  ASSERT_TRUE(r.ok) << r.json;
  // Six standard articles plus the one above give 7; the empty feed adds nothing.
  EXPECT_EQ(json::parse(r.json), json({{"files", 7}, {"path", path.string()}}));
  EXPECT_EQ(testing_support::unzip_test_status(path), 0);

  const json read = entries(path);
  std::vector<std::string> got;
  for (const json& e : read) got.push_back(e["name"]);
  // Feeds follow their stored titles, not their directory names: the blank title sorts first
  // although its directory becomes `feed`. Within a feed the newest comes first, undated ones
  // last, and equal dates fall back to the higher id, so 5 precedes 4. Quotes, newline, colon,
  // slash and backslash each become one underscore, while `#` and spaces stay.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "feed/undated-Chapter-6.md",
                     "Alpha/2024-02-29-Same day high id-5.md",
                     "Alpha/2024-02-29-Same day low id-4.md",
                     "Alpha/2024-02-28-He said _hi__next_ line _ # no comment-7.md",
                     "Zeta_News_ daily/2024-02-29-New-3.md",
                     "Zeta_News_ daily/2024-02-26-Old-1.md",
                     "Zeta_News_ daily/undated-Undated-2.md",
                 }));
  // Method 8 is deflate in the ZIP format. The entry time comes from the fixed clock, not from the
  // article: 45:17 is stored as 17 / 2 = 8 steps and reads back as 16 seconds.
  for (const json& e : read) {
    EXPECT_EQ(e["method"], 8);
    EXPECT_EQ(e["date_time"], json::parse("[2024,2,29,13,45,16]"));
  }
  // Index 3 is article 7. Its file name was altered, but the front matter must give back the exact
  // title and author, control characters and U+2028 included. The date is one day before kNow,
  // thus 2024-02-28.
  EXPECT_EQ(read[3]["front_matter"], json({{"title", "He said \"hi\"\nnext: line \\ # no comment"},
                                           {"author", "Ann\x01\tB\r\x7f\xe2\x80\xa8"},
                                           {"feed", "Alpha"},
                                           {"date", "2024-02-28"},
                                           {"link", "https://x.example/a?b=1#c d: e"}}));
  // The Markdown body repeats the title unescaped, newline included, and the file ends in a
  // newline that the article text lacks.
  EXPECT_TRUE(read[3]["text"].get<std::string>().ends_with(
      "---\n\n# He said \"hi\"\nnext: line \\ # no comment\n\nBody\nsecond line\n"));
  // A missing date must read back as a YAML null and missing author or link as empty strings. The
  // feed keeps its real title here, with the slash and colon that its directory name loses.
  EXPECT_EQ(read[6]["front_matter"], json({{"title", "Undated"},
                                           {"author", ""},
                                           {"feed", "Zeta/News: daily"},
                                           {"date", nullptr},
                                           {"link", ""}}));
}

// Ordinary file systems take 255 bytes per name: long feed and article titles
// are cut at a character boundary, and the id keeps each name unique.
TEST_F(ExportCommandsTest, LongTitlesAreCutTo255BytesPerComponentKeepingTheId) {
  // Each 字 takes 3 bytes, so 86 make 258, just over the limit of 255. Each 😀 takes 4 bytes, so 60
  // make 240, which fits alone but not with date, id and extension.
  std::string cjk86, emoji60;
  for (int i = 0; i < 86; ++i) cjk86 += "字";
  for (int i = 0; i < 60; ++i) emoji60 += "😀";
  sql("INSERT INTO feeds (id, url, title, created_at) VALUES (5, 'https://c.example/feed', ?, 1),"
      " (6, 'https://h.example/feed', ?, 1)",
      cjk86, std::string(64 * 1024, 'h'));
  // Two articles alike in all but the id: once both titles are cut, the id is the only thing left
  // to tell their names apart.
  add({.id = 123456, .feed = 5, .title = emoji60, .published = kNow});
  add({.id = 123457, .feed = 5, .title = emoji60, .published = kNow});
  add({.id = 8, .feed = 6, .title = cjk86, .published = kNow});
  const fs::path path = dir_ / "out.zip";
  const auto r = export_articles("all", nullptr, "html", path);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(testing_support::unzip_test_status(path), 0);

  // The directory holds 85 characters, as 85 * 3 = 255. For the emoji name, `2024-02-29-` takes 11
  // bytes and `-123457.html` takes 12, which leaves 232 bytes, or 58 characters of 4 bytes.
  std::string cjk85, emoji58;
  for (int i = 0; i < 85; ++i) cjk85 += "字";
  for (int i = 0; i < 58; ++i) emoji58 += "😀";
  // Article 8 shows a second limit: its title stops at 60 characters, or 180 bytes, although 237
  // bytes were left for it.
  EXPECT_EQ(names(path),
            (std::vector<std::string>{
                std::string(255, 'h') + "/2024-02-29-" + cjk86.substr(0, 60 * 3) + "-8.html",
                cjk85 + "/2024-02-29-" + emoji58 + "-123457.html",
                cjk85 + "/2024-02-29-" + emoji58 + "-123456.html",
            }));
  // Checks the limit on both sides of the slash by itself, so a change to the expected names above
  // cannot hide a component that is too long.
  for (const std::string& name : names(path)) {
    const std::size_t slash = name.find('/');
    EXPECT_LE(slash, 255u) << name;
    EXPECT_LE(name.size() - slash - 1, 255u) << name;
  }
}

TEST_F(ExportCommandsTest, HtmlArchiveCarriesSanitisedContentAndOnlyWebLinks) {
  add({.id = 1,
       .feed = 2,
       .title = "</title><script>alert(1)</script>",
       .published = kNow,
       .link = "https://a.example/post?x=1&y=2",
       .html = "<p>Kept <b>bold</b></p><script>alert(1)</script>"
               "<img src=\"/i.png\" onerror=\"alert(1)\"><a href=\"javascript:alert(1)\">x</a>"});
  // This and the next article carry links that are not web addresses, the second with a leading
  // space and an empty body. Neither has a date, so both sort after article 1.
  add({.id = 2, .feed = 2, .title = "t", .link = "javascript:alert(1)", .html = "<p>x</p>"});
  add({.id = 3, .feed = 2, .title = "u", .link = " data:text/html,<b>", .html = ""});
  const fs::path path = dir_ / "out.zip";
  const auto r = export_articles("all", nullptr, "html", path);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(testing_support::unzip_test_status(path), 0);
  const json read = entries(path);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0]["name"], "Alpha/2024-02-29-__title__script_alert(1)__script_-1.html");
  const std::string first = read[0]["text"];
  // The title is escaped where the body is sanitised: its markup must survive as visible text
  // inside the title element. The link's `&` is escaped for the attribute in the same way.
  EXPECT_NE(first.find("<title>&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>"),
            std::string::npos);
  EXPECT_NE(first.find("<a href=\"https://a.example/post?x=1&amp;y=2\">原文</a>"),
            std::string::npos);
  EXPECT_NE(first.find("<b>bold</b>"), std::string::npos);
  // Relative addresses resolve against the article's link, as in the reading view.
  EXPECT_NE(first.find("https://a.example/i.png"), std::string::npos);
  // The plain-text search covers the whole page, so a bad link, title or body in any of the three
  // entries fails it. The escaped title of article 1 passes because it holds `&lt;script` and not
  // `<script`.
  for (const json& e : read) {
    const std::string text = e["text"];
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find("<script"), std::string::npos);
    EXPECT_EQ(text.find("onerror"), std::string::npos);
    EXPECT_EQ(text.find("javascript:"), std::string::npos);
    EXPECT_EQ(text.find("data:text"), std::string::npos);
  }
  // A refused link keeps its anchor text but loses the href. Both undated articles have such
  // links, so this holds whichever of them comes second.
  EXPECT_NE(read[1]["text"].get<std::string>().find("<a>原文</a>"), std::string::npos);
}

TEST_F(ExportCommandsTest, ScopeTextsSelectArticles) {
  add_standard_set();
  // Only the exact text `starred` selects starred articles, and it ignores the feed id. `Starred`
  // and the empty text match no known scope and fall back to everything. A feed without articles
  // still gives a successful export with zero files.
  const struct {
    const char* scope;
    json feed_id;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"feed", 1, {3, 1, 2}},
      {"feed", 3, {6}},  // e-book chapters by their feed
      {"feed", 4, {}},
      {"starred", nullptr, {6, 3}},
      {"starred", 2, {6, 3}},
      {"Starred", nullptr, {6, 5, 4, 3, 1, 2}},
      {"", nullptr, {6, 5, 4, 3, 1, 2}},
  };
  // Numbers the archives so that each case writes its own file and cannot pass by reading the one
  // before.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scope) + " " + c.feed_id.dump());
    const fs::path path = dir_ / ("scope" + std::to_string(n++) + ".zip");
    const auto r = export_articles(c.scope, c.feed_id, "markdown", path);
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(json::parse(r.json)["files"], c.ids.size());
    std::vector<std::int64_t> ids;
    for (const std::string& name : names(path)) {
      EXPECT_TRUE(name.ends_with(".md")) << name;
      // The id is the last part of the name, so the last dash finds it even when a title has
      // dashes; stoll stops at the dot of `.md`. The `markdown` format used here gives the same
      // extension as `md`.
      const std::size_t dash = name.rfind('-');
      ids.push_back(std::stoll(name.substr(dash + 1)));
    }
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(ExportCommandsTest, AnOfferedArchiveLivesInTheLocalFolderUntilItsRunIsGone) {
  // The local folder follows $XDG_CACHE_HOME; put it back however the test ends.
  struct CacheHome {
    std::optional<std::string> saved;
    explicit CacheHome(const fs::path& to) {
      // Copied into a string before setenv runs, since the pointer from getenv need not stay valid
      // once the environment changes.
      if (const char* was = std::getenv("XDG_CACHE_HOME")) saved = was;
      ::setenv("XDG_CACHE_HOME", to.c_str(), 1);
    }
    // Runs on a failed ASSERT as well, because that returns from the test body. A variable that
    // was unset before is removed again, not left as an empty value.
    ~CacheHome() {
      saved ? ::setenv("XDG_CACHE_HOME", saved->c_str(), 1) : ::unsetenv("XDG_CACHE_HOME");
    }
  } cache_home(dir_ / "cache");
  add_standard_set();
  const auto r =
      call("offer_articles_export", R"({"scope":"starred","feedId":null,"format":"md"})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(json::parse(r.json)["files"], 2);
  ASSERT_EQ(app_.offers.size(), 1u);
  const fs::path offered = app_.offers[0].file;
  // Computed after XDG_CACHE_HOME was changed, so it names the folder below the test's own
  // directory, the same one the command saw.
  const fs::path local =
      *lib::profile::local_dir(lib::profile::identifier(std::getenv("TESSALOOM_TEST_PROFILE")));
  EXPECT_EQ(offered.parent_path(), local);
  EXPECT_EQ(app_.offers[0].name, "starred-articles.zip");
  EXPECT_TRUE(app_.offers[0].remove_after);
  EXPECT_EQ(names(offered).size(), 2u);

  // A start removes what a killed run offered, and nothing of a live run or another name.
  const fs::path gone = local / "tessaloom-articles-999999999-ab.zip";
  // Shares the start of its name with the archive above, so the sweep must look at more than the
  // common prefix to leave it alone.
  const fs::path other = local / "tessaloom-articles.notes";
  std::ofstream(gone) << "x";
  std::ofstream(other) << "x";
  commands::exporting::sweep_dead_offered_exports();
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(offered));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(ExportCommandsTest, FailuresReplyTheirTextAndKeepAnExistingArchive) {
  add_standard_set();
  fs::create_directory(dir_ / "taken.zip");
  const fs::path path = dir_ / "old.zip";
  // Arguments go in as raw JSON, since export_articles() could not leave out a key or send a path
  // of the wrong type.
  const struct {
    const char* name;
    json args;
    std::string reply;  // exact, or a prefix when it ends with "…"
  } cases[] = {
      {"feed scope without id",
       {{"scope", "feed"}, {"feedId", nullptr}, {"format", "md"}},
       "缺少 feed_id"},
      {"format in capitals",
       {{"scope", "all"}, {"format", "MD"}},
       "导出格式无效: MD（支持 md/html）"},
      {"missing directory",
       {{"scope", "all"}, {"format", "md"}, {"path", (dir_ / "no" / "a.zip").string()}},
       "IO 错误: No such file or directory"},
      {"directory in the way",
       {{"scope", "all"}, {"format", "html"}, {"path", (dir_ / "taken.zip").string()}},
       "IO 错误: Is a directory"},
      {"missing path",
       {{"scope", "all"}, {"format", "md"}, {"path", nullptr}},
       "invalid args `path` for command `export_articles`: …"},
      {"feed id as text",
       {{"scope", "feed"}, {"feedId", "1"}, {"format", "md"}},
       "invalid args `feedId` for command `export_articles`: …"},
  };
  std::ofstream(path) << "old archive";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json args = c.args;
    // Cases without a path aim at the old archive, so the check on its contents further down also
    // covers them. The null path counts as present and is left as it is.
    if (!args.contains("path")) args["path"] = path.string();
    const auto r = call("export_articles", args.dump());
    ASSERT_FALSE(r.ok);
    const std::string text = json::parse(r.json);
    // The ellipsis takes 3 bytes in UTF-8, which is why 3 are cut before the prefix is compared.
    // Such cases fix our own wording but not the decoder's detail after it.
    if (c.reply.ends_with("…"))
      EXPECT_TRUE(text.starts_with(c.reply.substr(0, c.reply.size() - 3))) << text;
    else
      EXPECT_EQ(text, c.reply);
  }
  // A row that fails to decode after others were written: the old file stays whole.
  sql("INSERT INTO articles (id, feed_id, guid, title, created_at) VALUES (9, 1, 'g9', X'00ff', "
      "1)");
  // The bad row belongs to feed 1, whose title sorts last, so entries from feeds 3 and 2 come
  // before it and the failure strikes partway through.
  const auto r = export_articles("all", nullptr, "md", path);
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(json::parse(r.json).get<std::string>().starts_with("数据库错误: ")) << r.json;
  EXPECT_EQ(read_file(path), "old archive");
  // Neither may a failed export leave its temporary file beside the target.
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();

  // Once the row is mended the same target is replaced.
  sql("UPDATE articles SET title = 'fixed' WHERE id = 9");
  ASSERT_TRUE(export_articles("all", nullptr, "md", path).ok);
  // Six standard articles plus the mended one.
  EXPECT_EQ(names(path).size(), 7u);
}

// The archive's own temporary name is not shown, but a full disk is still
// named as every other write names it.
TEST_F(ExportCommandsTest, AFullDiskIsNamedAsSuch) {
  testing_support::FullFileSystem full;
  if (!full.ok()) GTEST_SKIP() << full.why();
  add_standard_set();
  const auto r = export_articles("all", nullptr, "md", full / "a.zip");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json), "IO 错误: 磁盘已满，请腾出空间后重试：No space left on device");
  // The failed write must not leave a partial archive under the final name either.
  EXPECT_FALSE(fs::exists(full / "a.zip"));
}

}  // namespace

namespace {

// Writes the browser check's files (tests/app/e2e/export_no_script.mjs): an
// HTML export of hostile articles, and their raw markup as a control page
// whose traps must fire. Only runs when TL_EXPORT_PAGES names a directory.
TEST_F(ExportCommandsTest, WritesBrowserPagesWhenAsked) {
  const char* out = std::getenv("TL_EXPORT_PAGES");
  if (out == nullptr) GTEST_SKIP() << "TL_EXPORT_PAGES not set";
  // Every payload sets window.__ran if any of its script runs. Addresses point
  // at a port that refuses at once, so every image fails and its handler would fire.
  const std::vector<std::string> payloads = {
      R"(<script>window.__ran=1</script>)",
      R"(<img src="x" onerror="window.__ran=1">)",
      R"(<IMG SRC=x ONERROR=window.__ran=1>)",
      R"(<svg onload="window.__ran=1"><script>window.__ran=1</script></svg>)",
      R"(<iframe srcdoc="<script>parent.__ran=1</script>"></iframe>)",
      R"(<object data="javascript:window.__ran=1"></object><embed src="javascript:window.__ran=1">)",
      R"(<details open ontoggle="window.__ran=1">d</details><body onload="window.__ran=1">)",
      R"(<math><mtext><table><mglyph><style><img src=x onerror=window.__ran=1>)",
      R"(<noscript><p title="</noscript><img src=x onerror=window.__ran=1>"></noscript>)",
      R"(<video src="v" onerror="window.__ran=1"><source src="s" onerror="window.__ran=1"></video>)",
      R"(<a href="javascript:window.__ran=1">x</a><form action="javascript:window.__ran=1"></form>)",
      R"(<meta http-equiv="refresh" content="0;url=javascript:window.__ran=1">)",
  };
  std::string control = "<!doctype html><meta charset=utf-8><title>c</title><body>\n";
  std::int64_t id = 1;
  for (const std::string& html : payloads) {
    control += "<div>" + html + "</div>\n";
    // Title and author carry script as well as the body. Odd ids get a javascript: link and even
    // ids a web link, so both link paths appear in the export. The control page holds only the
    // bodies, unescaped.
    add({.id = id,
         .feed = 2,
         .title = "</title><script>window.__ran=1</script>" + std::to_string(id),
         .published = kNow,
         .author = "<img src=x onerror=window.__ran=1>",
         .link = id % 2 ? "javascript:window.__ran=1" : "http://127.0.0.1:9/post",
         .html = html});
    ++id;
  }
  const fs::path dir = out;
  // The temporary stream closes at the end of the statement, so the page is fully written before
  // the export starts.
  std::ofstream(dir / "control.html") << control;
  const auto r = export_articles("all", nullptr, "html", dir / "export.zip");
  ASSERT_TRUE(r.ok) << r.json;
}

}  // namespace

}  // namespace app_commands_export_test
