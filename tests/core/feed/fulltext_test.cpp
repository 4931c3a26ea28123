/*
 * Tests how an article's full text is fetched from its link, extracted and stored in place of the
 * feed's teaser. Articles are rows in a test database, and the code under test reads the link and
 * title from there and writes content_html, content_text and fulltext_fetched back. A test
 * therefore serves pages, starts the server, inserts an article with the server's address, runs
 * the fetch and reads the row again. A few tests at the end need no article row and call the
 * extraction functions directly.
 */
#include "core/feed/fulltext.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/feed/parse.h"
#include "core/feed/readability.h"
#include "core/http/client.h"
#include "core/http/http.h"
#include "tests/core/store/open_store.h"
#include "tests/support/http_server.h"
#include "tests/support/paths.h"

namespace core_feed_fulltext_test {

namespace {

using testing_support::LocalHttpServer;

// Reads in binary mode so that pages and the PDF arrive byte for byte. A file that cannot be
// opened reads as empty, and the check reports that by name.
std::string fixture(const std::string& name) {
  std::ifstream in(testing_support::fixtures_dir() + "/fulltext/" + name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  EXPECT_FALSE(buffer.str().empty()) << name;
  return buffer.str();
}

// What an article holds before its fetch. Failure tests compare with it to show that the feed's
// own content was left in place.
constexpr std::string_view kFeedContent = "<p>Teaser from the feed.</p>";

// Members are public because the functions stored in FailureCase call serve through a plain
// FulltextTest reference. The database helpers and pool_ come from OpenStore.
class FulltextTest : public testing_support::OpenStore {
 public:
  void SetUp() override {
    http::set_proxy_url(std::nullopt);
    auto client = feed::fetch::new_shared_client();
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client).value());
    // Articles refer to a feed by id, so this row has to exist before add_article is used.
    feed_id_ = value<std::int64_t>(
        "INSERT INTO feeds (url, title, created_at) VALUES ('https://f.example/rss', 'F', 1) "
        "RETURNING id");
  }

