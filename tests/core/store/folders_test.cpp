/*
 * Tests creating, finding, guarding and listing folders on a real database, along with their JSON
 * forms. Local folders are made through the store functions, while folders owned by an account are
 * planted with SQL, because the creating functions used here take no account. Reads then show
 * where the two sorts differ: name lookup passes over account folders, yet their names still block
 * new local ones.
 */
#include "core/store/folders.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/json/record.h"
#include "tests/core/store/open_store.h"

namespace core_store_folders_test {

namespace {

namespace folders = store::folders;
using std::string;

class FolderStoreTest : public testing_support::OpenStore {
 protected:
  // The highest id is the row just added, because ids grow with each insert here.
  std::int64_t add_account() {
    sql("INSERT INTO accounts (kind, name, endpoint, created_at) VALUES ('miniflux', 'm', 'x', 0)");
    return value<std::int64_t>("SELECT MAX(id) FROM accounts");
  }

  // Creates a new account on every call. The kind is left to the column default, which a later
  // test expects to be "feed", and the id is looked up by name, so the name must be unique.
  std::int64_t add_account_folder(const string& name) {
    const auto account = add_account();
    sql("INSERT INTO folders (name, created_at, account_id) VALUES (?, 0, ?)", name, account);
    return value<std::int64_t>("SELECT id FROM folders WHERE name = ?", name);
  }

  // A feed in `folder` with one article per entry of `read_flags`.
  void add_feed(const string& url, std::int64_t folder, const std::vector<int>& read_flags) {
    sql("INSERT INTO feeds (url, created_at, folder_id) VALUES (?, 0, ?)", url, folder);
    const auto feed = value<std::int64_t>("SELECT id FROM feeds WHERE url = ?", url);
    for (int read : read_flags) {
      // Address plus running number keeps the guid distinct across feeds and articles.
      sql("INSERT INTO articles (feed_id, guid, created_at, read) VALUES (?, ?, 0, ?)", feed,
          url + std::to_string(guid_++), read);
    }
  }

