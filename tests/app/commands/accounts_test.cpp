/*
 * Drives the account commands as a page would, with JSON in and JSON out, and checks the reply,
 * the rows in the accounts table and the number of events sent. Local fake servers take the place
 * of the account's server, so logins are real HTTP requests that can be counted. The event counts
 * add up within a test: a successful connect adds one, a refused one none, a sync one whatever its
 * outcome, a listing none. The last test goes below the commands and hands the refresh code a sync
 * function of its own.
 */
#include "app/commands/accounts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/lib/account_refresh.h"
#include "core/json/reader.h"
#include "core/secret/secret.h"
#include "tests/app/commands/command_test.h"
#include "tests/support/http_server.h"
#include "tests/support/miniflux_fake.h"
#include "tests/support/proxy_server.h"
#include "tests/support/temp_dir.h"

namespace app_commands_accounts_test {

namespace {

using testing_support::MinifluxFake;

class AccountCommandsTest : public testing_support::CommandTest {
 protected:
  AccountCommandsTest() { commands::accounts::register_account_commands(table_); }

  static std::string input(const std::string& endpoint,
                           const std::string& name = "  My\\u3000acc \\t",
                           const std::string& credential = "tok",
                           const std::string& kind = "miniflux") {
    return R"({"kind":")" + kind + R"(","name":")" + name + R"(","endpoint":")" + endpoint +
           R"(","username":"","credential":")" + credential + R"("})";
  }
  // Counts from the start of the test, so each expected number includes the calls before it.
  std::size_t events() const { return app_.events.size(); }
};

TEST_F(AccountCommandsTest, ConnectStoresTheTrimmedRowAndNeverShowsTheCredential) {
  // The arguments are the feeds and articles the fake serves: one feed, no articles.
  MinifluxFake fake(1, 0);
  // Adds two slashes to an address that already ends in one; the stored endpoint must have none.
  auto out = call("connect_account", R"({"input":)" + input(fake.url() + "//") + "}");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json.find("credential"), std::string::npos);
  EXPECT_EQ(out.json.find("tok"), std::string::npos);
  // The outer spaces and the tab go, while the ideographic space inside stays as its three UTF-8
  // bytes. The literal is split because "acc" begins with hex digits, which \x80 would otherwise
  // swallow.
  EXPECT_EQ(value<std::string>("SELECT name FROM accounts"),
            "My\xE3\x80\x80"
            "acc");
  EXPECT_NE(out.json.find(R"("last_synced_at":null,"last_error":null)"), std::string::npos);
  EXPECT_EQ(value<std::string>("SELECT endpoint FROM accounts"),
            fake.url().substr(0, fake.url().size() - 1));
  EXPECT_NE(value<std::string>("SELECT credential FROM accounts"), "tok");  // sealed
  EXPECT_EQ(events(), 1u);

  auto list = call("list_accounts");
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.json.find("credential"), std::string::npos);
  EXPECT_EQ(events(), 1u);
}

// A credential sealed by another installation (a backup restored on another
// machine) fails every sync: the listing says so before the first one.
TEST_F(AccountCommandsTest, ListShowsACredentialThatNoLongerOpens) {
  MinifluxFake fake(1, 0);
  ASSERT_TRUE(call("connect_account", R"({"input":)" + input(fake.url()) + "}").ok);
  testing_support::TempDir other;
  // A second key store in its own directory: it seals the same text, but with a key that the
  // tested installation does not have.
  auto foreign = secret::init(other.path(), secret::KeyStorage::FileOnly);
  ASSERT_TRUE(foreign.ok());
  sql("UPDATE accounts SET credential = ?", *foreign->seal("tok"));
  auto list = call("list_accounts");
  ASSERT_TRUE(list.ok);
  const nlohmann::json accounts = nlohmann::json::parse(list.json);
  ASSERT_EQ(accounts.size(), 1u);
  // No sync has run, so this text can come only from the listing's own check of the credential.
  EXPECT_EQ(accounts[0]["last_error"], std::string(secret::kReenterText));
  // Pins the number of fields: a ninth, such as the credential, fails here.
  EXPECT_EQ(accounts[0].size(), 8u);
}