  void serve(const std::string& path, std::string body, std::string type = "text/html",
             int status = 200) {
    server_.server().Get(path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
  // Call it once per test, after the routes are registered. The server is started first because
  // its address is needed for the article's link.
  std::string start_and_url(const std::string& path) {
    server_.start();
    return server_.url(path);
  }

  // Each article gets a new guid from the counter, so several can share a feed. content_text is
  // always "teaser", whatever HTML is passed, and fulltext_fetched is left at its default, which
  // tests expect to read as 0.
  std::int64_t add_article(const std::string& link, const std::string& title = "Title",
                           std::string_view content = kFeedContent) {
    return value<std::int64_t>(
        "INSERT INTO articles (feed_id, guid, link, title, content_html, content_text, "
        "created_at) VALUES (?, ?, ?, ?, ?, 'teaser', 1) RETURNING id",
        feed_id_, "g" + std::to_string(++guid_), link, title, std::string(content));
  }

  // The result carries only success or an error. The extracted text has to be read back from the
  // article's row.
  Result<void> run(std::int64_t id) {
    return feed::fulltext::fetch_article_fulltext(pool_, *client_, id);
  }
  // Gives success a text too, so one string comparison covers both outcomes and a surprising error
  // shows its message.
  std::string message_of(const Result<void>& r) {
    return r.ok() ? "(succeeded)" : error::error_message(r.error());
  }
  std::string html_of(std::int64_t id) {
    return value<std::string>("SELECT content_html FROM articles WHERE id = ?", id);
  }
  std::string text_of(std::int64_t id) {
    return value<std::string>("SELECT content_text FROM articles WHERE id = ?", id);
  }
  int flag_of(std::int64_t id) {
    return value<int>("SELECT fulltext_fetched FROM articles WHERE id = ?", id);
  }

  LocalHttpServer server_;
  std::optional<feed::fetch::SharedHttpClient> client_;
  std::int64_t feed_id_ = 0;
  int guid_ = 0;
};

// One saved page with the phrases that must survive extraction and the page furniture that must
// not. In html_has, "{base}" is replaced by the server's address, which is known only at run time.
struct PageCase {
  const char* fixture;
  const char* title;
  std::vector<std::string> text_has;
  std::vector<std::string> text_lacks;
  std::vector<std::string> html_has;  // kept media, resolved against the link
};

// Runs real extraction over three page layouts. Every phrase is checked on its own, so a failure
// names the lost or leftover part.
TEST_F(FulltextTest, ExtractsTheArticleOfEachSavedPage) {
  const PageCase cases[] = {
      {"news_article.html",
       "Council approves river crossing",
       {"The river district council voted on Tuesday", "Opponents argued",
        "further consultation on the approach ramps"},
       {"Most read", "Comment by", "Subscribe", "Holiday cottages", "All rights reserved",
        "We use cookies", "dataLayer", "Sport"},
       {"src=\"{base}/images/bridge-plan.jpg\""}},
      {"blog_figures_video.html",
       "Restoring a 1960s field radio",
       {"arrived in a box of mixed parts", "Alignment was the last step",
        "As it arrived: dust, rust"},
       {"Share on Social", "Building a valve tester", "Archives", "electronics, slowly"},
       {"src=\"{base}/post/photos/radio-before.jpg\"",
        "src=\"{base}/post/photos/dial-closeup.jpg\"", "data-tl-youtube=\"dQw4w9WgXcQ\"",
        "src=\"{base}/post/media/first-power-on.mp4\"", "poster=\"{base}/post/media/poster.jpg\""}},
      {"many_small_paragraphs.html",
       "Apple crumble, step by step",
       {"Preheat the oven", "Serve it warm with cream", "Double the topping for a crisp crust"},
       {"Our new cookbook", "Aprons, tea towels", "recipes since 2009"},
       {}},
  };
  for (const PageCase& c : cases) serve(std::string("/post/") + c.fixture, fixture(c.fixture));
  std::string base = start_and_url("/");
  // The cases append paths that begin with a slash, so keeping this one would double it.
  base.pop_back();  // the trailing "/"

  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::int64_t id = add_article(base + "/post/" + c.fixture, c.title);
    ASSERT_EQ(message_of(run(id)), "(succeeded)");
    std::string html = html_of(id);
    std::string text = text_of(id);
    // The plain text must be what the stored HTML converts to, so the two columns cannot drift
    // apart.
    EXPECT_EQ(text, feed::parse::html_to_text(html));
    EXPECT_EQ(flag_of(id), 1);
    for (const std::string& marker : c.text_has)
      EXPECT_NE(text.find(marker), std::string::npos) << marker;
    for (const std::string& marker : c.text_lacks)
      EXPECT_EQ(text.find(marker), std::string::npos) << marker;
    for (std::string marker : c.html_has) {
      // 6 is the length of "{base}". One replacement is enough, as no marker holds it twice.
      if (auto at = marker.find("{base}"); at != std::string::npos) marker.replace(at, 6, base);
      EXPECT_NE(html.find(marker), std::string::npos) << marker << "\n" << html;
    }
  }
  // One unconditional GET per article.
  for (const auto& hit : server_.hits()) {
    EXPECT_EQ(hit.headers.count("If-None-Match"), 0u);
    EXPECT_EQ(hit.headers.count("If-Modified-Since"), 0u);
  }
  // Three articles make exactly three requests, so images and videos named in the pages are not
  // downloaded.
  EXPECT_EQ(server_.wait_for_hits(std::size(cases)).size(), std::size(cases));
}

// One way for a fetch to fail and the message it must give. `serve` stays empty where no page is
// needed, as for a missing link or a refused connection.
struct FailureCase {
  const char* name;
  std::function<void(FulltextTest&)> serve;  // may be empty
  std::string link;                          // "{base}" stands for the server
  std::string title;
  std::string message;  // the user text, exactly or as its start
  bool prefix_only = false;
};

// Covers failures before the request, during the transfer and after extraction. Whatever the
// cause, the flag becomes 1 and both content columns stay as the feed delivered them.
TEST_F(FulltextTest, EveryFailureSetsTheFlagAndKeepsTheFeedContent) {
  // Returns a function that registers the route later, because the table is built before a fixture
  // is passed in. It copies its arguments, which are gone by the time it runs.
  auto page = [](std::string path, std::string body, std::string type = "text/html",
                 int status = 200) {
    return [=](FulltextTest& t) { t.serve(path, body, type, status); };
  };
  // A 304 has no body to extract and so counts as an empty response. A page with only an image, or
  // only the article's title, would be poorer than the teaser and is refused. The title matches
  // even with other spacing: "Storm  over\nthe bay" equals "Storm over the bay". The last page is
  // 1024 bytes over the client's body limit.
  const FailureCase cases[] = {
      {"empty link", {}, "", "T", "全文提取失败: 文章无原文链接"},
      {"not found", page("/gone", "missing", "text/html", 404), "{base}/gone", "T",
       "HTTP 状态异常: 404"},
      {"not modified", page("/same", "", "text/html", 304), "{base}/same", "T",
       "全文提取失败: 响应为空"},
      {"white space only", page("/blank", "<html><body>  \n\t </body></html>"), "{base}/blank", "T",
       "全文提取失败: 正文提取为空"},
      {"no article", page("/portal", fixture("no_article.html")), "{base}/portal", "T",
       "全文提取失败: 正文提取为空"},
      {"image only", page("/pic", "<html><body><div><img src=\"a.png\"></div></body></html>"),
       "{base}/pic", "T", "全文提取失败: 原页没有提取到正文，保留订阅源内容"},
      {"title only, other spacing",
       page("/title", "<html><body><h1>Storm  over\nthe bay</h1></body></html>"), "{base}/title",
       "Storm over the bay", "全文提取失败: 原页没有提取到正文，保留订阅源内容"},
      {"not html", page("/doc.pdf", fixture("not_html.pdf"), "application/pdf"), "{base}/doc.pdf",
       "T", "全文提取失败: the document holds no HTML elements"},
      {"not http", {}, "file:///etc/hostname", "T", "网络请求失败: ", true},
      {"connection refused", {}, "http://127.0.0.1:1/x", "T", "网络请求失败: ", true},
      {"body over the cap",
       page("/huge", std::string(http::client::kDefaultBodyLimit + 1024, 'a'), "text/plain"),
       "{base}/huge", "T", "网络请求失败: ", true},
  };
  for (const FailureCase& c : cases) {
    // Calling an empty std::function throws, so rows without a page are skipped.
    if (c.serve) c.serve(*this);
  }
  std::string base = start_and_url("/");
  base.pop_back();

  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string link = c.link;
    if (auto at = link.find("{base}"); at != std::string::npos) link.replace(at, 6, base);
    std::int64_t id = add_article(link, c.title);
    std::string message = message_of(run(id));
    // Here only the fixed start is compared, since the rest comes from the network layer.
    if (c.prefix_only) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    // The flag records that an attempt was made, not that it succeeded.
    EXPECT_EQ(flag_of(id), 1);
    EXPECT_EQ(html_of(id), kFeedContent);
    EXPECT_EQ(text_of(id), "teaser");
  }
}

// The one stored article has another id. Asking for 4242 must fail with a not-found error and must
// not flag the article that does exist.
TEST_F(FulltextTest, UnknownArticleWritesNothing) {
  add_article("https://a.example/1");
  EXPECT_EQ(message_of(run(4242)), "记录不存在: article 4242");
  EXPECT_EQ(value<int>("SELECT COUNT(*) FROM articles WHERE fulltext_fetched = 1"), 0);
}

// The trigger makes every update of the flag column fail. The connection is refused first, then
// setting the flag fails as well, and the caller gets the database error in place of the network
// one. The flag stays 0 because its update was aborted.
TEST_F(FulltextTest, FlagFailureReplacesTheNetworkFailure) {
  std::int64_t id = add_article("http://127.0.0.1:1/x");
  sql("CREATE TRIGGER refuse_flag BEFORE UPDATE OF fulltext_fetched ON articles "
      "BEGIN SELECT RAISE(ABORT, 'flag refused'); END");
  std::string message = message_of(run(id));
  EXPECT_TRUE(message.starts_with("数据库错误: ")) << message;
  EXPECT_NE(message.find("flag refused"), std::string::npos) << message;
  EXPECT_EQ(flag_of(id), 0);
}

// The counterpart of the "title only" failure row: spacing is ignored when the text is compared
// with the title, but letter case is not. A heading in capitals therefore counts as content and
// replaces the teaser.
TEST_F(FulltextTest, TitleDifferingOnlyInCaseIsStored) {
  serve("/p", "<html><body><h1>STORM OVER THE BAY</h1></body></html>");
  std::int64_t id = add_article(start_and_url("/p"), "Storm over the bay");
  ASSERT_EQ(message_of(run(id)), "(succeeded)");
  EXPECT_EQ(text_of(id), "STORM OVER THE BAY");
}

// The server redirects /old/story to /new/deeper/story, but the article keeps its original link as
// the base. So more.html becomes /old/more.html, not /new/deeper/more.html.
TEST_F(FulltextTest, RelativeAddressesResolveAgainstTheLinkNotTheRedirect) {
  server_.server().Get("/old/story", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/new/deeper/story");
  });
  serve("/new/deeper/story",
        "<html><body><article><p>A paragraph long enough to be the article, with a "
        "<a href=\"more.html\">link</a> and <img src=\"pic.jpg\">, both relative.</p>"
        "</article></body></html>");
  std::string link = start_and_url("/old/story");
  std::int64_t id = add_article(link);
  ASSERT_EQ(message_of(run(id)), "(succeeded)");
  std::string html = html_of(id);
  EXPECT_NE(html.find("href=\"" + server_.url("/old/more.html") + "\""), std::string::npos) << html;
  EXPECT_NE(html.find("src=\"" + server_.url("/old/pic.jpg") + "\""), std::string::npos) << html;
}

