/*
 * Runs refresh_feed_cmd and refresh_all on feeds served by a local HTTP server, and compares the
 * reply with the events recorded by the fake application. A test adds feeds straight to the store,
 * sends the command, then reads the reply and the event list. That list grows for the whole test,
 * so it is cleared where a single pass is to be counted. Several tests break the database or the
 * address on purpose, to pin the wording a failure carries in the reply.
 */
#include "app/commands/refresh.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "core/store/feeds.h"
#include "tests/app/commands/command_test.h"
#include "tests/support/http_server.h"

namespace app_commands_refresh_test {

namespace {

using nlohmann::json;

// The guids run from g0 to g(items-1) and are the same on every fetch: rss(3) gives g0, g1 and g2.
// Two feeds serving this document still count three new articles each.
std::string rss(int items) {
  std::string text = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>T</title>";
  for (int i = 0; i < items; ++i)
    text += "<item><guid>g" + std::to_string(i) + "</guid><title>i</title></item>";
  return text + "</channel></rss>";
}

class RefreshCommandsTest : public testing_support::CommandTest {
 protected:
  RefreshCommandsTest() {
    commands::refresh::register_refresh_commands(table_);
    server_.server().Get("/feed.xml", [](const httplib::Request& req, httplib::Response& res) {
      // The first fetch carries no tag and gets the document with its ETag; a client that sends
      // the tag back gets 304. This is what makes a second refresh answer "not_modified".
      if (req.get_header_value("If-None-Match") == "\"v1\"") {
        res.status = 304;
        return;
      }
      res.set_header("ETag", "\"v1\"");
      res.set_content(rss(3), "application/rss+xml");
    });
    server_.server().Get("/broken.xml",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    server_.start();
  }

  // Returns 0 after recording a failure when the insert did not work. Adding a query such as ?2 to
  // the URL gives another feed address that the same server route answers.
  std::int64_t add(const std::string& url) {
    auto feed = store::feeds::insert(pool(), url, std::nullopt);
    EXPECT_TRUE(feed.ok());
    // An icon already stored keeps the refresh to the feed's own request.
    if (feed.ok()) {
      EXPECT_TRUE(store::feeds::set_icon(pool(), feed->id, "data:,").ok());
    }
    return feed.ok() ? feed->id : 0;
  }
  // Success keeps its raw JSON, so an expected text includes its quotes, as in "\"fetched:3\"". A
  // failure is decoded from its JSON string and prefixed, so it has none.
  std::string reply(const std::string& name, const json& args) {
    auto r = call(name, args.dump());
    return r.ok ? r.json : "failed: " + json::parse(r.json).get<std::string>();
  }
  std::size_t events_named(std::string_view name) {
    std::size_t n = 0;
    for (const auto& [event, payload] : app_.events) n += event == name;
    return n;
  }

  testing_support::LocalHttpServer server_;
};

TEST_F(RefreshCommandsTest, OneFeedAnswersWhatItsRefreshDid) {
  const std::int64_t feed = add(server_.url("/feed.xml"));
  sql("UPDATE feeds SET muted = 1 WHERE id = ?", feed);  // muted feeds still refresh on demand
  EXPECT_EQ(reply("refresh_feed_cmd", {{"feedId", feed}}), "\"fetched:3\"");
  EXPECT_EQ(reply("refresh_feed_cmd", {{"feedId", feed}}), "\"not_modified\"");
  EXPECT_EQ(app_.events, (std::vector<std::pair<std::string, std::string>>{
                             {"refresh:feed-done", "null"}, {"refresh:feed-done", "null"}}));

  const std::int64_t book = add("ebook://abc/book");
  EXPECT_EQ(reply("refresh_feed_cmd", {{"feedId", book}}), "\"电子书无需刷新\"");
  EXPECT_EQ(reply("refresh_feed_cmd", {{"feedId", 99}}), "failed: 订阅源不存在: 99");
  EXPECT_EQ(reply("refresh_feed_cmd", {{"feedId", add(server_.url("/broken.xml"))}}),
            "failed: HTTP 状态异常: 500（网站的服务器出错，请稍后再试）");
  // Still the two from the first feed: the e-book, the unknown id and the failed fetch announced
  // nothing.
  EXPECT_EQ(events_named("refresh:feed-done"), 2u);
}

TEST_F(RefreshCommandsTest, AllFeedsAnswerTheTotalsAndReportEachFeed) {
  EXPECT_EQ(reply("refresh_all", json::object()), R"({"total":0,"failed":0,"new_articles":0})");
  // With no feeds there is nothing to report, so not even a closing event is sent.
  EXPECT_TRUE(app_.events.empty());

  add(server_.url("/feed.xml"));
  add(server_.url("/broken.xml"));
  const std::int64_t muted = add(server_.url("/feed.xml?muted"));
  sql("UPDATE feeds SET muted = 1 WHERE id = ?", muted);
  // Three feeds are stored but the muted one is left out, giving a total of 2. The first brings
  // three articles and the broken one counts as failed.
  EXPECT_EQ(reply("refresh_all", json::object()), R"({"total":2,"failed":1,"new_articles":3})");
  // In a full pass a failed feed is reported too, unlike in a refresh of one feed.
  EXPECT_EQ(events_named("refresh:feed-done"), 2u);
  EXPECT_EQ(events_named("refresh:idle"), 0u);
}

// On a full disk every refresh fails alike: refresh_all does not answer a
// bare count of failures but the cause, in the database family's words, and
// the one-feed refresh and each feed's report say it too.
TEST_F(RefreshCommandsTest, RefreshOnAFullDiskSaysTheDiskIsFull) {
  server_.server().Get(R"(/big/.*)", [](const httplib::Request& req, httplib::Response& res) {
    std::string text = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>T</title>";
    // Twenty items of 4000 characters make about 80,000 bytes for each feed, more than the few
    // pages already in the file are meant to take.
    for (int i = 0; i < 20; ++i)
      text += "<item><guid>" + req.path + std::to_string(i) + "</guid><description>" +
              std::string(4000, 'x') + "</description></item>";
    res.set_content(text + "</channel></rss>", "application/rss+xml");
  });
  std::vector<std::int64_t> feeds;
  for (int i = 0; i < 3; ++i) feeds.push_back(add(server_.url("/big/" + std::to_string(i))));
  // Every connection of the pool stops the file at the pages it has now.
  const auto pages = store::pool::query_value<std::int64_t>(pool(), "PRAGMA page_count");
  ASSERT_TRUE(pages.ok());
  // SQLite keeps max_page_count per connection. All connections are held at once, because one
  // returned early could be handed out again while another stayed unlimited.
  std::vector<store::pool::PooledConnection> all;
  for (std::size_t i = 0; i < pool().options().max_connections; ++i) {
    auto conn = pool().acquire();
    ASSERT_TRUE(conn.ok());
    const std::string limit = "PRAGMA max_page_count = " + std::to_string(*pages);
    ASSERT_TRUE((*conn)->exec_script(limit).ok());
    all.push_back(std::move(*conn));
  }
  // Gives the connections back; the refreshes below need them.
  all.clear();

  const std::string one = reply("refresh_feed_cmd", {{"feedId", feeds[0]}});
  EXPECT_TRUE(one.starts_with("failed: 数据库错误: 磁盘已满，请腾出空间后重试：")) << one;
  // From here on the list holds only what refresh_all reports.
  app_.events.clear();
  const std::string text = reply("refresh_all", json::object());
  EXPECT_TRUE(text.starts_with(
      "failed: 刷新未完成：3 个订阅源失败，数据库错误: 磁盘已满，请腾出空间后重试："))
      << text;
  EXPECT_EQ(events_named("refresh:feed-done"), 3u);
}

// A store that takes no article fails every feed alike: the answer is that
// cause, not a count of failures.
TEST_F(RefreshCommandsTest, RefreshWhoseStoreTakesNoArticleSaysWhy) {
  add(server_.url("/feed.xml"));
  add(server_.url("/feed.xml?2"));
  // Only inserts into articles are refused, so fetching and the other tables go on working and the
  // failure can be traced to this one step.
  sql("CREATE TRIGGER no_articles BEFORE INSERT ON articles "
      "BEGIN SELECT RAISE(ABORT, 'articles refused'); END");
  const std::string text = reply("refresh_all", json::object());
  EXPECT_TRUE(
      text.starts_with("failed: 刷新未完成：2 个订阅源全部失败，数据库无法写入文章：数据库错误: "))
      << text;
  // The trigger's own message has to survive inside the longer reply.
  EXPECT_NE(text.find("articles refused"), std::string::npos) << text;
  sql("DROP TRIGGER no_articles");
  // Two feeds with three items each give 6. The failed pass cannot have kept the ETag: had it done
  // so, the server would have answered 304 and no article would be new.
  EXPECT_EQ(reply("refresh_all", json::object()), R"({"total":2,"failed":0,"new_articles":6})");
}

// A refresh's failure reaches the person twice, as the command's rejection and in the pass's
// report of the feed (the sidebar keeps it); both carry the family's lead before the lower
// component's own words.
TEST_F(RefreshCommandsTest, FailureTextsCarryTheirFamilysLead) {
  server_.server().Get("/torn.xml", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>",
                    "application/rss+xml");
  });
  // Bound and never listening: a connect there is refused at once.
  const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket
  // stays open until the end of the test, so the port is not given to anyone else meanwhile.
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The subscribe dialog shows the first fetch's failure: a bare "HTTP 状态异常:
  // 404" or the parser's "Document is empty" said nothing of the address.
  server_.server().Get("/logo.png", [](const httplib::Request&, httplib::Response& res) {
    // The length is passed explicitly because the text contains zero bytes, at the first of which
    // a plain C string would end: 8 signature bytes, 4 length bytes and 4 letters make 16.
    res.set_content(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png");
  });
  server_.server().Get("/private.xml",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
  // Kept whole so that a row below can drop its first four characters, "http", and put "https" in
  // their place.
  const std::string plain = server_.url("/feed.xml");
  const struct {
    const char* name;
    std::string url;
    std::string lead;
    std::string meaning;  // what refresh_feed_cmd adds for the address
  } cases[] = {
      {"refused", refused + "/feed.xml", "网络请求失败: ", ""},
      {"TLS to a plain server", "https" + plain.substr(4), "网络请求失败: ", ""},
      {"status", server_.url("/broken.xml"), "HTTP 状态异常: 500",
       "（网站的服务器出错，请稍后再试）"},
      {"torn document", server_.url("/torn.xml"), "Feed 解析失败: ", "这个地址的内容不是"},
      {"missing", server_.url("/missing.xml"), "HTTP 状态异常: 404",
       "（这个地址上没有内容，请检查订阅地址是否写对，或网站是否已更换地址）"},
      {"forbidden", server_.url("/private.xml"), "HTTP 状态异常: 403",
       "（网站拒绝了访问，这个地址可能需要登录）"},
      {"a picture", server_.url("/logo.png"), "Feed 解析失败: ",
       "这个地址的内容不是 RSS、Atom 或 JSON Feed 订阅源（可能是图片、文件或别的网页），请检查订阅"
       "地址\n详细信息："},
  };
  // Keyed by feed id, so the check on the events does not depend on the order in which the pass
  // finishes the feeds.
  std::map<std::int64_t, std::string> leads;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = add(c.url);
    const std::string text = reply("refresh_feed_cmd", {{"feedId", id}});
    EXPECT_TRUE(text.starts_with("failed: " + c.lead + c.meaning)) << text;
    leads[id] = c.lead;
  }
  app_.events.clear();
  ASSERT_EQ(reply("refresh_all", json::object()), R"({"total":7,"failed":7,"new_articles":0})");
  for (const auto& [event, payload] : app_.events) {
    if (event != "refresh:feed-done") continue;
    const json done = json::parse(payload);
    const std::string error = done["outcome"]["error"].get<std::string>();
    // Only the lead is compared here; the explanation for the address is required of the command's
    // reply alone.
    EXPECT_TRUE(error.starts_with(leads[done["feed_id"].get<std::int64_t>()])) << payload;
  }
  // Without this count the loop above would also pass if no feed had been reported.
  EXPECT_EQ(events_named("refresh:feed-done"), 7u);
  ::close(closed);
}

}  // namespace

}  // namespace app_commands_refresh_test