TEST_F(AccountCommandsTest, ConnectRefusalsStoreNothingAndEmitNothing) {
  MinifluxFake fake(1, 0);
  // In order: a credential the server rejects, a name that is empty once trimmed, a kind in the
  // wrong case (the match is exact), and an edit of an id that has no row.
  struct Case {
    std::string payload;
    std::string reply;
  } cases[] = {
      {R"({"input":)" + input(fake.url(), "n", "bad") + "}",
       "\"RSS 账户错误: " + std::string(account::kMinifluxAuthFailed) + "\""},
      {R"({"input":)" + input(fake.url(), " \\t ") + "}", "\"RSS 账户错误: 账户名称不能为空\""},
      {R"({"input":)" + input(fake.url(), "n", "tok", "Miniflux") + "}",
       "\"invalid args `input` for command `connect_account`: unknown variant `Miniflux`, expected "
       "one of `fresh_rss`, `google_reader`, `miniflux`, `ttrss`, `fever`\""},
      {R"({"id":77,"input":)" + input(fake.url(), "n", "") + "}", "\"记录不存在: account\""},
  };
  for (const Case& c : cases) {
    auto out = call("connect_account", c.payload);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.json, c.reply);
  }
  // Checked after the loop, so a row or event left by any one of the cases shows.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM accounts"), 0);
  EXPECT_EQ(events(), 0u);
}

// The two mistakes a new user makes most, a server that is not running and
// an address that is not the API's, say so and what to do; the library's
// words follow on their own line.
TEST_F(AccountCommandsTest, ALoginThatFindsNoServerOrNoApiSaysWhatToCheck) {
  MinifluxFake fake(1, 0);
  testing_support::LocalHttpServer site;  // a web page where the API should be
  // Answers any GET with HTML and status 200, so the login fails on reading the answer and not on
  // the status.
  site.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>Miniflux</title>", "text/html");
  });
  site.start();
  // Nothing listens on a port just found free, so the connection itself fails.
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(testing_support::free_port()) + "/";
  // `lead` must equal the first line of the message; `details` is only the start of the second,
  // whose end may vary with the library. The second and fourth cases get the same 404 but differ
  // in kind, which changes the example address in the advice.
  struct Case {
    std::string endpoint;
    std::string kind;
    std::string lead;
    std::string details;
  } cases[] = {
      {closed, "miniflux",
       "连接服务器失败：请检查服务器地址和端口是否正确，并确认服务正在运行、本机能够访问它",
       "详细信息：网络请求失败: "},
      {fake.url() + "nope/", "miniflux",
       "服务器上没有找到 API（HTTP 404），服务器地址很可能不对：Miniflux 的 API "
       "地址就是它的网站地址，如 "
       "https://miniflux.example.com/",
       "详细信息：HTTP 状态异常: 404"},
      {site.url("/"), "miniflux",
       "服务器的回答不是 API 的回答，服务器地址很可能不对：Miniflux 的 API "
       "地址就是它的网站地址，如 "
       "https://miniflux.example.com/",
       "详细信息：JSON 序列化失败: 服务器的回答不是 JSON"},
      {fake.url() + "nope/", "fresh_rss",
       "服务器上没有找到 API（HTTP 404），服务器地址很可能不对：FreshRSS 的 API 地址形如 "
       "https://rss.example.com/api/greader.php",
       "详细信息：HTTP 状态异常: 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.kind);
    auto out =
        call("connect_account", R"({"input":)" + input(c.endpoint, "n", "tok", c.kind) + "}");
    ASSERT_FALSE(out.ok);
    // The reply is a JSON string: parsing it turns the escaped line break into a real one to split
    // at.
    const std::string text = json::reader::parse(out.json).value().as_string();
    const auto line = text.find('\n');
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_EQ(text.substr(0, line), c.lead);
    EXPECT_TRUE(text.substr(line + 1).starts_with(c.details)) << text;
  }
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM accounts"), 0);
  EXPECT_EQ(events(), 0u);
}

TEST_F(AccountCommandsTest, AnEditNeverSendsTheStoredCredentialToAnotherServer) {
  MinifluxFake home(1, 0);
  MinifluxFake elsewhere(1, 0);
  ASSERT_TRUE(call("connect_account", R"({"input":)" + input(home.url()) + "}").ok);
  const auto id = value<std::int64_t>("SELECT id FROM accounts");
  // Planted so that the check after the rename proves that a successful edit clears the old error.
  sql("UPDATE accounts SET last_error='x'");

  // An empty credential means the stored one. With another server's address the edit is refused
  // before any request goes out, which the zero count on that server shows.
  auto moved = call("connect_account", R"({"id":)" + std::to_string(id) + R"(,"input":)" +
                                           input(elsewhere.url(), "n", "") + "}");
  EXPECT_FALSE(moved.ok);
  EXPECT_NE(moved.json.find("请新建一个账户"), std::string::npos);
  EXPECT_EQ(elsewhere.requests(), 0u);

  // The same server, typed with a trailing slash and no credential: the stored one logs in.
  home.http().clear_hits();
  auto renamed = call("connect_account", R"({"id":)" + std::to_string(id) + R"(,"input":)" +
                                             input(home.url() + "/", "Renamed", "") + "}");
  ASSERT_TRUE(renamed.ok) << renamed.json;
  // The hits were cleared just before, so this one is the login made with the stored credential.
  ASSERT_EQ(home.http().wait_for_hits(1).size(), 1u);
  EXPECT_EQ(value<std::string>("SELECT name FROM accounts"), "Renamed");
  EXPECT_EQ(value<std::int64_t>("SELECT last_error IS NULL FROM accounts"), 1);
  // One for the first connect and one for the rename; the refused move adds none.
  EXPECT_EQ(events(), 2u);
}