// The page has no audio player, but the teaser has one, which would be lost when the content is
// replaced. It is added after the extracted article, and its bare `controls` attribute comes back
// as controls="".
TEST_F(FulltextTest, FeedAudioMissingFromThePageIsAppended) {
  serve("/ep", fixture("news_article.html"));
  std::int64_t id =
      add_article(start_and_url("/ep"), "Episode",
                  "<p>Listen:</p><audio controls src=\"https://cdn.example/ep12.mp3\"></audio>");
  ASSERT_EQ(message_of(run(id)), "(succeeded)");
  std::string html = html_of(id);
  EXPECT_TRUE(html.ends_with("<audio controls=\"\" src=\"https://cdn.example/ep12.mp3\"></audio>"))
      << html;
  EXPECT_NE(html.find("The river district council"), std::string::npos);
}

// Puts two loads on extraction at once: ten thousand nested wrappers, where a recursive walk could
// run out of stack, and twenty thousand paragraphs to score. Finding both the first and the last
// paragraph shows that the long part was not cut short.
TEST_F(FulltextTest, HugeDeeplyNestedPageIsExtracted) {
  std::string page = "<html><head><title>Big</title></head><body>";
  for (int i = 0; i < 10000; ++i) page += "<div class=\"wrap\">";
  page += "<p>The deep part of the page, still readable after ten thousand wrappers.</p>";
  for (int i = 0; i < 10000; ++i) page += "</div>";
  page += "<div class=\"article-body\">";
  for (int i = 0; i < 20000; ++i) {
    page += "<p>Paragraph " + std::to_string(i) +
            " of a very long report, with commas, clauses, and enough words to score.</p>";
  }
  page += "</div></body></html>";
  // Guards the test itself against a page that has become too small. The paragraphs take about 94
  // bytes each, close to 1.9 million in all.
  ASSERT_GT(page.size(), 1'500'000u);
  serve("/big", page);
  std::int64_t id = add_article(start_and_url("/big"), "Big");
  ASSERT_EQ(message_of(run(id)), "(succeeded)");
  std::string text = text_of(id);
  EXPECT_NE(text.find("Paragraph 0 of a very long report"), std::string::npos);
  EXPECT_NE(text.find("Paragraph 19999 of a very long report"), std::string::npos);
}

