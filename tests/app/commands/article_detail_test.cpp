/*
 * Exercises the get_article and fetch_fulltext commands by name with JSON payloads and compares
 * the replies with what the store holds. Each test starts from a fixture with one feed, adds the
 * articles it needs and reads successes and failures through the same helper. Pages for the
 * full-text fetch come from a local HTTP server, whose routes are registered before it starts. One
 * test bypasses the command table and calls article_detail directly with an article built in
 * memory.
 */
#include "app/commands/article_detail.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "core/http/http.h"
#include "tests/app/commands/command_test.h"
#include "tests/support/http_server.h"

namespace app_commands_article_detail_test {

namespace {

using nlohmann::json;

constexpr std::string_view kMedia =
    R"(<p>Look</p><script>alert(1)</script><img src="/pic.png"><video src="clip.mp4"></video>)";

class ArticleDetailCommandsTest : public testing_support::CommandTest {
 protected:
  ArticleDetailCommandsTest() {
    // Fetches have to reach the local server directly, so no proxy may be in force.
    http::set_proxy_url(std::nullopt);
    commands::article_detail::register_article_detail_commands(table_);
    // One request per connection: stopping the server would otherwise wait out the idle one.
    server_.server().set_keep_alive_max_count(1);
    // Every article that add() inserts hangs on feed 1, and the media_proxy flag that tests switch
    // on belongs to this row.
    sql("INSERT INTO feeds (id, url, title, created_at) VALUES"
        " (1, 'https://a.example/feed', 'Feed A', 1)");
  }

  // RETURNING id hands the new row's key back through value(), so tests need not choose ids. The
  // counter gives each row its own guid within a test: g1, g2 and so on.
  std::int64_t add(const std::string& link, std::string_view html = kMedia) {
    return value<std::int64_t>(
        "INSERT INTO articles (feed_id, guid, link, title, content_html, content_text, created_at)"
        " VALUES (1, ?, ?, 'Storm', ?, 'feed text', 5) RETURNING id",
        "g" + std::to_string(++guid_), link, std::string(html));
  }
  // The reply as parsed JSON, or the failure text prefixed with "failed: ".
  json reply(const std::string& name, std::int64_t id) {
    // On failure r.json is itself a quoted JSON string, so it is parsed before the prefix goes on;
    // any other JSON type there would throw.
    auto r = call(name, json{{"articleId", id}}.dump());
    return r.ok ? json::parse(r.json) : json("failed: " + json::parse(r.json).get<std::string>());
  }

  testing_support::LocalHttpServer server_;
  int guid_ = 0;
};

// The whole reply is compared as text, so key order counts as well as values. content_html keeps
// its onclick, while sanitized_html loses it, has /x resolved against the article's link and gains
// a rel attribute. pinned and ai_tag are stored but do not appear in the reply. The row starts
// read and unstarred, so read + starred must still be 1 afterwards.
TEST_F(ArticleDetailCommandsTest, GetArticleRepliesTheStoredRowBesideItsSanitisedCopy) {
  sql("INSERT INTO articles (id, feed_id, guid, link, title, author, published_at, content_html,"
      " content_text, summary, read, starred, created_at, image_url, last_read_at, pinned, ai_tag)"
      " VALUES (7, 1, 'g7', 'https://a.example/p/7', 'T', 'Ann', 42,"
      " '<p onclick=\"x()\">Hi <a href=\"/x\">x</a></p>', 'Hi x', 'S', 1, 0, 5, 'i.png', 43, 1,"
      " 'tag')");
  EXPECT_EQ(call("get_article", R"({"articleId":7})").json,
            R"({"id":7,"feed_id":1,"guid":"g7","link":"https://a.example/p/7","title":"T",)"
            R"("author":"Ann","published_at":42,)"
            R"("content_html":"<p onclick=\"x()\">Hi <a href=\"/x\">x</a></p>",)"
            R"("content_text":"Hi x","summary":"S","read":true,"starred":false,"created_at":5,)"
            R"("feed_title":"Feed A","image_url":"i.png","last_read_at":43,)"
            R"("fulltext_fetched":false,"sanitized_html":"<p>Hi <a href=\"https://a.example/x\")"
            R"( rel=\"noopener noreferrer nofollow\">x</a></p>"})");
  // Opening never marks it.
  EXPECT_EQ(value<std::int64_t>("SELECT read + starred FROM articles WHERE id = 7"), 1);
}

