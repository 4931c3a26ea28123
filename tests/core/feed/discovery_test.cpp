/*
 * Tests how a feed is found from a web page: which links in the HTML are candidates, when a text
 * passes for HTML, and how a probe requests candidates until one parses as a feed. The link and
 * HTML tests work on strings alone, while the probe tests talk to local HTTP servers that record
 * their hits. A probe test registers its routes, starts the server and then probes, because page
 * addresses are built from the running server. The order of the recorded paths is what shows which
 * stage made each request.
 */
#include "core/feed/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/http/http.h"
#include "tests/support/http_server.h"

namespace core_feed_discovery_test {

namespace {

using feed::discovery::find_feed_links;
using feed::discovery::looks_like_html;
using testing_support::LocalHttpServer;

// The smallest feed the probe tests need: its title "Found" and its single item are what a
// successful probe is checked against.
constexpr const char* kRss =
    "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Found</title>"
    "<link>https://example.com/</link><item><title>One</title><guid>1</guid></item>"
    "</channel></rss>";

// Turns the URLs into text so that a whole result can be compared with a list of literals in one
// assertion. Order and duplicates are kept, as tests depend on both.
std::vector<std::string> hrefs(const std::vector<url::Url>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) out.push_back(u.href());
  return out;
}

// `page` must be a valid absolute URL, because the parse result is unwrapped without a check.
// Relative links are resolved against it.
std::vector<std::string> links_of(const std::string& html, const std::string& page) {
  return hrefs(find_feed_links(html, url::parse(page).value()));
}

// The page is /blog/post, so a relative "a" becomes /blog/a. A link element needs both the
// alternate token and a feed type: /rss without a type does not count, though an anchor with that
// path does. Anchor paths match in any case, but /feeds is no match for feed. Queries are kept and
// fragments are cut off. The first base element wins, and a javascript base leaves the page
// address in force.
TEST(FindFeedLinks, QualifiesByRelTypeOrAnchorPath) {
  struct Row {
    const char* name;
    std::string html;
    std::vector<std::string> expected;
  } rows[] = {
      {"rss link",
       R"(<link rel="alternate" type="application/rss+xml" href="/feed.xml">)",
       {"https://example.com/feed.xml"}},
      {"rel and type in any case, type with parameters",
       R"(<link rel="Alternate" type="Application/Atom+XML; charset=utf-8" href="a">)",
       {"https://example.com/blog/a"}},
      {"alternate among other tokens",
       R"(<link rel="alternate feed" type="application/rss+xml" href="b">)",
       {"https://example.com/blog/b"}},
      {"no type, or text/xml, or not alternate",
       R"(<link rel="alternate" href="/x"><link rel="alternate" type="text/xml" href="/y">
          <link rel="stylesheet" type="application/rss+xml" href="/z">
          <link rel="alternate" href="/rss">)",
       {}},
      {"anchor paths",
       R"(<a href="/blog/feed/">1</a><a href="/RSS.XML?x=1">2</a><a href="/feeds">3</a>
          <a href="/">4</a><a href="/atom.xml#top">5</a>)",
       {"https://example.com/blog/feed/", "https://example.com/RSS.XML?x=1",
        "https://example.com/atom.xml"}},
      {"links before anchors",
       R"(<a href="/rss">a</a><link rel="alternate" type="application/json" href="/j">)",
       {"https://example.com/j", "https://example.com/rss"}},
      {"base element",
       R"(<base href="https://cdn.example.com/site/"><base href="https://other.test/">
          <link rel="alternate" type="application/rss+xml" href="rss.xml">)",
       {"https://cdn.example.com/site/rss.xml"}},
      {"script base ignored",
       R"x(<base href="javascript:alert(1)">
          <link rel="alternate" type="application/rss+xml" href="rss.xml">)x",
       {"https://example.com/blog/rss.xml"}},
      {"non-http targets and fragments",
       R"x(<a href="mailto:a@b.c/rss">m</a><a href="javascript:void('/rss')">j</a>
          <a href="data:text/plain,feed">d</a><a href="ftp://example.com/rss">f</a>
          <a href=" https://example.com/rss#top ">r</a>)x",
       {"https://example.com/rss"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(links_of(row.html, "https://example.com/blog/post"), row.expected);
  }
}