// Calls the extractors without server or database. A base address that does not parse, a text
// without HTML elements and a page with too many elements each give an error.
TEST(ExtractReadableTest, RefusesWhatIsNoPage) {
  auto bad_url = feed::fulltext::extract_readable("<p>x</p>", "not a url");
  ASSERT_FALSE(bad_url.ok());
  EXPECT_TRUE(bad_url.error().is(error::Kind::Fulltext));

  auto json = feed::fulltext::extract_readable("{\"items\": [1, 2, 3]}", "https://a.example/");
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().text(), feed::readability::kNotHtmlText);

  feed::readability::Options limited;
  // The markup writes only nine elements, one div and eight paragraphs, but an HTML parser adds
  // html, head and body around them, which passes ten.
  limited.max_elements = 10;
  auto big = feed::readability::extract_main_content(
      "<div><p>a</p><p>b</p><p>c</p><p>d</p><p>e</p><p>f</p><p>g</p><p>h</p></div>",
      "https://a.example/", limited);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().is(error::Kind::Fulltext));
}

// Only the tags go; what stands between them stays. The name matches in any case and with
// attributes, but has to end there, so <noscripts> is another tag. A tag without its closing
// bracket is left as text.
TEST(StripNoscriptTagsTest, DropsOnlyNoscriptTags) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"<noscript><img src=a></noscript>", "<img src=a>"},
      {"a<NoScript class=\"x\" >b</NOSCRIPT  >c", "abc"},
      {"<noscripts>keep</noscripts>", "<noscripts>keep</noscripts>"},
      {"<noscript\xC3\xA9>keep", "<noscript\xC3\xA9>keep"},  // a letter: no word boundary
      {"<noscript", "<noscript"},                            // never closed
      {"<p>plain</p>", "<p>plain</p>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(feed::fulltext::strip_noscript_tags(row.in), row.out);
  }
}

