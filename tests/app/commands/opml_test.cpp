/*
 * Exercises OPML import and export through the command table, checking the JSON replies, the feeds
 * and folders left in the database and the files written to disk. Most import tests build a
 * document with doc(), send it with import() and read the outcome back with folders_by_url(). A
 * feed that cannot be added ends up in the reply's "failed" list while the others go in; the
 * command as a whole fails when there is no feed outline or there are too many. The last two tests
 * compare timings measured within the same run, so they depend on the order of their steps.
 */
#include "app/commands/opml.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/commands/feeds.h"
#include "core/feed/parse.h"
#include "core/store/feeds.h"
#include "core/store/folders.h"
#include "core/url/feed_address.h"
#include "tests/app/commands/command_test.h"

namespace app_commands_opml_test {

namespace {

using nlohmann::json;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers slow the code several times over, so the fixed two-second bounds in the last test are
// skipped under them; the relative bounds still apply.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class OpmlCommandsTest : public testing_support::CommandTest {
 protected:
  OpmlCommandsTest() { commands::opml::register_opml_commands(table_); }

  // Expects the command itself to succeed; refused feeds are part of a successful reply. Tests of
  // a whole refusal use call() directly. A missing folder is sent as an explicit null, not left
  // out.
  json import(const std::string& text, std::optional<std::int64_t> folder, bool honor) {
    json args = {{"text", text}, {"honorOpmlFolders", honor}};
    args["folderId"] = folder ? json(*folder) : json(nullptr);
    auto r = call("import_opml", args.dump());
    EXPECT_TRUE(r.ok) << r.json;
    return json::parse(r.json);
  }

  // Folder name of each feed, by URL; "" for none.
  std::map<std::string, std::string> folders_by_url() {
    std::map<std::string, std::string> out;
    // System feeds are filtered out so that expected maps hold just what a test imported. The LEFT
    // JOIN keeps feeds without a folder, and COALESCE turns their missing name into "".
    auto rows = store::pool::query_all(
        pool(),
        "SELECT f.url AS url, COALESCE(d.name, '') AS name FROM feeds f "
        "LEFT JOIN folders d ON d.id = f.folder_id WHERE f.is_system = 0",
        [](const store::db::Row& row) -> Result<std::pair<std::string, std::string>> {
          return std::pair{TRY(row.get<std::string>("url")), TRY(row.get<std::string>("name"))};
        });
    EXPECT_TRUE(rows.ok());
    if (rows.ok())
      for (auto& [url, name] : *rows) out[url] = name;
    return out;
  }

