/*
 * Drives the feed and e-book commands through the command table and checks both their replies and
 * the rows or files they leave behind. Tests seed feeds straight through the store, which lets
 * them create book, account and system feeds that the commands would refuse to make, and then call
 * a command by name with JSON arguments. Replies are folded into one text, so success and failure
 * compare the same way. Refusals are paired with a look at the database, since a command that
 * reports failure must also have changed nothing. The data folder is the test's own directory,
 * where book files and covers are expected.
 */
#include "app/commands/feeds.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/schemes.h"
#include "core/image/image.h"
#include "core/store/feeds.h"
#include "core/store/folders.h"
#include "core/store/official.h"
#include "core/url/feed_address.h"
#include "core/util/base64.h"
#include "tests/app/commands/command_test.h"
#include "tests/support/images.h"

namespace app_commands_feeds_test {

namespace {

using nlohmann::json;

// Registers the feed commands and hands them a DataDir in the test directory, so that removing a
// book or writing a cover touches only files made here.
class FeedCommandsTest : public testing_support::CommandTest {
 protected:
  FeedCommandsTest() {
    commands::feeds::register_feed_commands(table_);
    app_.manage<lib::DataDir>(std::make_shared<lib::DataDir>(lib::DataDir{dir_.path()}));
  }

  std::int64_t add(std::string_view url, std::optional<std::int64_t> folder = std::nullopt) {
    auto feed = store::feeds::insert(pool(), url, folder);
    EXPECT_TRUE(feed.ok()) << feed.error().text();
    return feed.ok() ? feed->id : 0;
  }
  // Creates the announcements feed if needed and returns its id; tests call it to get a row that
  // the guards protect.
  std::int64_t system_feed() {
    auto feed = store::official::ensure_announcements_feed(pool());
    EXPECT_TRUE(feed.ok());
    return feed.ok() ? feed->id : 0;
  }
  std::int64_t feed_count() { return value<std::int64_t>("SELECT COUNT(*) FROM feeds"); }
  // The reply of a call, as text: the JSON value, or the failure text itself.
  std::string reply(const std::string& name, const json& args) {
    auto r = call(name, args.dump());
    return r.ok ? r.json : "failed: " + json::parse(r.json).get<std::string>();
  }
};

TEST_F(FeedCommandsTest, AddFeedNormalisesAndRefusesABadModeBeforeInserting) {
  // Counts are compared with a starting value, so rows that the setup may have made do not matter.
  const std::int64_t before = feed_count();
  // Modes are case-sensitive, so `Summary` is refused. The address itself is good, which shows
  // that the mode is checked before the row is written.
  EXPECT_EQ(
      reply("add_feed",
            {{"url", " https://a.example/feed "}, {"folderId", nullptr}, {"parseMode", "Summary"}}),
      "failed: 解析模式无效: Summary（支持 summary/fulltext/web）");
  EXPECT_EQ(feed_count(), before);

  const json added = json::parse(
      reply("add_feed",
            {{"url", "https://a.example/feed"}, {"folderId", nullptr}, {"parseMode", "web"}}));
  EXPECT_EQ(added["parse_mode"], "web");
  EXPECT_EQ(added["url"], "https://a.example/feed");
  EXPECT_EQ(value<std::string>("SELECT parse_mode FROM feeds WHERE id = ?",
                               added["id"].get<std::int64_t>()),
            "web");
  // The same address with leading spaces must count as a duplicate, and the message shows the
  // trimmed form. Without that step, one feed could be stored twice.
  EXPECT_EQ(
      reply("add_feed",
            {{"url", "  https://a.example/feed"}, {"folderId", nullptr}, {"parseMode", nullptr}}),
      "failed: 订阅源已存在: https://a.example/feed");
  // No folder 999 exists, so the refusal comes from the database. Only the start of the message is
  // compared; rfind with position 0 is a prefix test.
  EXPECT_EQ(reply("add_feed",
                  {{"url", "https://b.example/feed"}, {"folderId", 999}, {"parseMode", nullptr}})
                .rfind("failed: 数据库错误: ", 0),
            0u);
}

// A bookshelf row made by hand would let remove_feed delete a real book's
// files; only the book import makes them.
TEST_F(FeedCommandsTest, AddFeedRefusesBookAddresses) {
  const std::int64_t before = feed_count();
  // The three spellings try the plain scheme, leading spaces with mixed case, and a `feed:` prefix
  // in front. Each must be recognised after normalising, not by its raw first characters.
  for (const char* url : {"ebook://epub/0123abcd", "  EBook://txt/x", "feed:ebook://epub/y"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(reply("add_feed", {{"url", url}, {"folderId", nullptr}, {"parseMode", nullptr}}),
              "failed: " + std::string(commands::feeds::kBookAddressText));
  }
  EXPECT_EQ(feed_count(), before);
  // The word `ebook` in a host name is no book address: the scheme decides. Only the absence of a
  // failure is checked, as the reply is the new feed.
  EXPECT_NE(
      reply("add_feed",
            {{"url", "https://ebook.example/feed"}, {"folderId", nullptr}, {"parseMode", nullptr}})
          .rfind("failed", 0),
      0u);
}

// "" was stored as "https://", "javascript:alert(1)" as a host and
// "file:///etc/passwd" as it is: refused, in our words, before the insert.
TEST_F(FeedCommandsTest, AddFeedRefusesAddressesNoRefreshCanFetch) {
  const std::int64_t before = feed_count();
  // Pairs each address with the reason expected for it: empty input, a scheme that cannot be
  // fetched, and an http address whose backslashes leave it without a host.
  const struct {
    const char* url;
    std::string_view why;
  } cases[] = {
      {"", url::feed_address::kEmptyText},
      {"javascript:alert(1)", url::feed_address::kUnfetchableText},
      {"file:///etc/passwd", url::feed_address::kUnfetchableText},
      {"http:\\\\127.0.0.1:9\\back.xml", url::feed_address::kNoHostText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(reply("add_feed", {{"url", c.url}, {"folderId", nullptr}, {"parseMode", nullptr}}),
              "failed: URL 非法: " + std::string(c.why));
  }
  EXPECT_EQ(feed_count(), before);
}

TEST_F(FeedCommandsTest, RemoveFeedKeepsTheSystemFeedAndDeletesBooksRowFirst) {
  const std::int64_t system = system_feed();
  EXPECT_EQ(reply("remove_feed", {{"feedId", system}}),
            "failed: 官方公告订阅源不可删除、取消置顶或移动");
  // Removing a feed that does not exist succeeds and does nothing, unlike the protected system
  // feed above.
  EXPECT_EQ(reply("remove_feed", {{"feedId", 424242}}), "null");

  const std::string hash = "0123abcd";
  const std::int64_t book = add("ebook://epub/" + hash);
  const auto book_dir = dir_ / "ebooks" / hash;
  std::filesystem::create_directories(book_dir);
  std::ofstream(book_dir / "chapter.html") << "x";
  EXPECT_EQ(reply("remove_feed", {{"feedId", book}}), "null");
  EXPECT_FALSE(std::filesystem::exists(book_dir));
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM feeds WHERE id = ?", book), 0);

  // The account row comes first because the feed's account_id refers to it. The feed is inserted
  // as a local one and then turned into a remote one by the update.
  sql("INSERT INTO accounts (id, kind, name, endpoint, created_at) VALUES (1, 'miniflux', 'm', "
      "'https://m.example', 0)");
  const std::int64_t remote = add("https://remote.example/feed");
  sql("UPDATE feeds SET account_id = 1 WHERE id = ?", remote);
  // Without its remote mapping the server cannot drop it, so the row stays.
  EXPECT_NE(reply("remove_feed", {{"feedId", remote}}), "null");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM feeds WHERE id = ?", remote), 1);
}

// Refuses the first statement that reads feeds.title, then lets every one
// pass: a lookup that fails once, as under a busy database.
int refuse_first_feed_lookup(void* refusals, int action, const char* table, const char* column,
                             const char*, const char*) {
  auto& left = *static_cast<std::atomic<int>*>(refusals);
  const bool lookup = action == SQLITE_READ && table != nullptr &&
                      std::string_view(table) == "feeds" && column != nullptr &&
                      std::string_view(column) == "title";
  return lookup && left.fetch_sub(1) > 0 ? SQLITE_DENY : SQLITE_OK;
}

// Whether the feed belongs to an account is not known when its lookup fails:
// deleting the row then would leave the server's subscription to come back.
TEST_F(FeedCommandsTest, RemoveFeedWhoseLookupFailsDeletesNothing) {
  sql("INSERT INTO accounts (id, kind, name, endpoint, created_at) VALUES (1, 'miniflux', 'm', "
      "'https://m.example', 0)");
  const std::int64_t remote = add("https://remote.example/feed");
  sql("UPDATE feeds SET account_id = 1 WHERE id = ?", remote);
  // Every connection at once, so each one gets the hook.
  std::atomic<int> refusals{1};
  auto set_authorizer =
      [&](int (*hook)(void*, int, const char*, const char*, const char*, const char*)) {
        // Holds the connections together until all are taken; if each were released at once, the
        // pool could hand out the same one again and leave others without the hook. They return to
        // the pool when the vector is destroyed.
        std::vector<store::pool::PooledConnection> all;
        for (std::size_t i = 0; i < pool().options().max_connections; ++i) {
          auto conn = pool().acquire();
          // A failed ASSERT returns from this lambda only, not from the test.
          ASSERT_TRUE(conn.ok());
          all.push_back(std::move(conn).value());
        }
        for (auto& conn : all) sqlite3_set_authorizer(conn->raw(), hook, &refusals);
      };
  set_authorizer(&refuse_first_feed_lookup);
  // Just one lookup is refused, so a delete after it would have been allowed. The row surviving
  // therefore shows that the command stopped at the failed lookup.
  EXPECT_EQ(reply("remove_feed", {{"feedId", remote}}).rfind("failed: 数据库错误: ", 0), 0u);
  // Must run before the test ends, because the hook holds a pointer to the local `refusals`; it
  // also keeps the count below free of the hook.
  set_authorizer(nullptr);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM feeds WHERE id = ?", remote), 1);
}

TEST_F(FeedCommandsTest, OptionCommandsStoreWhatTheyAreGiven) {
  const std::int64_t feed = add("https://a.example/feed");
  struct Row {
    const char* command;
    json args;
    const char* column;
    const char* expected;
  };
  // The rows run in order on one feed. Intervals below 60 are raised to 60, so 0 and -5 both store
  // 60, while 61 and 9999999 are kept as given. The last row leaves out the mode right after
  // `first` was stored, which shows that a missing mode clears the column to NULL.
  const Row rows[] = {
      {"set_feed_muted", {{"muted", true}}, "muted", "1"},
      {"set_feed_media_proxy", {{"on", true}}, "media_proxy", "1"},
      {"set_feed_favorite", {{"favorite", true}}, "favorite", "1"},
      {"set_feed_pinned", {{"pinned", true}}, "pinned", "1"},
      {"set_feed_interval", {{"secs", 0}}, "refresh_interval", "60"},
      {"set_feed_interval", {{"secs", -5}}, "refresh_interval", "60"},
      {"set_feed_interval", {{"secs", 61}}, "refresh_interval", "61"},
      {"set_feed_interval", {{"secs", 9999999}}, "refresh_interval", "9999999"},
      {"set_feed_parse_mode", {{"mode", "fulltext"}}, "parse_mode", "fulltext"},
      {"set_feed_image_preview", {{"mode", "first"}}, "image_preview", "first"},
      {"set_feed_image_preview", json::object(), "image_preview", "(null)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.args.dump());
    json args = row.args;
    args["feedId"] = feed;
    EXPECT_EQ(reply(row.command, args), "null");
    // The cast to text lets one comparison serve numbers and strings, and `(null)` tells NULL from
    // an empty string. The column name is joined into the SQL because a name cannot be bound as a
    // parameter; it comes from the table above.
    EXPECT_EQ(value<std::string>(std::string("SELECT COALESCE(CAST(") + row.column +
                                     " AS TEXT), '(null)') FROM feeds WHERE id = ?",
                                 feed),
              row.expected);
  }
}

TEST_F(FeedCommandsTest, OptionCommandsRefuseWhatTheGuardsRefuse) {
  const std::int64_t system = system_feed();
  const std::int64_t local = add("https://a.example/feed");
  sql("INSERT INTO accounts (id, kind, name, endpoint, created_at) VALUES (1, 'miniflux', 'm', "
      "'https://m.example', 0)");
  // Folder 50 belongs to the account, so it can test the move of a local feed into a remote
  // folder, the reverse of moving a remote feed out.
  sql("INSERT INTO folders (id, name, created_at, account_id, kind) VALUES (50, 'R', 0, 1, "
      "'feed')");
  const std::int64_t remote = add("https://remote.example/feed");
  sql("UPDATE feeds SET account_id = 1 WHERE id = ?", remote);
  const std::string system_text = "failed: 官方公告订阅源不可删除、取消置顶或移动";
  const std::string account_text = "failed: RSS 账户错误: 账户分组请在阅读服务的网页中管理";
  struct Row {
    const char* command;
    json args;
    std::string expected;
  };
  // Both directions across the account border are refused. The system feed cannot be unpinned or
  // moved but can be muted, and moving an unknown feed is a quiet success. Modes are matched
  // without trimming, so ` web` fails and the message repeats it with its space.
  const Row rows[] = {
      {"set_feed_pinned", {{"feedId", system}, {"pinned", false}}, system_text},
      {"set_feed_folder", {{"feedId", system}, {"folderId", nullptr}}, system_text},
      {"set_feed_folder", {{"feedId", remote}}, account_text},
      {"set_feed_folder", {{"feedId", local}, {"folderId", 50}}, account_text},
      {"set_feed_muted", {{"feedId", system}, {"muted", true}}, "null"},
      {"set_feed_folder", {{"feedId", 777}}, "null"},
      {"set_feed_parse_mode",
       {{"feedId", local}, {"mode", " web"}},
       "failed: 解析模式无效:  web（支持 summary/fulltext/web）"},
      {"set_feed_parse_mode",
       {{"feedId", local}, {"mode", ""}},
       "failed: 解析模式无效: （支持 summary/fulltext/web）"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.args.dump());
    EXPECT_EQ(reply(row.command, row.args), row.expected);
  }
  // Unlike folder 50, folder 999 does not exist: the account guard has nothing to object to and
  // the database refuses the row instead.
  EXPECT_TRUE(reply("set_feed_folder", {{"feedId", local}, {"folderId", 999}})
                  .starts_with("failed: 数据库错误: "));
  // The number 1 is not taken for true. The message has to name the argument, so that a caller can
  // tell which one was wrong.
  auto mistyped = call("set_feed_muted", json{{"feedId", local}, {"muted", 1}}.dump());
  EXPECT_FALSE(mistyped.ok);
  EXPECT_NE(mistyped.json.find("`muted`"), std::string::npos);
}

TEST_F(FeedCommandsTest, FeedOrderCountsEveryPositionAndSkipsTheSystemFeed) {
  const std::int64_t system = system_feed();
  const std::int64_t a = add("https://a.example/feed");
  const std::int64_t b = add("https://b.example/feed");
  EXPECT_EQ(reply("set_feed_order", {{"ids", json::array()}}), "null");
  // Positions count from 0 over the whole list, skipped and repeated ids included. `a` is written
  // at 1 and again at 3, so the last place wins, and `b` gets 2. If the system feed were left out
  // of the count, they would be 2 and 1.
  EXPECT_EQ(reply("set_feed_order", {{"ids", {system, a, b, a}}}), "null");
  EXPECT_EQ(value<std::int64_t>("SELECT sort_order FROM feeds WHERE id = ?", a), 3);
  EXPECT_EQ(value<std::int64_t>("SELECT sort_order FROM feeds WHERE id = ?", b), 2);
  EXPECT_EQ(value<std::int64_t>("SELECT sort_order FROM feeds WHERE id = ?", system), 0);
}

TEST_F(FeedCommandsTest, ImagePreviewDefaultReadsHeaderUntilSet) {
  EXPECT_EQ(reply("get_image_preview_default", json::object()), "\"header\"");
  // An empty mode is a stored value like any other: the next read returns it as it is, and
  // `header` is used only while nothing has been set.
  EXPECT_EQ(reply("set_image_preview_default", {{"mode", ""}}), "null");
  EXPECT_EQ(reply("get_image_preview_default", json::object()), "\"\"");
  EXPECT_EQ(reply("set_image_preview_default", {{"mode", "first"}}), "null");
  EXPECT_EQ(reply("get_image_preview_default", json::object()), "\"first\"");
}

TEST_F(FeedCommandsTest, BookListAndMetadata) {
  const std::int64_t book = add("ebook://epub/aa11");
  add("ebook://txt/bb22");
  const std::int64_t web = add("https://a.example/feed");
  sql("UPDATE feeds SET title = 'zeta' WHERE id = ?", book);
  sql("UPDATE feeds SET title = 'Alpha' WHERE url = 'ebook://txt/bb22'");
  // The first article has no author, so a list that merely took the first row would show an empty
  // name. The guid is built from the author to keep the three rows distinct.
  for (const char* author : {"", "First Author", "Second"})
    sql("INSERT INTO articles (feed_id, guid, title, author, published_at, created_at) "
        "VALUES (?, ?, 'c', ?, 0, 0)",
        book, std::string("g") + author, author);

  // An existing feed that is no book is refused, while an unknown id is a quiet success; the two
  // must not be confused.
  EXPECT_EQ(reply("update_book_meta", {{"feedId", web}, {"title", "x"}, {"author", "y"}}),
            "failed: 不是电子书");
  EXPECT_EQ(reply("update_book_meta", {{"feedId", 9999}, {"title", "x"}, {"author", "y"}}), "null");
  json books = json::parse(reply("list_books", json::object()));
  ASSERT_EQ(books.size(), 2u);
  // Books come in title order, not in the order they were added, so index 0 is the txt book and
  // index 1 the epub one. The web feed is not listed.
  EXPECT_EQ(books[0]["title"], "Alpha");
  EXPECT_EQ(books[0]["author"], "");
  EXPECT_EQ(books[1]["author"], "First Author");
  EXPECT_EQ(books[1]["total_count"], 3);

  // A title made only of blanks, including the ideographic space U+3000, leaves the old title in
  // place, while the author is trimmed and stored.
  EXPECT_EQ(
      reply("update_book_meta", {{"feedId", book}, {"title", "  \u3000"}, {"author", " Ann "}}),
      "null");
  books = json::parse(reply("list_books", json::object()));
  EXPECT_EQ(books[1]["title"], "zeta");
  EXPECT_EQ(books[1]["author"], "Ann");
  // Blank means something else for the author: it clears the name. The list then shows an empty
  // author and not `Second`, so no article may keep its old one.
  EXPECT_EQ(reply("update_book_meta", {{"feedId", book}, {"title", " New "}, {"author", " "}}),
            "null");
  books = json::parse(reply("list_books", json::object()));
  EXPECT_EQ(books[1]["title"], "New");
  EXPECT_EQ(books[1]["author"], "");
}

TEST_F(FeedCommandsTest, BookCoverIsWrittenAndTheIconStored) {
  const std::int64_t book = add("ebook://epub/c0ffee");
  const std::int64_t web = add("https://a.example/feed");
  // Wider than the stored cover may be and not a JPEG, so that both the scaling and the conversion
  // show in the result.
  const std::string png = testing_support::make_image(testing_support::ImageFormat::Png, 900, 300);
  const std::string encoded = util::base64::encode(
      std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));

  // The target is checked before the image matters: both calls carry a good picture and still
  // fail, with different texts for an unknown feed and for a feed that is no book.
  EXPECT_EQ(reply("set_book_cover", {{"feedId", 5555}, {"dataBase64", encoded}}),
            "failed: 订阅源不存在");
  EXPECT_EQ(reply("set_book_cover", {{"feedId", web}, {"dataBase64", encoded}}),
            "failed: 电子书导入失败: 不是电子书源");
  // A line break inside the base64 text is an error, while the accepted call further down has
  // blanks only around it. The next case is valid base64 that holds no image, and so fails one
  // step later with its own text.
  EXPECT_TRUE(reply("set_book_cover", {{"feedId", book}, {"dataBase64", "aGVsbG8\n="}})
                  .starts_with("failed: 电子书导入失败: 文件内容解码失败: "));
  EXPECT_EQ(reply("set_book_cover", {{"feedId", book}, {"dataBase64", "aGVsbG8="}}),
            "failed: 电子书导入失败: 图片解码失败");
  // None of the failed calls may have left a cover file behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ebooks" / "c0ffee" / "cover.jpg"));

  EXPECT_EQ(reply("set_book_cover", {{"feedId", book}, {"dataBase64", "\n " + encoded + "\r\n"}}),
            "null");
  std::ifstream in(dir_ / "ebooks" / "c0ffee" / "cover.jpg", std::ios::binary);
  const std::string cover((std::istreambuf_iterator<char>(in)), {});
  auto decoded =
      image::decode(std::span(reinterpret_cast<const std::uint8_t*>(cover.data()), cover.size()));
  ASSERT_TRUE(decoded.ok());
  // The width is brought down to 640 and the height follows the ratio: 300 * 640 / 900 = 213.3,
  // stored as 213.
  EXPECT_EQ(decoded->width, 640);
  EXPECT_EQ(decoded->height, 213);
  // The feed's icon is kept in the row itself as a JPEG data address, although the upload was a
  // PNG.
  EXPECT_TRUE(value<std::string>("SELECT icon FROM feeds WHERE id = ?", book)
                  .starts_with("data:image/jpeg;base64,"));
}

}  // namespace

}  // namespace app_commands_feeds_test
