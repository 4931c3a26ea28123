/*
 * Exercises the folder commands from outside: each test sends JSON arguments through the command
 * table and compares the reply text. Where a reply says too little, it reads the database
 * directly. The fixture registers the commands into its table, and its two helpers turn an outcome
 * into one comparable string or a parsed record. The expected strings are exact, so changing an
 * error text means changing them here too.
 */
#include "app/commands/folders.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/store/feeds.h"
#include "tests/app/commands/command_test.h"

namespace app_commands_folders_test {

namespace {

using nlohmann::json;

class FolderCommandsTest : public testing_support::CommandTest {
 protected:
  FolderCommandsTest() { commands::folders::register_folder_commands(table_); }

  // A failure's `json` is itself a JSON string, so it is parsed to drop the quotes, then prefixed
  // so it cannot be mistaken for a successful reply.
  std::string reply(const std::string& name, const json& args) {
    auto r = call(name, args.dump());
    return r.ok ? r.json : "failed: " + json::parse(r.json).get<std::string>();
  }
  // A failed create yields "failed: ...", which is not JSON, so the parse throws and the test
  // stops there.
  json created(const std::string& command, const std::string& name) {
    return json::parse(reply(command, {{"name", name}}));
  }
};

TEST_F(FolderCommandsTest, CreateNormalisesAndKeepsOneNameSpace) {
  EXPECT_EQ(reply("list_folders", json::object()), "[]");
  const json news = created("create_folder", " \u3000News\t");
  EXPECT_EQ(news["name"], "News");
  EXPECT_EQ(news["kind"], "feed");
  EXPECT_EQ(news["pinned"], false);
  EXPECT_EQ(news["account_id"], nullptr);
  EXPECT_EQ(reply("create_folder", json::object()).find("`name`") != std::string::npos, true);
  // Each 书 takes three bytes in UTF-8, so 60 of them are 180 bytes: the limit of 60 counts
  // characters. One more makes 61 and is refused.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "书";
  EXPECT_EQ(created("create_book_folder", sixty)["kind"], "book");
  EXPECT_EQ(reply("create_book_folder", {{"name", sixty + "书"}}),
            "failed: 文件夹名无效: 名称过长（上限 60 字符）");
  EXPECT_EQ(reply("create_folder", {{"name", " \t\u3000"}}), "failed: 文件夹名无效: 名称不能为空");
  // The feed folder made above blocks a book folder of the same name, while the lower-case "news"
  // below counts as a different name.
  EXPECT_EQ(reply("create_book_folder", {{"name", "News"}}), "failed: 文件夹已存在: News");
  EXPECT_EQ(created("create_folder", "news")["name"], "news");
}

TEST_F(FolderCommandsTest, ListOrdersPinnedFirstThenByNameWithoutCase) {
  const json b = created("create_folder", "b");
  created("create_folder", "A");
  const json z = created("create_folder", "z");
  EXPECT_EQ(reply("set_folder_pinned", {{"id", z["id"]}, {"pinned", true}}), "null");
  auto feed = store::feeds::insert(pool(), "https://a.example/feed", b["id"].get<std::int64_t>());
  ASSERT_TRUE(feed.ok());
  sql("INSERT INTO articles (feed_id, guid, title, published_at, created_at) VALUES (?, 'g', 't', "
      "0, 0)",
      feed->id);
  const json list = json::parse(reply("list_folders", json::object()));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "z");
  EXPECT_EQ(list[1]["name"], "A");
  EXPECT_EQ(list[2]["name"], "b");
  EXPECT_EQ(list[2]["unread_count"], 1);
}

TEST_F(FolderCommandsTest, RenameAndDeleteRefuseAccountFoldersButPinningWorks) {
  sql("INSERT INTO accounts (id, kind, name, endpoint, created_at) VALUES (1, 'miniflux', 'm', "
      "'https://m.example', 0)");
  sql("INSERT INTO folders (id, name, created_at, account_id, kind) VALUES (50, 'R', 0, 1, "
      "'feed')");
  const std::string refused = "failed: RSS 账户错误: 账户分组请在阅读服务的网页中管理";
  // The blank name is invalid too, yet the account refusal comes back, so ownership is checked
  // before the name.
  EXPECT_EQ(reply("rename_folder", {{"id", 50}, {"name", " "}}), refused);
  EXPECT_EQ(reply("delete_folder", {{"id", 50}}), refused);
  EXPECT_EQ(reply("set_folder_pinned", {{"id", 50}, {"pinned", true}}), "null");
  EXPECT_EQ(value<std::int64_t>("SELECT pinned FROM folders WHERE id = 50"), 1);

  const json mine = created("create_folder", "Mine");
  const std::int64_t id = mine["id"];
  EXPECT_EQ(reply("rename_folder", {{"id", id}, {"name", "R"}}), "failed: 文件夹已存在: R");
  EXPECT_EQ(reply("rename_folder", {{"id", id}, {"name", "Mine"}}), "null");
  EXPECT_EQ(reply("rename_folder", {{"id", id}, {"name", " Ours "}}), "null");
  EXPECT_EQ(value<std::string>("SELECT name FROM folders WHERE id = ?", id), "Ours");
  // An unknown id is a silent success. One payload serves the three commands, which ignore the
  // arguments they don't use.
  for (const char* command : {"rename_folder", "delete_folder", "set_folder_pinned"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(reply(command, {{"id", 9999}, {"name", "x"}, {"pinned", true}}), "null");
  }

  auto feed = store::feeds::insert(pool(), "https://a.example/feed", id);
  ASSERT_TRUE(feed.ok());
  // Deleting a folder keeps its feed and clears the feed's folder_id. COALESCE turns that NULL
  // into 'none' so it can be read as a string.
  EXPECT_EQ(reply("delete_folder", {{"id", id}}), "null");
  EXPECT_EQ(
      value<std::string>("SELECT COALESCE(CAST(folder_id AS TEXT), 'none') FROM feeds WHERE id = ?",
                         feed->id),
      "none");
}

}  // namespace

}  // namespace app_commands_folders_test