  // Uses EXPECT because googletest's ASSERT macros need a function returning void; after a failed
  // insert the caller gets 0.
  std::int64_t add_folder(std::string_view name, std::string_view kind = "feed") {
    auto folder = store::folders::insert(pool(), name, kind);
    EXPECT_TRUE(folder.ok());
    return folder.ok() ? folder->id : 0;
  }
};

// The body goes in as it is, so callers must escape it themselves, or leave it broken on purpose.
// The header has no line break, so line numbers in the body count from 1.
std::string doc(std::string_view body) {
  return "<?xml version=\"1.0\"?><opml version=\"2.0\"><body>" + std::string(body) +
         "</body></opml>";
}

TEST_F(OpmlCommandsTest, HonouredFoldersAreSharedByNormalisedNameAndCreatedOnlyWhenNeeded) {
  sql("INSERT INTO accounts (id, kind, name, endpoint, created_at) VALUES (1, 'miniflux', 'm', "
      "'https://m.example', 0)");
  // This folder belongs to an account, so the import must not file feeds in it. Its name is still
  // taken, which is why h.example ends in "already exists" instead of joining it.
  sql("INSERT INTO folders (name, created_at, account_id, kind) VALUES ('Remote', 0, 1, 'feed')");
  std::string name60, name61;
  // Each character is three bytes in UTF-8, so name60 is 180 bytes and still accepted: the limit
  // of 60 counts characters. One more character makes name61 too long.
  for (int i = 0; i < 60; ++i) name60 += "字";
  name61 = name60 + "字";
  // Folder 42 does not exist, yet top.example is added without a folder and without an error, so
  // the folder argument plays no part when the document's own folders are honoured.
  const json result =
      import(doc("<outline text=\"  News \"><outline xmlUrl=\"https://a.example/feed\"/></outline>"
                 "<outline text=\"Outer\"><outline text=\"News\"><outline text=\"Deep\">"
                 "<outline xmlUrl=\"https://b.example/feed\"/></outline>"
                 "<outline xmlUrl=\"https://c.example/feed\"/></outline></outline>"
                 "<outline text=\"news\"><outline xmlUrl=\"https://d.example/feed\"/></outline>"
                 "<outline text=\"Unused\"/><outline text=\"Empty\"></outline>"
                 "<outline xmlUrl=\"https://top.example/feed\"/>"
                 "<outline text=\"" +
                 name60 +
                 "\"><outline xmlUrl=\"https://e.example/feed\"/></outline>"
                 "<outline text=\"" +
                 name61 +
                 "\"><outline xmlUrl=\"https://f.example/feed\"/></outline>"
                 "<outline text=\" \"><outline xmlUrl=\"https://g.example/feed\"/></outline>"
                 "<outline text=\"Remote\"><outline xmlUrl=\"https://h.example/feed\"/></outline>"),
             /*folder=*/42, /*honor=*/true);

  EXPECT_EQ(result["added"], 6);
  EXPECT_EQ(result["skipped_existing"], 0);
  EXPECT_EQ(result["failed"],
            json::parse(R"([["https://f.example/feed","文件夹名无效: 名称过长（上限 60 字符）"],)"
                        R"(["https://g.example/feed","文件夹名无效: 名称不能为空"],)"
                        R"(["https://h.example/feed","文件夹已存在: Remote"]])"));
  // The innermost folder wins: b.example sits under Outer, News and Deep and lands in Deep. Spaces
  // around a name are trimmed, so "  News " and the nested "News" match, while "news" stays
  // separate because case counts.
  const std::map<std::string, std::string> expected = {
      {"https://a.example/feed", "News"}, {"https://b.example/feed", "Deep"},
      {"https://c.example/feed", "News"}, {"https://d.example/feed", "news"},
      {"https://top.example/feed", ""},   {"https://e.example/feed", name60}};
  EXPECT_EQ(folders_by_url(), expected);
  // A folder is created for the feeds directly inside it. Outer holds nothing but another folder,
  // so it gets no row, the same as the empty ones.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM folders WHERE name IN ('Unused', 'Empty', "
                                "'Outer')"),
            0);
}

TEST_F(OpmlCommandsTest, FolderArgumentAppliesWhenDocumentFoldersAreIgnored) {
  const std::int64_t target = add_folder("Inbox");
  const std::string text =
      doc("<outline text=\"F\"><outline xmlUrl=\"https://a.example/feed\"/></outline>"
          "<outline xmlUrl=\"https://b.example/feed\"/>"
          "<outline xmlUrl=\"https://a.example/feed\"/>"
          "<outline xmlUrl=\"  \"/><outline xmlUrl=\"\"/>");
  // The repeated a.example is counted as existing although its first copy comes from the same
  // document, so duplicates inside one import are caught too.
  const json result = import(text, target, false);
  EXPECT_EQ(result["added"], 2);
  EXPECT_EQ(result["skipped_existing"], 1);
  // Blank addresses are refused instead of becoming junk subscriptions.
  EXPECT_EQ(result["failed"], json::parse(R"([["  ","URL 非法: 订阅地址为空"],)"
                                          R"(["","URL 非法: 订阅地址为空"]])"));
  EXPECT_EQ(folders_by_url(),
            (std::map<std::string, std::string>{{"https://a.example/feed", "Inbox"},
                                                {"https://b.example/feed", "Inbox"}}));
  // Inbox is still the one folder: "F" from the document was not created.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM folders"), 1);

  // An unknown folder id does not fail the command. The insert is refused by the database, and the
  // feed is listed with that error.
  const json missing = import(doc("<outline xmlUrl=\"https://c.example/feed\"/>"), 999, false);
  EXPECT_EQ(missing["added"], 0);
  ASSERT_EQ(missing["failed"].size(), 1u);
  EXPECT_EQ(missing["failed"][0][0], "https://c.example/feed");
  EXPECT_TRUE(missing["failed"][0][1].get<std::string>().starts_with("数据库错误: "));
}

// Nothing to import is said as such, not as "0 imported", which reads as if
// every feed were already there.
TEST_F(OpmlCommandsTest, TextWithoutAFeedOutlineSaysSoAndImportsNothing) {
  // Counted beforehand because the table may already hold system feeds.
  const std::int64_t before = value<std::int64_t>("SELECT COUNT(*) FROM feeds");
  for (const std::string& text :
       {std::string(), std::string("not xml at all"), std::string("<html><body>hi</body></html>"),
        doc(""), doc("<outline text=\"Only a folder\"><outline text=\"x\"/></outline>")}) {
    SCOPED_TRACE(text);
    auto r = call("import_opml",
                  json{{"text", text}, {"folderId", nullptr}, {"honorOpmlFolders", true}}.dump());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, json(commands::opml::kNoOutlineText).dump());
  }
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM feeds"), before);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM folders"), 0);
}

