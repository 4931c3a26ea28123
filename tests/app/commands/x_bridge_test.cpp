/*
 * Drives the commands that store, check and clear an X login and that deploy the bridge, comparing
 * the JSON text of their replies. The fixture puts fake programs in place of real ones and a
 * counting pacer in the shared state, so a test scripts docker's answers and issues a call through
 * the command table. The check takes the bridge's port from docker and the login from the settings
 * table, then requests the bridge page over HTTP, which a local server plays here.
 */
#include "app/commands/x_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/app/commands/command_test.h"
#include "tests/support/counting_pacer.h"
#include "tests/support/fake_programs.h"
#include "tests/support/http_server.h"

namespace app_commands_x_bridge_test {

const std::string kNotRunning = "\"RSS-Bridge 服务未在运行，请先一键部署\"";
const std::string kNoLogin = "\"还没有配置 X 登录态，请先填写 auth_token 和 ct0\"";

class XBridgeCommandsTest : public testing_support::CommandTest {
 protected:
  XBridgeCommandsTest() {
    commands::x_bridge::register_x_bridge_commands(table_);
    pacer_->set_now(1700000000);
    state_->pacer = pacer_;
    fakes_.hide_real_programs();
    fakes_.install("docker");
  }
  std::string setting(const char* key) {
    return value<std::string>("SELECT value FROM settings WHERE key = ?", key);
  }
  // The bridge publishes `port`.
  void bridge_on(int port) {
    fakes_.on("docker port rss-bridge 80", 0, "127.0.0.1:" + std::to_string(port) + "\n");
  }

  std::shared_ptr<testing_support::CountingPacer> pacer_ =
      std::make_shared<testing_support::CountingPacer>();
  testing_support::FakePrograms fakes_;
};

TEST_F(XBridgeCommandsTest, LoginIsStoredSealedAsAPairOrCleared) {
  fakes_.on("docker inspect -f {{.State.Running}} rss-bridge", 0, "false\n");
  EXPECT_EQ(call("get_x_auth").json, "false");

  // A ct0 of blanks counts as missing, so this is half a pair: it is refused and nothing is
  // stored.
  auto half = call("set_x_auth", R"({"authToken":"tok","ct0":"  "})");
  EXPECT_FALSE(half.ok);
  EXPECT_EQ(half.json, "\"auth_token 和 ct0 要成对填写（或都留空以清除）\"");
  EXPECT_EQ(call("get_x_auth").json, "false");

  // Blanks and line ends around pasted values are trimmed before sealing: " tok\n" unseals to
  // "tok" below.
  auto saved = call("set_x_auth", R"({"authToken":" tok\n","ct0":"c0 "})");
  EXPECT_TRUE(saved.ok);
  EXPECT_EQ(saved.json, "\"登录态已保存，下次点「一键部署」时生效\"");
  EXPECT_EQ(call("get_x_auth").json, "true");
  for (auto [key, plain] : {std::pair{"x_auth_token", "tok"}, std::pair{"x_ct0", "c0"}}) {
    const std::string stored = setting(key);
    EXPECT_EQ(stored.rfind("sealed:v1:", 0), 0u) << stored;
    EXPECT_EQ(state_->sealer.open(stored), plain);
  }

  // A null authToken and an absent ct0 both count as empty, which makes a complete empty pair and
  // clears the login.
  auto cleared = call("set_x_auth", R"({"authToken":null})");
  EXPECT_TRUE(cleared.ok);
  EXPECT_EQ(cleared.json, "\"已清除登录态\"");
  EXPECT_EQ(setting("x_auth_token"), "");
  EXPECT_EQ(setting("x_ct0"), "");
  // A number is refused as a wrong type, not taken as a request to clear.
  EXPECT_FALSE(call("set_x_auth", R"({"authToken":5})").ok);
}

TEST_F(XBridgeCommandsTest, DockerMissingStillSavesTheLogin) {
  // This second set of fakes installs no docker, so the command cannot ask whether the bridge
  // runs.
  testing_support::FakePrograms bare;
  bare.hide_real_programs();
  auto saved = call("set_x_auth", R"({"authToken":"a","ct0":"b"})");
  EXPECT_TRUE(saved.ok);
  EXPECT_EQ(saved.json, "\"登录态已保存，下次点「一键部署」时生效\"");
  EXPECT_EQ(call("get_x_auth").json, "true");
}

TEST_F(XBridgeCommandsTest, CheckLooksForTheBridgeBeforeTheLogin) {
  // No login is stored yet either, so this reply shows that the missing bridge is reported first.
  fakes_.on("docker port rss-bridge 80", 1, "", "Error: No such container: rss-bridge\n");
  EXPECT_EQ(call("test_x_auth").json, kNotRunning);
  testing_support::FakePrograms running;
  running.hide_real_programs();
  running.install("docker");
  running.on("docker port rss-bridge 80", 0, "127.0.0.1:1\n");
  // The blank ct0 leaves the pair incomplete, and the check ends before it would contact port 1.
  sql("INSERT INTO settings (key, value) VALUES ('x_auth_token', 'a'), ('x_ct0', '  ')");
  EXPECT_EQ(call("test_x_auth").json, kNoLogin);
}

TEST_F(XBridgeCommandsTest, CheckJudgesTheBridgeReplyWhateverItsStatus) {
  testing_support::LocalHttpServer bridge;
  int status = 200;
  std::string body;
  bool marked = false;
  // The handler reads the locals by reference, so each row below changes the reply without a new
  // server. They change only between calls, when no request is being served.
  bridge.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (marked) res.set_header("X-Tessaloom-X-Mode", "logged-in");
    res.set_content(body, "application/atom+xml");
  });
  bridge.start();
  bridge_on(bridge.port());
  sql("INSERT INTO settings (key, value) VALUES ('x_auth_token', 'a'), ('x_ct0', 'b')");
  // The first two rows differ only in the marker header, which alone decides between a valid login
  // and guest mode. In the third the body text decides, although the status is 500.
  struct Row {
    const char* name;
    int status;
    std::string body;
    bool marked;
    bool ok;
    std::string want;
  } rows[] = {
      {"marked feed", 200, "<feed><entry/></feed>", true, true,
       "\"登录态有效，受保护账号也能拉了\""},
      {"guest feed", 200, "<feed><entry/></feed>", false, false,
       "\"登录态没有生效（服务仍是访客模式）：请重新保存登录态，或点一次「一键部署」\""},
      {"expired, status 500", 500, "登录态下仍取不到该账号推文", true, false,
       "\"Cookie 无效或已过期，请重新从浏览器复制 auth_token/ct0\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    status = row.status;
    body = row.body;
    marked = row.marked;
    auto out = call("test_x_auth");
    EXPECT_EQ(out.ok, row.ok);
    EXPECT_EQ(out.json, row.want);
  }
  const auto hits = bridge.wait_for_hits(3);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].path, "/");
}