  int guid_ = 0;
};

TEST_F(FolderStoreTest, InsertStoresTheTrimmedNameOfTheKind) {
  auto feed_folder = folders::create_feed_folder(pool_, "  News  ");
  ASSERT_TRUE(feed_folder.ok()) << feed_folder.error().text();
  EXPECT_EQ(feed_folder->name, "News");
  EXPECT_EQ(feed_folder->kind, "feed");
  EXPECT_FALSE(feed_folder->pinned);
  EXPECT_FALSE(feed_folder->account_id.has_value());

  auto book_folder = folders::insert(pool_, "小说", "book");
  ASSERT_TRUE(book_folder.ok());
  EXPECT_EQ(book_folder->kind, "book");
  // The record returned by the insert must equal the one read back by name, in every compared
  // member.
  EXPECT_EQ(*folders::find_local_by_name(pool_, "小说"), *book_folder);
}

// A name is taken once for all folders, whatever the kind or owner: a trimmed "News" is refused
// for a book folder as well, and "Remote" is refused although it belongs to an account.
TEST_F(FolderStoreTest, InsertRefusals) {
  ASSERT_TRUE(folders::create_feed_folder(pool_, "News").ok());
  add_account_folder("Remote");
  const struct {
    const char* name;
    const char* kind;
    const char* message;
  } cases[] = {
      {"News", "feed", "文件夹已存在: News"},
      {" News\u3000", "book", "文件夹已存在: News"},
      {"Remote", "feed", "文件夹已存在: Remote"},
      {"", "Feed", "文件夹名无效: 未知文件夹类别: Feed"},  // kind checked before the name
      {"   ", "feed", "文件夹名无效: 名称不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(string(c.name) + "/" + c.kind);
    auto r = folders::insert(pool_, c.name, c.kind);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(error::error_message(r.error()), c.message);
  }
  // One local and one account folder remain, so no refused insert left a row.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM folders"), 2);
}

// The lookup neither trims nor ignores case, unlike insert, which trims first. An absent result
// therefore does not promise that insert will accept the name: "Remote" is not found here but
// would be refused there.
TEST_F(FolderStoreTest, FindByNameMatchesBytesAndSkipsAccountFolders) {
  ASSERT_TRUE(folders::create_feed_folder(pool_, "News").ok());
  add_account_folder("Remote");
  EXPECT_EQ(*folders::find_local_by_name(pool_, "news"), std::nullopt);
  EXPECT_EQ(*folders::find_local_by_name(pool_, "News "), std::nullopt);
  EXPECT_EQ(*folders::find_local_by_name(pool_, "Remote"), std::nullopt);
  EXPECT_TRUE(folders::find_local_by_name(pool_, "News")->has_value());
}

TEST_F(FolderStoreTest, AccountFolderGuard) {
  const auto local = folders::create_feed_folder(pool_, "News")->id;
  const auto remote = add_account_folder("Remote");
  EXPECT_TRUE(folders::ensure_not_account_folder(pool_, local).ok());
  // An unknown id passes, so the guard says nothing about whether the folder exists.
  EXPECT_TRUE(folders::ensure_not_account_folder(pool_, 999).ok());
  auto r = folders::ensure_not_account_folder(pool_, remote);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error::error_message(r.error()), "RSS 账户错误: 账户分组请在阅读服务的网页中管理");
}

TEST_F(FolderStoreTest, ListCountsUnreadOfAllFeedsPinnedFirstThenByName) {
  const auto tech = folders::create_feed_folder(pool_, "tech")->id;
  folders::create_feed_folder(pool_, "Art").value();
  const auto pinned = folders::create_feed_folder(pool_, "zz")->id;
  sql("UPDATE folders SET pinned = 1 WHERE id = ?", pinned);
  // Unread articles are summed over all feeds of a folder, book feeds included: two from this one
  // and one from the next make 3 for "tech".
  add_feed("https://a.example/rss", tech, {0, 1, 0});
  add_feed("ebook://book-1", tech, {0, 1});
  add_feed("https://b.example/rss", pinned, {1});

  auto list = *folders::list_with_counts(pool_);
  std::vector<std::pair<string, std::int64_t>> got;
  for (const auto& f : list) got.emplace_back(f.name, f.unread_count);
  // "zz" leads because it is pinned, despite its name. Folders with no unread article or no feed
  // at all stay in the list with 0.
  const std::vector<std::pair<string, std::int64_t>> expected = {
      {"zz", 0}, {"Art", 0}, {"tech", 3}};
  EXPECT_EQ(got, expected);
}

TEST_F(FolderStoreTest, AccountFolderDecodesWithItsAccount) {
  const auto remote = add_account_folder("Remote");
  auto list = *folders::list_with_counts(pool_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, remote);
  EXPECT_TRUE(list[0].account_id.has_value());
  EXPECT_EQ(list[0].kind, "feed");
}

TEST_F(FolderStoreTest, JsonFormsPutTheAccountFirst) {
  add_account();
  // The account added just before has id 1 in the new database, which is what account_id refers to
  // here.
  sql("INSERT INTO folders (id, name, created_at, pinned, kind, account_id)"
      " VALUES (4, '远程 \"R\"', 1700000000, 1, 'book', 1), (5, 'Local', 1700000001, 0, 'feed', "
      "NULL)");
  add_feed("https://a.example/rss", 4, {0, 0, 1});
  EXPECT_EQ(json::to_json(*folders::list_with_counts(pool_)),
            R"([{"account_id":1,"id":4,"name":"远程 \"R\"","created_at":1700000000,"pinned":true,)"
            R"("kind":"book","unread_count":2},)"
            R"({"account_id":null,"id":5,"name":"Local","created_at":1700000001,"pinned":false,)"
            R"("kind":"feed","unread_count":0}])");
  // A folder looked up by name has the same members in the same order, but carries no
  // unread_count.
  EXPECT_EQ(json::to_json(**folders::find_local_by_name(pool_, "Local")),
            R"({"account_id":null,"id":5,"name":"Local","created_at":1700000001,"pinned":false,)"
            R"("kind":"feed"})");
}

}  // namespace

}  // namespace core_store_folders_test