// The same article is opened twice with only the feed's flag changed in between, so the flag has
// to be looked up on each call. An address is made absolute first and then percent-encoded whole
// into u, which is why clip.mp4 shows up with its /post/ directory.
TEST_F(ArticleDetailCommandsTest, MediaGoThroughTheProxyOnlyWhileTheFeedAsks) {
  const std::int64_t id = add("https://a.example/post/1");
  const json plain = reply("get_article", id);
  const std::string shown = plain["sanitized_html"];
  EXPECT_EQ(shown.find("<script"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"(src="https://a.example/pic.png")"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("viruvi"), std::string::npos) << shown;

  sql("UPDATE feeds SET media_proxy = 1 WHERE id = 1");
  const json proxied = reply("get_article", id);
  const std::string routed = proxied["sanitized_html"];
  EXPECT_NE(routed.find(R"(src="http://viruvi.test/?u=https%3A%2F%2Fa.example%2Fpic.png")"),
            std::string::npos)
      << routed;
  EXPECT_NE(routed.find(R"(src="http://viruvi.test/?u=https%3A%2F%2Fa.example%2Fpost%2Fclip.mp4")"),
            std::string::npos)
      << routed;
  EXPECT_EQ(routed.find("<script"), std::string::npos) << routed;
  // The rewrite touches only the sanitised copy: the reply's content_html and the stored column
  // both keep the original markup, script included.
  EXPECT_EQ(proxied["content_html"], kMedia);
  EXPECT_EQ(value<std::string>("SELECT content_html FROM articles WHERE id = ?", id), kMedia);
}

TEST_F(ArticleDetailCommandsTest, DetailOfAnArticleWhoseFeedIsGoneSkipsTheRewrite) {
  store::Article article;
  // No feed has this id, so there is no media_proxy flag to consult. The call must still succeed,
  // resolving p.png against the link and leaving the proxy base it was given unused.
  article.feed_id = 404;
  article.link = "https://a.example/";
  article.content_html = R"(<img src="p.png">)";
  auto detail = commands::article_detail::article_detail(article, pool(), "http://viruvi.test");
  ASSERT_TRUE(detail.ok()) << detail.error().text();
  EXPECT_EQ(detail->sanitized_html.find("viruvi"), std::string::npos) << detail->sanitized_html;
  EXPECT_NE(detail->sanitized_html.find("https://a.example/p.png"), std::string::npos);
}

TEST_F(ArticleDetailCommandsTest, UnknownIdsAnswerThePlainTextOrTheFetchError) {
  // Zero, negative and merely absent ids all count as not found, but each command words that
  // failure in its own way.
  for (const std::int64_t id : {std::int64_t{0}, std::int64_t{-3}, std::int64_t{999}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(reply("get_article", id), "failed: 文章不存在: " + std::to_string(id));
    EXPECT_EQ(reply("fetch_fulltext", id), "failed: 记录不存在: article " + std::to_string(id));
  }
  const struct {
    const char* command;
    const char* payload;
    const char* text;
  } cases[] = {
      {"get_article", "{}",
       "invalid args `articleId` for command `get_article`: command get_article missing "
       "required key articleId"},
      {"fetch_fulltext", R"({"articleId":"7"})",
       "invalid args `articleId` for command `fetch_fulltext`: "},
      {"get_article", R"({"articleId":1.5})", "invalid args `articleId`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = call(c.command, c.payload);
    EXPECT_FALSE(r.ok);
    // rfind from position 0 can match only at the very start, so a case may give just the opening
    // of a message, as the one for 1.5 does.
    EXPECT_EQ(json::parse(r.json).get<std::string>().rfind(c.text, 0), 0u) << r.json;
  }
}

TEST_F(ArticleDetailCommandsTest, FetchFulltextStoresThePageAndAnswersItEveryTime) {
  std::string body =
      "<html><head><title>Storm</title></head><body><nav>Menu</nav><article>"
      "<h1>Storm</h1>";
  // Six copies make the article text far longer than the navigation, whose "Menu" must not survive
  // extraction.
  for (int i = 0; i < 6; ++i) {
    body +=
        "<p>The storm crossed the bay on Tuesday night and the harbour wall held, though the "
        "boats moored along the outer jetty were thrown against each other for hours.</p>";
  }
  body += R"(<img src="/big.jpg"></article></body></html>)";
  // The handler holds body by reference and runs once the server is up, so body must be complete
  // before start() and stay unchanged after it.
  server_.server().Get("/post", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "text/html");
  });
  server_.start();
  sql("UPDATE feeds SET media_proxy = 1 WHERE id = 1");
  const std::int64_t id = add(server_.url("/post"));

  // The second round asks again for an article already marked as fetched. The hit count must then
  // reach 2, so a stored text does not replace a new request.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const json detail = reply("fetch_fulltext", id);
    // A failure reply is a string, and the key lookups below would throw on it, so the test stops
    // here instead.
    ASSERT_TRUE(detail.is_object()) << detail;
    EXPECT_EQ(detail["fulltext_fetched"], true);
    const std::string html = detail["content_html"];
    EXPECT_NE(html.find("harbour wall held"), std::string::npos) << html;
    EXPECT_EQ(html.find("Menu"), std::string::npos) << html;
    EXPECT_EQ(detail["content_text"],
              value<std::string>("SELECT content_text FROM articles WHERE id = ?", id));
    const std::string shown = detail["sanitized_html"];
    EXPECT_NE(shown.find("harbour wall held"), std::string::npos);
    EXPECT_NE(shown.find("http://viruvi.test/?u=http%3A%2F%2F127.0.0.1"), std::string::npos)
        << shown;
    EXPECT_EQ(server_.wait_for_hits(round).size(), static_cast<std::size_t>(round));
  }
}

// Covers three ways to fail: no link to fetch, a page holding only an image, and an HTTP error
// status.
TEST_F(ArticleDetailCommandsTest, FailedFetchAnswersOnlyItsTextAndLeavesTheMark) {
  server_.server().Get("/pic", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<html><body><div><img src="a.png"></div></body></html>)", "text/html");
  });
  server_.server().Get("/gone", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("missing", "text/html");
  });
  server_.start();
  const struct {
    std::string link;
    std::string text;
  } cases[] = {
      {"", "failed: 全文提取失败: 文章无原文链接"},
      {server_.url("/pic"), "failed: 全文提取失败: 原页没有提取到正文，保留订阅源内容"},
      {server_.url("/gone"), "failed: HTTP 状态异常: 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // A fresh article for each case keeps a mark set by one failure from showing up in the next.
    const std::int64_t id = add(c.link);
    EXPECT_EQ(reply("fetch_fulltext", id), c.text);
    const json after = reply("get_article", id);
    // The mark is set even though the fetch failed, while both content fields keep what the feed
    // delivered.
    EXPECT_EQ(after["fulltext_fetched"], true);
    EXPECT_EQ(after["content_html"], kMedia);
    EXPECT_EQ(after["content_text"], "feed text");
  }
}

}  // namespace

}  // namespace app_commands_article_detail_test