TEST_F(XBridgeCommandsTest, CheckThatCannotReachTheBridgeSaysSo) {
  // Nothing is expected to listen on port 1, so the request fails to connect.
  bridge_on(1);
  sql("INSERT INTO settings (key, value) VALUES ('x_auth_token', 'a'), ('x_ct0', 'b')");
  auto out = call("test_x_auth");
  EXPECT_FALSE(out.ok);
  // Only the start is compared, because the rest is the transport's own error text.
  EXPECT_EQ(out.json.rfind("\"请求本机服务失败：", 0), 0u) << out.json;
}

TEST_F(XBridgeCommandsTest, DeployUsesBothLookupsThenPollsThePortSixtyTimesASecondApart) {
  // Atomic because the handlers run on the server's threads while the test thread reads the
  // values.
  std::atomic<bool> ids_served{false};
  std::atomic<bool> resolver_served{false};
  std::atomic<std::size_t> pauses_before_lookups{0};
  testing_support::LocalHttpServer lookups;
  lookups.server().Get("/API.json", [&](const httplib::Request&, httplib::Response& res) {
    // Adds the pauses made so far; the sum stays 0 only if both lookups came before the first
    // pause.
    pauses_before_lookups += pacer_->pause_count();
    res.set_content(
        R"({"graphql":{"UserByScreenName":{"queryId":"u-doc"},"UserTweets":{"queryId":"t-doc"}}})",
        "application/json");
    ids_served = true;
  });
  lookups.server().Get("/dns-query", [&](const httplib::Request&, httplib::Response& res) {
    pauses_before_lookups += pacer_->pause_count();
    res.set_content(R"({"Status":0,"Answer":[]})", "application/dns-json");
    resolver_served = true;
  });
  lookups.start();
  std::vector<bool> lookups_done_at_pause;
  // Records at every pause whether both lookups had been served by then.
  pacer_->on_pause([&] { lookups_done_at_pause.push_back(ids_served && resolver_served); });
  ::setenv("TL_TEST_ONLY_X_LOOKUP_BASE", lookups.url("").c_str(), 1);
  fakes_.on("docker *", 0);  // the bridge's port never opens

  auto out = call("deploy_rssbridge");
  ::unsetenv("TL_TEST_ONLY_X_LOOKUP_BASE");

  ASSERT_TRUE(out.ok) << out.json;
  // A port that never opens does not fail the deployment; the reply only adds that the service is
  // still starting.
  EXPECT_NE(out.json.find("（服务还在初始化，请稍候再订阅）"), std::string::npos) << out.json;
  EXPECT_EQ(pauses_before_lookups, 0u);
  EXPECT_EQ(pacer_->pauses(), std::vector<std::chrono::milliseconds>(60, std::chrono::seconds(1)));
  EXPECT_EQ(lookups_done_at_pause, std::vector<bool>(60, true));
  // The installed script carries the document's ids.
  const auto calls = fakes_.calls();
  // Argument 0 is the program, 1 is "cp" and 2 the copied file; with several copies the last one
  // is kept.
  std::optional<std::string> script;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].size() > 2 && calls[i][1] == "cp") script = fakes_.argument_file(i, 2);
  }
  ASSERT_TRUE(script.has_value());
  EXPECT_NE(script->find("'u-doc'"), std::string::npos);
  EXPECT_NE(script->find("'t-doc'"), std::string::npos);
}

}  // namespace app_commands_x_bridge_test