// The page holds 15 anchors followed by 11 link elements, the last repeating /l0. Links go first
// although they come later in the text, so they fill places 0 to 10, and only the first anchor
// still fits under the limit of 12.
TEST(FindFeedLinks, KeepsTheFirstTwelveLinksFirst) {
  std::string html;
  for (int i = 0; i < 15; ++i) html += "<a href=\"/a" + std::to_string(i) + "/rss\">a</a>";
  for (int i = 0; i < 10; ++i) {
    html += "<link rel=alternate type=application/rss+xml href=\"/l" + std::to_string(i) + "\">";
  }
  html += "<link rel=alternate type=application/rss+xml href=\"/l0\">";  // duplicates stay
  const auto links = links_of(html, "https://example.com/");
  ASSERT_EQ(links.size(), 12u);
  EXPECT_EQ(links[0], "https://example.com/l0");
  EXPECT_EQ(links[10], "https://example.com/l0");
  EXPECT_EQ(links[11], "https://example.com/a0/rss");
}

// An HTML content type settles the answer, even for "{}" or an empty text. With another type or
// none, the start of the text decides, after byte order marks and white space have been skipped. A
// doctype, html or head tag is enough there, but a body tag or an unfinished "<htm" is not.
TEST(LooksLikeHtml, ByContentTypeThenByText) {
  struct Row {
    const char* text;
    std::optional<std::string_view> type;
    bool expected;
  } rows[] = {
      {"{}", "text/html; charset=utf-8", true},
      {"", " Application/XHTML+XML ", true},
      {"\xEF\xBB\xBF\xEF\xBB\xBF \n<!DOCTYPE HTML><p>", std::nullopt, true},
      {"\xE3\x80\x80<HTML lang=en>", "text/plain", true},
      {"<head><title>", "application/xml", true},
      {"<?xml version=\"1.0\"?><rss/>", "application/rss+xml", false},
      {"<body>", std::nullopt, false},
      {"<htm", std::nullopt, false},
      {"text/html", std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(looks_like_html(row.text, row.type), row.expected);
  }
}

// Gives each probe test its own client and two local servers. Members are destroyed in reverse
// order, so the client goes first and the servers outlive its connections.
class ProbeSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the client is built, so that requests go straight to the local servers
    // whatever proxy was set earlier.
    http::set_proxy_url(std::nullopt);
    auto client = feed::fetch::new_shared_client();
    // A fatal failure here makes the framework skip the test body, so tests may dereference
    // client_ without checking it.
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client).value());
  }

  static void serve(LocalHttpServer& server, const std::string& path, int status,
                    std::string body = {}, std::string type = "text/html") {
    // Captures by value because the handler runs on a server thread long after serve has returned
    // and its parameters are gone.
    server.server().Get(path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
  void serve(const std::string& path, int status, std::string body = {},
             std::string type = "text/html") {
    serve(server_, path, status, std::move(body), std::move(type));
  }
  void serve_feed(const std::string& path) { serve(path, 200, kRss, "application/rss+xml"); }

  // Runs the probe as if `page_text` had already been downloaded from `page_path`. The server
  // therefore sees only the requests that the probe itself makes.
  Result<feed::discovery::DiscoveredFeed> probe(
      const std::string& page_path, const std::string& page_text,
      std::chrono::steady_clock::duration deadline = feed::discovery::kDeadline) {
    return feed::discovery::probe_site(server_.url(page_path), page_text, *client_, deadline);
  }

  // Request paths in order, once `count` are recorded; a short extra wait
  // lets a stray further request show up too.
  std::vector<std::string> paths(std::size_t count) {
    server_.wait_for_hits(count);
    std::vector<std::string> out;
    // Asks for one hit more than expected. In a passing test it does not come, so the call waits
    // its 100 ms and gives back the hits there are.
    for (const auto& hit : server_.wait_for_hits(count + 1, std::chrono::milliseconds(100))) {
      out.push_back(hit.path);
    }
    return out;
  }

  static std::string feed_link(const std::string& href) {
    return "<link rel=\"alternate\" type=\"application/rss+xml\" href=\"" + href + "\">";
  }

  LocalHttpServer server_;
  LocalHttpServer other_server_;  // another site; stops after the client is gone
  std::optional<feed::fetch::SharedHttpClient> client_;
};

// The reported url is the link as found, without its #x, while final_url, ETag and Last-Modified
// belong to the response after the redirect. The two recorded hits are the two hops of one fetch,
// so no other candidate was tried.
TEST_F(ProbeSiteTest, PageLinkThatParsesIsTheOnlyRequest) {
  server_.server().Get("/feed.xml", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/real.xml");
  });
  server_.server().Get("/real.xml", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("ETag", "\"v1\"");
    res.set_header("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT");
    res.set_content(kRss, "text/plain");  // any type: the parser decides
  });
  server_.start();

  auto found = probe("/blog/post", "<html><head>" + feed_link("/feed.xml#x") + "</head></html>");
  ASSERT_TRUE(found.ok()) << error::error_message(found.error());
  EXPECT_EQ(found->url, server_.url("/feed.xml"));
  EXPECT_EQ(found->final_url, server_.url("/real.xml"));
  EXPECT_EQ(found->feed.title, "Found");
  ASSERT_EQ(found->feed.articles.size(), 1u);
  EXPECT_EQ(found->etag, "\"v1\"");
  EXPECT_EQ(found->last_modified, "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(paths(2), (std::vector<std::string>{"/feed.xml", "/real.xml"}));
}