TEST_F(AccountCommandsTest, SyncRecordsTheOutcomeAndAlwaysEmits) {
  MinifluxFake fake(2, 5);
  ASSERT_TRUE(call("connect_account", R"({"input":)" + input(fake.url()) + "}").ok);
  auto ok = call("sync_account", R"({"id":1})");
  ASSERT_TRUE(ok.ok) << ok.json;
  // The fake's two feeds and five articles come back as the counts.
  EXPECT_EQ(ok.json,
            R"({"account_id":1,"feeds":2,"articles":5,"uploaded":0,"notice":null,"paging":null})");
  EXPECT_EQ(value<std::int64_t>("SELECT last_synced_at IS NOT NULL FROM accounts"), 1);

  // Written straight into the row to make the next sync fail. The reply then names the exact
  // cause, while the row keeps a general text.
  sql("UPDATE accounts SET endpoint='ftp://x/'");
  auto failed = call("sync_account", R"({"id":1})");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json, "\"RSS 账户错误: 服务器地址须以 http:// 或 https:// 开头\"");
  EXPECT_EQ(value<std::string>("SELECT last_error FROM accounts"),
            "同步失败：请检查服务器地址、用户名和密码");
  // The failure leaves the time of the earlier success in place.
  EXPECT_EQ(value<std::int64_t>("SELECT last_synced_at IS NOT NULL FROM accounts"), 1);
  // The connect, the good sync and the failed one.
  EXPECT_EQ(events(), 3u);
}

TEST_F(AccountCommandsTest, EventsFollowEachCommandsRule) {
  // No account 5 exists: removing it still succeeds and sends an event.
  auto removed = call("remove_account", R"({"id":5})");
  EXPECT_TRUE(removed.ok);
  EXPECT_EQ(events(), 1u);
  EXPECT_FALSE(call("remove_account", R"({"id":"5"})").ok);  // argument error: no event
  EXPECT_EQ(events(), 1u);

  // Fever logs in, refuses, and the event still goes out.
  testing_support::LocalHttpServer fever;
  fever.server().Post("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"auth":1})", "application/json");
  });
  fever.start();
  sql("INSERT INTO accounts(id,kind,name,endpoint,username,credential,created_at) "
      "VALUES(9,'fever','f',?,'u','p',1)",
      fever.url("/"));
  auto sub = call("subscribe_account", R"({"id":9,"url":"https://x/feed"})");
  EXPECT_EQ(sub.json, "\"RSS 账户错误: Fever 接口不能订阅，请在服务器的网页界面中订阅\"");
  // One request, the login: the refusal to subscribe comes after it and sends nothing more.
  EXPECT_EQ(fever.wait_for_hits(1).size(), 1u);
  EXPECT_EQ(events(), 2u);
  // Account 9 has no feed 1. Unlike the refused subscribe, this failure sends no event.
  auto unsub = call("unsubscribe_account", R"({"id":9,"feedId":1})");
  EXPECT_EQ(unsub.json, "\"记录不存在: account feed\"");
  EXPECT_EQ(events(), 2u);
}

TEST_F(AccountCommandsTest, SyncsOfOneAccountNeverOverlapWhileTwoAccountsDo) {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::int64_t, int> inside;
  int max_same = 0;
  bool both_seen = false;
  // Stands in for the real sync and counts the calls inside it for each account; max_same keeps
  // the highest count seen for one account.
  auto sync = [&](const lib::AppState&, std::int64_t id) -> Result<account::SyncReport> {
    std::unique_lock lock(mu);
    max_same = std::max(max_same, ++inside[id]);
    if (inside[1] > 0 && inside[2] > 0) both_seen = true;
    changed.notify_all();
    // Stay inside until the other account's pass has been seen (or a deadline).
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return both_seen; });
    --inside[id];
    account::SyncReport report;
    report.account_id = id;
    return report;
  };
  std::vector<std::thread> threads;
  // Three threads for account 1 and one for account 2. The three must take turns, so max_same
  // stays 1, while account 2 has to get in during one of their passes.
  for (std::int64_t id : {1, 1, 2, 1})
    threads.emplace_back([&, id] { (void)account_refresh::sync_and_record(*state_, id, sync); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(both_seen);
  EXPECT_EQ(max_same, 1);
}

}  // namespace

}  // namespace app_commands_accounts_test