// Of twelve new articles only the first ten are tried. The one at index 1 has no link, uses up one
// of the ten places and sends nothing, which leaves nine requests.
TEST_F(FulltextTest, NewArticlesGetTheFirstTenFullTextsAndOneFailureDoesNotStopThem) {
  server_.server().Get(R"(/story/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const std::string n = req.matches[1];
    res.set_content("<html><body><article><h1>Story " + n + "</h1><p>The whole of story " + n +
                        ", as the site tells it.</p></article></body></html>",
                    "text/html");
  });
  std::string base = start_and_url("/");
  base.pop_back();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 12; ++i) {
    // The second article has no link: its attempt fails and the loop goes on.
    ids.push_back(add_article(i == 1 ? "" : base + "/story/" + std::to_string(i)));
  }

  // Reports no result for the batch, so the outcome of each article is read from its row.
  feed::fulltext::fetch_new_fulltexts(pool_, *client_, ids);

  EXPECT_EQ(server_.wait_for_hits(9).size(), 9u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    // The failed article at index 1 is flagged too. The last two, at 10 and 11, stay at 0 and keep
    // their teaser.
    EXPECT_EQ(flag_of(ids[i]), i < 10 ? 1 : 0);
    const bool fetched = i < 10 && i != 1;
    EXPECT_EQ(text_of(ids[i]).find("The whole of story") != std::string::npos, fetched);
  }
}

}  // namespace

}  // namespace core_feed_fulltext_test