TEST_F(ProbeSiteTest, StagesRunInOrderWithinElevenRequests) {
  server_.start();  // every path answers 404
  auto found = probe("/blog/", "<html><body>" + feed_link("/blog/") + "no feed</body></html>");
  ASSERT_FALSE(found.ok());
  EXPECT_TRUE(found.error().is(error::Kind::FeedDiscovery));
  EXPECT_EQ(error::error_message(found.error()),
            "该地址是网页，但未找到可用的 RSS、Atom 或 JSON Feed；请检查网站是否提供订阅源，"
            "并尝试填写订阅源地址");
  // The page itself (linked to itself) is never fetched; the root comes
  // first, then the page's directory, then the root's well-known paths
  // until the budget is spent.
  EXPECT_EQ(paths(11),
            (std::vector<std::string>{"/", "/blog/feed.xml", "/blog/rss.xml", "/blog/atom.xml",
                                      "/blog/feed/", "/blog/feed.json", "/blog/rss", "/feed.xml",
                                      "/rss.xml", "/atom.xml", "/feed/"}));
}

// A candidate that answers 200 with HTML is passed over just like one that answers 404. The third
// link differs from the first only in its fragment, so it is not requested twice. With the page's
// links used up, the root page is read and its own link leads to the feed.
TEST_F(ProbeSiteTest, FailingCandidatesAreSkippedAndRootLinksFollowed) {
  serve("/html", 200, "<html><body>Not found</body></html>");
  serve("/gone", 404);
  serve("/", 200, "<!doctype html><title>Home</title>" + feed_link("/real.xml"));
  serve_feed("/real.xml");
  server_.start();

  const std::string page = feed_link("/html") + feed_link("/gone") + feed_link("/html#again");
  auto found = probe("/post", page);
  ASSERT_TRUE(found.ok()) << error::error_message(found.error());
  EXPECT_EQ(found->url, server_.url("/real.xml"));
  EXPECT_EQ(paths(4), (std::vector<std::string>{"/html", "/gone", "/", "/real.xml"}));
}