TEST_F(OpmlCommandsTest, ImportRefusesBookAddressesAndKeepsTheRest) {
  // The scheme is recognised in capitals and after a leading space, and the refused address is
  // echoed exactly as written, space included.
  const json result = import(doc("<outline xmlUrl=\"ebook://epub/0123abcd\"/>"
                                 "<outline xmlUrl=\"https://a.example/feed\"/>"
                                 "<outline xmlUrl=\" EBOOK://txt/x\"/>"),
                             std::nullopt, false);
  EXPECT_EQ(result["added"], 1);
  const std::string why(commands::feeds::kBookAddressText);
  EXPECT_EQ(result["failed"], json::array({json::array({"ebook://epub/0123abcd", why}),
                                           json::array({" EBOOK://txt/x", why})}));
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM feeds WHERE url LIKE 'ebook://%'"), 0);
}

TEST_F(OpmlCommandsTest, ExportKeepsBookFolderFeedsAtTopLevelAndLeavesBooksOut) {
  // The name holds characters that XML reserves, so the export has to escape them and the import
  // at the end has to read them back.
  const std::int64_t news = add_folder("News & <Tech>");
  const std::int64_t shelf = add_folder("Shelf", "book");
  ASSERT_TRUE(store::feeds::insert(pool(), "https://a.example/feed", news).ok());
  ASSERT_TRUE(store::feeds::insert(pool(), "https://web-in-shelf.example/feed", shelf).ok());
  // Goes in through the store, since the import command refuses such addresses, as the test above
  // shows.
  ASSERT_TRUE(store::feeds::insert(pool(), "ebook://abc", shelf).ok());
  sql("UPDATE feeds SET title = 'A \"quoted\" title' WHERE url = 'https://a.example/feed'");

  auto r = call("export_opml");
  ASSERT_TRUE(r.ok) << r.json;
  const json exported = json::parse(r.json);
  const std::string text = exported["text"];
  // System feeds are exported and counted along with the user's own, so the expected totals add
  // them instead of assuming a number.
  const std::int64_t system_feeds =
      value<std::int64_t>("SELECT COUNT(*) FROM feeds WHERE is_system = 1");
  EXPECT_EQ(exported["count"], 2 + system_feeds);
  EXPECT_EQ(text.find("ebook://"), std::string::npos);
  EXPECT_EQ(text.find("Shelf"), std::string::npos);
  const auto web_in_shelf = text.find("xmlUrl=\"https://web-in-shelf.example/feed\"");
  ASSERT_NE(web_in_shelf, std::string::npos);
  // The feed comes before the News folder's outline, so it is written outside that folder even
  // though it has a folder of its own in the database.
  EXPECT_LT(web_in_shelf, text.find("<outline text=\"News &amp; &lt;Tech&gt;\">"));

  // Imported back, every feed is already there.
  const json again = import(text, std::nullopt, true);
  EXPECT_EQ(again["added"], 0);
  EXPECT_EQ(again["skipped_existing"], 2 + system_feeds);
  EXPECT_EQ(again["failed"], json::array());
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so the comparison that follows fails instead of the read.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int run(const std::string& command) { return std::system(command.c_str()); }

TEST_F(OpmlCommandsTest, ExportedFileIsWellFormedAndAnIndependentReaderAgrees) {
  const std::int64_t news = add_folder("新闻");
  ASSERT_TRUE(store::feeds::insert(pool(), "https://a.example/feed?x=1&y=2", news).ok());
  ASSERT_TRUE(store::feeds::insert(pool(), "https://b.example/feed", std::nullopt).ok());
  const auto path = dir_ / "subs.opml";
  // The target already exists, so this also covers replacing a file: a leftover of the old text
  // would break the comparison below. The temporary stream is closed at the end of the statement,
  // before the export runs.
  std::ofstream(path) << "old contents";

  auto r = call("export_opml_to", json{{"path", path.string()}}.dump());
  ASSERT_TRUE(r.ok) << r.json;
  const std::string text = read_file(path);
  // The reply is the bare number of feeds written, two from this test plus the system feeds.
  EXPECT_EQ(r.json, std::to_string(
                        2 + value<std::int64_t>("SELECT COUNT(*) FROM feeds WHERE is_system = 1")));
  EXPECT_EQ(text, json::parse(call("export_opml").json)["text"]);
  // No file with ".tmp-" in its name may stay beside the target once the export has succeeded.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);

  // The external tools are probed first. Without xmllint its check is passed over, and without
  // listparser the test is reported as skipped after the checks above have run.
  if (run("command -v xmllint >/dev/null") == 0) {
    EXPECT_EQ(run("xmllint --noout '" + path.string() + "'"), 0);
  }
  if (run("/usr/bin/python3 -c 'import listparser' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-listparser is not installed";
  const auto listed = dir_ / "listed.txt";
  // Prints one line per feed, with the address, a bar and its categories. A feed in a folder ends
  // with the folder's name, and one at the top level ends right after the bar and its space.
  ASSERT_EQ(
      run("/usr/bin/python3 -c \"import listparser,sys\n"
          "r = listparser.parse(open(sys.argv[1], encoding='utf-8').read())\n"
          "for f in r.feeds: print(f.url, '|', ','.join('/'.join(c) for c in f.categories))\" '" +
          path.string() + "' > '" + listed.string() + "'"),
      0);
  const std::string lines = read_file(listed);
  EXPECT_NE(lines.find("https://a.example/feed?x=1&y=2 | 新闻\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("https://b.example/feed | \n"), std::string::npos) << lines;
}

// A feed's own title may hold controls XML 1.0 cannot carry; the exported
// file must still be XML.
TEST_F(OpmlCommandsTest, ExportDropsCharactersXmlCannotCarry) {
  const std::string body =
      "{\"version\":\"https://jsonfeed.org/version/1.1\",\"title\":\"Bad\\u0001Title\\u001f "
      "\\ufffe\\tend\",\"items\":[]}";
  auto parsed = feed::parse::parse_feed(body, "application/feed+json", "https://j.example/feed");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  // Guards the test itself: if the parser had already removed the control character, the export
  // would have nothing to drop and the checks below would prove nothing.
  ASSERT_NE(parsed->title.find('\x01'), std::string::npos);
  // The literal is split because a hex escape takes every hex digit after it: "\x02er" in one
  // piece would read the "e" as part of the escape.
  const std::int64_t folder = add_folder(
      "Fold\x02"
      "er");
  auto id = store::feeds::insert(pool(), "https://j.example/feed", folder);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(store::feeds::set_title_and_site(pool(), id->id, parsed->title, "").ok());
  const auto path = dir_ / "subs.opml";

  auto r = call("export_opml_to", json{{"path", path.string()}}.dump());
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(run("xmllint --noout '" + path.string() + "'"), 0) << read_file(path);
  const std::string text = read_file(path);
  // U+0001, U+001F and U+FFFE vanish, while the tab, which XML allows, becomes &#9;. Written raw
  // inside an attribute it would be read back as a plain space.
  EXPECT_NE(text.find("<outline text=\"BadTitle &#9;end\""), std::string::npos) << text;
  EXPECT_NE(text.find("<outline text=\"Folder\">"), std::string::npos) << text;
}

// The export does not create missing directories, and the message names the path that was asked
// for.
TEST_F(OpmlCommandsTest, ExportToMissingDirectoryNamesPathAndReason) {
  const std::string path = (dir_ / "missing" / "subs.opml").string();
  auto r = call("export_opml_to", json{{"path", path}}.dump());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, json("写入失败 " + path + ": No such file or directory").dump());
}

// A full disk is told by the code the failure carries, as every write tells
// it: the wrap kept only the system's English.
TEST_F(OpmlCommandsTest, ExportToAFullDiskSaysTheDiskIsFull) {
  // The error's own context names a temporary file, but the text shown names the target. ENOSPC
  // and EDQUOT share one message, and a code such as EACCES keeps the system's wording.
  EXPECT_EQ(commands::opml::write_failure_text("/x/subs.opml",
                                               Error::io_errno("write /x/subs.opml.tmp-1", ENOSPC)),
            "写入失败 /x/subs.opml: " + std::string(error::kDiskFullText));
  EXPECT_EQ(commands::opml::write_failure_text("/x/subs.opml",
                                               Error::io_errno("write /x/subs.opml.tmp-1", EDQUOT)),
            "写入失败 /x/subs.opml: " + std::string(error::kDiskFullText));
  EXPECT_EQ(commands::opml::write_failure_text("/x/subs.opml",
                                               Error::io_errno("create /x/subs.opml.t", EACCES)),
            "写入失败 /x/subs.opml: Permission denied");
}

// A read stopped by broken markup kept what came before and said nothing of
// the rest: it now ends the list of failures with where reading stopped.
TEST_F(OpmlCommandsTest, AStoppedReadImportsWhatCameBeforeAndSaysWhere) {
  std::string first;
  std::string second;
  for (int i = 1; i <= 100; ++i) {
    first += "<outline xmlUrl=\"https://a" + std::to_string(i) + ".example/rss\"/>\n";
    second += "<outline xmlUrl=\"https://b" + std::to_string(i) + ".example/rss\"/>\n";
  }
  const json result = import(
      doc("\n" + first + "<outline text=\"a < b\" xmlUrl=\"https://x.example/\"/>\n" + second),
      std::nullopt, false);
  EXPECT_EQ(result["added"], 100);
  // The last entry carries the line label where the others carry an address, so a stopped read
  // uses the same two-part shape.
  EXPECT_EQ(
      result["failed"],
      json::array({json::array({"第 102 行", "从这一行起的内容无法解析，其后的订阅未导入"})}));
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM feeds WHERE url LIKE 'https://b%'"), 0);
}

// Relative and odd addresses became hosts ("https://feed.xml",
// "https://file:/etc/passwd", "https://http:\\..."): resolved against
// xml:base, or refused.
TEST_F(OpmlCommandsTest, RelativeAndOddAddressesNeverBecomeHosts) {
  const json result = import(
      "<?xml version=\"1.0\"?><opml version=\"2.0\"><body xml:base=\"http://host/dir/\">"
      "<outline xmlUrl=\"feed.xml\"/>"
      "<outline xmlUrl=\"file:/etc/passwd\"/>"
      "<outline xmlUrl=\"http:\\\\127.0.0.1:9\\back.xml\"/>"
      "<outline xmlUrl=\"javascript:alert(1)\"/>"
      "</body></opml>",
      std::nullopt, false);
  EXPECT_EQ(result["added"], 1);
  const std::string unfetchable = "URL 非法: " + std::string(url::feed_address::kUnfetchableText);
  EXPECT_EQ(result["failed"],
            json::array({json::array({"file:/etc/passwd", unfetchable}),
                         json::array({"http:\\\\127.0.0.1:9\\back.xml",
                                      "URL 非法: " + std::string(url::feed_address::kNoHostText)}),
                         json::array({"javascript:alert(1)", unfetchable})}));
  EXPECT_EQ(folders_by_url(),
            (std::map<std::string, std::string>{{"http://host/dir/feed.xml", ""}}));
}

TEST_F(OpmlCommandsTest, ImportRefusesAddressesTheRefreshWouldNotFetch) {
  const json result = import(doc("<outline xmlUrl=\"file:///etc/passwd\"/>"
                                 "<outline xmlUrl=\"gopher://g.example/1\"/>"
                                 "<outline xmlUrl=\"ftp://f.example/feed\"/>"
                                 "<outline xmlUrl=\"javascript:alert(1)\"/>"
                                 "<outline xmlUrl=\"https://a.example/feed\"/>"
                                 "<outline xmlUrl=\"b.example/feed\"/>"
                                 "<outline xmlUrl=\"feed://c.example/rss\"/>"),
                             std::nullopt, false);
  EXPECT_EQ(result["added"], 3);
  const std::string why = "URL 非法: " + std::string(url::feed_address::kUnfetchableText);
  EXPECT_EQ(result["failed"], json::array({json::array({"file:///etc/passwd", why}),
                                           json::array({"gopher://g.example/1", why}),
                                           json::array({"ftp://f.example/feed", why}),
                                           json::array({"javascript:alert(1)", why})}));
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM feeds WHERE url NOT LIKE 'http%'"), 0);
}

// Addresses are stored as they were checked: the parser's leniency ("http:///x"
// is the host "x"; "//h/x" became "https:////h/x", read as the host "h") does
// not reach the store, nor do addresses of a megabyte or hosts no resolver
// takes; the listed address is cut at the bound.
TEST_F(OpmlCommandsTest, AddressesAreBoundedAndStoredAsChecked) {
  const std::string long_url = "https://l.example/" + std::string(1'000'000, 'a');
  // DNS allows 63 bytes per label and about 253 for a whole name. This breaks the first limit with
  // one label of 300; long_name breaks the second, as its 40 labels of seven letters with their
  // dots and "example" come to 327 bytes.
  const std::string label = "https://" + std::string(300, 'b') + ".example/f";
  const std::string long_name = "https://" + [] {
    std::string host;
    for (int i = 0; i < 40; ++i) host += "abcdefg.";
    return host;
  }() + "example/f";
  // The last outline has a label of exactly 63 characters, the longest allowed, so it must be
  // accepted.
  const json result = import(doc("<outline xmlUrl=\"" + long_url +
                                 "\"/>"
                                 "<outline xmlUrl=\"" +
                                 label +
                                 "\"/>"
                                 "<outline xmlUrl=\"" +
                                 long_name +
                                 "\"/>"
                                 "<outline xmlUrl=\"http:///x.xml\"/>"
                                 "<outline xmlUrl=\"//127.0.0.1:9/x\"/>"
                                 "<outline xmlUrl=\"HTTPS://a.example/feed\"/>"
                                 "<outline xmlUrl=\"https://" +
                                 std::string(63, 'c') + ".example/f\"/>"),
                             std::nullopt, false);
  const std::string too_long = "URL 非法: " + std::string(url::feed_address::kAddressTooLongText);
  const std::string no_host = "URL 非法: " + std::string(url::feed_address::kNoHostText);
  EXPECT_EQ(result["added"], 2);
  // The first address is reported as its first kMaxAddressBytes bytes and an ellipsis, so the
  // reply does not repeat a megabyte of input. The others are short enough to be listed whole.
  EXPECT_EQ(
      result["failed"],
      json::array(
          {json::array({long_url.substr(0, url::feed_address::kMaxAddressBytes) + "…", too_long}),
           json::array({label, no_host}), json::array({long_name, no_host}),
           json::array({"http:///x.xml", no_host}), json::array({"//127.0.0.1:9/x", no_host})}));
  const auto stored = folders_by_url();
  EXPECT_EQ(stored.size(), 2u);
  // The scheme keeps its capitals, so the address is stored as it was written.
  EXPECT_TRUE(stored.contains("HTTPS://a.example/feed"));
  EXPECT_TRUE(stored.contains("https://" + std::string(63, 'c') + ".example/f"));
}

// Folders are written with the feeds, in their transaction: 10,000 feeds in
// 10,000 folders took 13.7 s, a commit each. Here a feed in a folder of its
// own costs about what a feed alone does; and a list naming each feed twice
// adds each once.
TEST_F(OpmlCommandsTest, FoldersComeInTheFeedsTransactionAndRepeatsAreSkipped) {
  constexpr std::size_t kFeeds = 2'000;
  // Each outline is written twice in a row, so a document holds 4,000 of them for 2,000 feeds.
  // With folders on, both copies sit in the same folder, F0 to F1999.
  const auto outlines = [](std::string_view host, bool folders) {
    std::string body;
    for (std::size_t i = 0; i < kFeeds; ++i) {
      const std::string outline =
          "<outline xmlUrl=\"https://" + std::string(host) + std::to_string(i) + ".example/f\"/>";
      body += folders ? "<outline text=\"F" + std::to_string(i) + "\">" + outline + outline +
                            "</outline>"
                      : outline + outline;
    }
    return doc(body);
  };
  // Also checks the counts, so a run that is quick because it did less work cannot pass. Half the
  // outlines are added and half are skipped.
  const auto timed = [&](const std::string& text, bool honor) {
    const auto start = std::chrono::steady_clock::now();
    const json result = import(text, std::nullopt, honor);
    EXPECT_EQ(result["added"], kFeeds);
    EXPECT_EQ(result["skipped_existing"], kFeeds);
    EXPECT_EQ(result["failed"], json::array());
    return std::chrono::steady_clock::now() - start;
  };
  const auto plain = timed(outlines("p", false), false);
  const auto foldered = timed(outlines("f", true), true);
  // The fixed half second keeps a very short plain run from making the bound too tight: 100 ms
  // plain allows 1 s with folders.
  EXPECT_LT(foldered, 5 * plain + std::chrono::milliseconds(500));
  // The plain import created no folders, so the whole count comes from the second one.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM folders"), static_cast<std::int64_t>(kFeeds));
  EXPECT_EQ(folders_by_url()["https://f7.example/f"], "F7");
}

// What one import may add is bounded, and so is what it costs: a document
// past the limit is refused whole before anything is written, however long
// it is, and one at the limit imports and leaves a list that answers at once.
// Each cost is measured against the same work a tenth or a twentieth the size,
// in the same test after a warm-up, so every configuration and load compares
// like with like: growing faster than the size (three times over) fails.
TEST_F(OpmlCommandsTest, ImportIsBoundedAndTheListStaysQuickAfterIt) {
  commands::feeds::register_feed_commands(table_);
  const auto outlines = [](std::size_t n, std::string_view host = "s") {
    std::string body;
    for (std::size_t i = 0; i < n; ++i)
      body +=
          "<outline xmlUrl=\"https://" + std::string(host) + std::to_string(i) + ".example/f\"/>";
    return doc(body);
  };
  using Clock = std::chrono::steady_clock;
  const auto seconds_since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  // The arguments are built before the clock starts, so making a large document is not counted in
  // the time.
  const auto timed_call = [&](const std::string& command, const std::string& args = "{}") {
    const auto start = Clock::now();
    auto r = call(command, args);
    return std::pair{r, seconds_since(start)};
  };
  const auto import_args = [](const std::string& text) {
    return json{{"text", text}, {"folderId", nullptr}, {"honorOpmlFolders", false}}.dump();
  };
  constexpr double kSlack = 0.2;  // seconds
  constexpr std::size_t kMax = commands::opml::kMaxImportFeeds;
  // The message spells out the limit as text, so changing the constant without the message fails
  // here.
  EXPECT_NE(std::string(commands::opml::kTooManyFeedsText).find(std::to_string(kMax)),
            std::string::npos);

  // Warm-up, then the references: a tenth of the limit imported and listed.
  EXPECT_TRUE(call("import_opml", import_args(outlines(100, "warm"))).ok);
  // The hosts start with "ref", apart from the warm-up's, so each of them is a real insert and not
  // a skipped duplicate.
  const auto [small_import, small_import_took] =
      timed_call("import_opml", import_args(outlines(kMax / 10, "ref")));
  ASSERT_TRUE(small_import.ok) << small_import.json;
  const auto [small_list, small_list_took] = timed_call("list_feeds");
  ASSERT_TRUE(small_list.ok);
  // Removes the warm-up and reference feeds, so the check for zero rows after a refusal holds and
  // the full import starts from an empty list.
  sql("DELETE FROM feeds WHERE is_system = 0");

  // Refused: the cost of reading the document, linear in its length.
  const auto [at_limit_refused, refusal_took] =
      timed_call("import_opml", import_args(outlines(kMax + 1)));
  EXPECT_FALSE(at_limit_refused.ok);
  // The bound scales with the number of outlines. For the same size, a reference of 0.1 s allows 3
  // * 0.1 + 0.2 = 0.5 s, and the longer document gets proportionally more.
  for (const std::size_t n : {std::size_t{200'000}, kMax + 1}) {
    SCOPED_TRACE(n);
    const auto [r, took] = timed_call("import_opml", import_args(outlines(n)));
    EXPECT_LT(took, 3.0 * refusal_took * static_cast<double>(n) / (kMax + 1) + kSlack)
        << took << " s, against " << refusal_took << " s for " << kMax + 1 << " outlines";
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, json(commands::opml::kTooManyFeedsText).dump());
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM feeds WHERE is_system = 0"), 0);
  }
  const auto [full_import, import_took] = timed_call("import_opml", import_args(outlines(kMax)));
  ASSERT_TRUE(full_import.ok) << full_import.json;
  EXPECT_EQ(json::parse(full_import.json)["added"], kMax);
  // Ten times the reference work with a margin of three: 0.05 s for a tenth allows 3 * 10 * 0.05 +
  // 0.2 = 1.7 s.
  EXPECT_LT(import_took, 3.0 * 10 * small_import_took + kSlack)
      << import_took << " s, against " << small_import_took << " s for a tenth";
  const auto [list, list_took] = timed_call("list_feeds");
  EXPECT_LT(list_took, 3.0 * 10 * small_list_took + kSlack)
      << list_took << " s, against " << small_list_took << " s for a tenth";
  ASSERT_TRUE(list.ok);
  // At least, not exactly, because system feeds may be in the list as well.
  EXPECT_GE(json::parse(list.json).size(), kMax);
  if (!kSanitized) {
    EXPECT_LT(list_took, 2.0) << "the list must answer at once";
    EXPECT_LT(refusal_took, 2.0) << "a refusal must answer at once";
  }
}

}  // namespace

}  // namespace app_commands_opml_test