// The given page already is the root, so its text is not downloaded again and the well-known names
// come at once. /feed.xml answers 404, /rss.xml parses, and the search ends there.
TEST_F(ProbeSiteTest, RootPageIsNotFetchedAgain) {
  serve_feed("/rss.xml");
  server_.start();
  auto found = probe("/", "<html><body>home</body></html>");
  ASSERT_TRUE(found.ok()) << error::error_message(found.error());
  EXPECT_EQ(paths(2), (std::vector<std::string>{"/feed.xml", "/rss.xml"}));
}

// The 20 links are more than the budget allows. Requests stop after /l0 to /l10, which is eleven,
// so neither the root page nor a well-known path gets a turn.
TEST_F(ProbeSiteTest, ManyLinksStopAtTheBudget) {
  std::string page;
  for (int i = 0; i < 20; ++i) page += feed_link("/l" + std::to_string(i));
  server_.start();
  auto found = probe("/post", page);
  ASSERT_FALSE(found.ok());
  EXPECT_TRUE(found.error().is(error::Kind::FeedDiscovery));
  const auto requested = paths(11);
  ASSERT_EQ(requested.size(), 11u);
  EXPECT_EQ(requested.front(), "/l0");
  EXPECT_EQ(requested.back(), "/l10");
}

// The root redirects to another site, and the well-known names are tried there before the old
// host. Both hosts serve a valid /feed.xml, so a wrong order would still find a feed; only the
// address in the result and the single hit on the old host tell the two apart.
TEST_F(ProbeSiteTest, WellKnownPathsTryTheRedirectedRootFirst) {
  LocalHttpServer& blog = other_server_;
  serve(blog, "/", 200, "<html><body>blog home</body></html>");
  serve(blog, "/feed.xml", 200, kRss, "application/rss+xml");
  blog.start();
  server_.server().Get(
      "/", [blog_root = blog.url("/")](const httplib::Request&, httplib::Response& res) {
        res.status = 301;
        res.set_header("Location", blog_root);
      });
  serve_feed("/feed.xml");  // on the old host; must not be reached first
  server_.start();

  auto found = probe("/post", "<html></html>");
  ASSERT_TRUE(found.ok()) << error::error_message(found.error());
  EXPECT_EQ(found->url, blog.url("/feed.xml"));
  EXPECT_EQ(paths(1), (std::vector<std::string>{"/"}));
}

// The page address has no scheme. The error is of kind Url, not FeedDiscovery, and it comes before
// any request, even though the page text holds a usable link.
TEST_F(ProbeSiteTest, BadPageUrlFetchesNothing) {
  server_.start();
  auto found = feed::discovery::probe_site("example.com/page", feed_link("/rss"), *client_);
  ASSERT_FALSE(found.ok());
  EXPECT_TRUE(found.error().is(error::Kind::Url));
  EXPECT_TRUE(server_.hits().empty());
}

// The deadline covers the whole probe, not each request. The handler can hold its answer for 500 x
// 10 ms = 5 s, so finishing under 2.5 s shows that the pending request was dropped at 300 ms.
// /later would succeed, but no time is left to ask for it.
TEST_F(ProbeSiteTest, DeadlineDropsTheRequestInFlight) {
  std::atomic<bool> released{false};
  server_.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 500 && !released; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    res.set_content(kRss, "application/rss+xml");
  });
  serve_feed("/later");
  server_.start();

  const auto started = std::chrono::steady_clock::now();
  auto found =
      probe("/post", feed_link("/slow") + feed_link("/later"), std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(found.ok());
  EXPECT_TRUE(found.error().is(error::Kind::FeedDiscovery));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  // Lets the handler return now instead of sitting out the rest of its five seconds.
  released = true;
  server_.wait_for_hits(1);
  EXPECT_EQ(server_.hit_count("/later"), 0u);
}

}  // namespace

}  // namespace core_feed_discovery_test
