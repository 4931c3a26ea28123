/*
 * Tests one feed download from request to outcome: the headers sent, the response fields handed
 * back, and the kind of error for each way to fail. The fixture pairs a shared client with a local
 * server that records its hits. Tests register routes, start the server, fetch, and then look at
 * both the outcome and the recorded requests. An outcome is either a fetched response, a
 * not-modified marker or an error, and status errors are kept apart from network errors.
 */
#include "core/feed/fetch.h"

#include <gtest/gtest.h>

#include <string>

#include "core/http/http.h"
#include "tests/support/compress.h"
#include "tests/support/http_server.h"

namespace core_feed_fetch_test {

namespace {

using testing_support::LocalHttpServer;

// Holds the server and client of one test. The client is declared last and so destroyed first,
// while the server is still there.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the client is built, so that an earlier proxy setting cannot divert the
    // local requests.
    http::set_proxy_url(std::nullopt);
    auto client = feed::fetch::new_shared_client();
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client).value());
  }

  void start() { server_.start(); }

  // Serves `body` at `path` with the given status and extra headers.
  void serve(const std::string& path, int status, std::string body = {},
             httplib::Headers headers = {}) {
    server_.server().Get(path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      for (const auto& [k, v] : headers) res.set_header(k, v);
      // Set directly because set_content would add a Content-Type as well. The response then has
      // just the type listed in `headers`, and the /empty case needs a response without one.
      res.body = body;
    });
  }

  // /hop/N redirects to /hop/N-1; /hop/0 answers "end".
  void serve_redirect_chain() {
    server_.server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("end", "text/plain");
        return;
      }
      res.status = 302;
      // Marks each redirect with an ETag that the last response lacks, so a value carried over
      // from a hop can be noticed.
      res.set_header("ETag", "\"hop\"");
      res.set_header("Location", "/hop/" + std::to_string(n - 1));
    });
  }

  Result<feed::fetch::FetchOutcome> fetch(const std::string& url,
                                          const feed::fetch::FetchValidators& v = {}) {
    return feed::fetch::fetch(*client_, url, v);
  }

  // Uses EXPECT because ASSERT works only in functions that return void. After an error or a
  // not-modified outcome it returns an empty value, so the caller's comparisons run without
  // unwrapping a missing response.
  feed::fetch::Fetched fetched(const std::string& url) {
    auto outcome = fetch(url);
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : error::error_message(outcome.error()));
    if (!outcome.ok() || !std::holds_alternative<feed::fetch::Fetched>(*outcome)) return {};
    return std::get<feed::fetch::Fetched>(std::move(outcome).value());
  }

  LocalHttpServer server_;
  std::optional<feed::fetch::SharedHttpClient> client_;
};

// Each validator goes out as its own header, unchanged, and a missing one sends no header at all.
// The 304 gives the same outcome in all three rows.
TEST_F(FetchTest, ValidatorsBecomeConditionalHeaders) {
  serve("/feed", 304);
  start();
  struct Row {
    const char* name;
    std::optional<std::string> etag, last_modified;
  } rows[] = {
      {"etag only", "\"v1\"", std::nullopt},
      {"both", "\"v2\"", "Wed, 21 Oct 2015 07:28:00 GMT"},
      {"neither", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this, at(0) below would be the first row's request each time.
    server_.clear_hits();
    auto outcome = fetch(server_.url("/feed"), {row.etag, row.last_modified});
    ASSERT_TRUE(outcome.ok());
    EXPECT_TRUE(std::holds_alternative<feed::fetch::NotModified>(*outcome));
    const auto hit = server_.wait_for_hits(1).at(0);
    EXPECT_EQ(hit.headers.count("If-None-Match"), row.etag ? 1u : 0u);
    EXPECT_EQ(hit.headers.count("If-Modified-Since"), row.last_modified ? 1u : 0u);
    if (row.etag) {
      EXPECT_EQ(hit.headers.find("If-None-Match")->second, *row.etag);
    }
  }
}

TEST_F(FetchTest, FetchedCarriesHeadersAndSendsClientDefaults) {
  serve("/feed", 200, "<rss/>",
        {{"ETag", "\"abc\""},
         {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"},
         {"Content-Type", "application/rss+xml; charset=utf-8"}});
  serve("/empty", 200, "", {{"ETag", ""}});
  // This ETag has a byte outside ASCII. Such a value is reported as missing, and the fetch itself
  // still succeeds.
  serve("/latin", 200, "x", {{"ETag", "caf\xE9"}});
  start();

  const auto feed = fetched(server_.url("/feed"));
  EXPECT_EQ(feed.body, "<rss/>");
  EXPECT_EQ(feed.final_url, server_.url("/feed"));
  EXPECT_EQ(feed.etag, "\"abc\"");
  EXPECT_EQ(feed.last_modified, "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(feed.content_type, "application/rss+xml; charset=utf-8");

  const auto hit = server_.wait_for_hits(1).at(0);
  // The exact text is compared, version included, so a change of the client's version has to be
  // made here too.
  EXPECT_EQ(hit.headers.find("User-Agent")->second, "Velthorn/0.2.4");
  EXPECT_EQ(hit.headers.find("Accept")->second, "*/*");
  // Only codings that the client can decode may be offered; CompressedBodiesArriveDecoded covers
  // both.
  EXPECT_EQ(hit.headers.find("Accept-Encoding")->second, "gzip,br");

  const auto empty = fetched(server_.url("/empty"));
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.content_type, std::nullopt);
  EXPECT_EQ(fetched(server_.url("/latin")).etag, std::nullopt);
}

// The 304 status alone decides the outcome. It does not become a status error when the request
// carried no validators.
TEST_F(FetchTest, NotModifiedWithoutValidators) {
  serve("/feed", 304);
  start();
  auto outcome = fetch(server_.url("/feed"));
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(std::holds_alternative<feed::fetch::NotModified>(*outcome));
}

// `sent` counts requests over the whole loop, since hits are not cleared between rows. After the
// second path exactly two may be recorded, and a third would be a retry.
TEST_F(FetchTest, StatusFailuresCarryTheCodeAndAreNotRetried) {
  serve("/missing", 404, "not here");
  serve("/broken", 500, "oops");
  serve("/gone", 410);
  start();
  std::size_t sent = 0;
  for (const auto& [path, text] :
       {std::pair{"/missing", "HTTP 状态异常: 404"}, std::pair{"/broken", "HTTP 状态异常: 500"},
        std::pair{"/gone", "HTTP 状态异常: 410"}}) {
    SCOPED_TRACE(path);
    auto outcome = fetch(server_.url(path));
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().is_http_status());
    EXPECT_EQ(error::error_message(outcome.error()), text);
    ++sent;
    server_.wait_for_hits(sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a retry to show
    EXPECT_EQ(server_.hits().size(), sent) << "the failed request was sent again";
  }
}

// These inputs are refused before anything is sent, yet count as network errors. In the last row
// the URL is fine, but a line break in the ETag would begin a new header line in the request. Only
// the start of the message is compared.
TEST_F(FetchTest, BadInputFailsAsNetWithoutTraffic) {
  serve("/feed", 200, "x");
  start();
  struct Row {
    const char* name;
    std::string url;
    feed::fetch::FetchValidators validators;
  } rows[] = {
      {"no scheme", "example.com/feed", {}},
      {"file scheme", "file:///etc/passwd", {}},
      {"ftp scheme", "ftp://127.0.0.1/x", {}},
      {"line break in etag", server_.url("/feed"), {"\"a\"\r\nX-Evil: 1", std::nullopt}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto outcome = fetch(row.url, row.validators);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().is_net());
    EXPECT_TRUE(error::error_message(outcome.error()).starts_with("网络请求失败: "));
  }
  EXPECT_TRUE(server_.hits().empty());
}

// From /hop/10 it takes ten redirects to reach /hop/0, which is still allowed; /hop/11 needs an
// eleventh and fails. A redirect to a file address fails too, so the limit on schemes holds for
// targets as well as for the first URL.
TEST_F(FetchTest, RedirectsEndAtTenAndReportTheFinalResponseOnly) {
  serve_redirect_chain();
  serve("/to-file", 302, "", {{"Location", "file:///etc/passwd"}});
  start();

  const auto ten = fetched(server_.url("/hop/10"));
  EXPECT_EQ(ten.body, "end");
  EXPECT_EQ(ten.final_url, server_.url("/hop/0"));
  EXPECT_EQ(ten.etag, std::nullopt) << "a redirect hop's ETag leaked into the final headers";

  auto eleven = fetch(server_.url("/hop/11"));
  ASSERT_FALSE(eleven.ok());
  EXPECT_TRUE(eleven.error().is_net());

  auto to_file = fetch(server_.url("/to-file"));
  ASSERT_FALSE(to_file.ok());
  EXPECT_TRUE(to_file.error().is_net());
}

// The codings are undone before the body is returned. A body that does not match its declared
// coding is a network error and is not passed on raw.
TEST_F(FetchTest, CompressedBodiesArriveDecoded) {
  const std::string text(5000, 'a');
  serve("/gz", 200, testing_support::gzip(text), {{"Content-Encoding", "gzip"}});
  serve("/br", 200, testing_support::brotli(text), {{"Content-Encoding", "br"}});
  serve("/bad", 200, "not gzip at all", {{"Content-Encoding", "gzip"}});
  start();
  EXPECT_EQ(fetched(server_.url("/gz")).body, text);
  EXPECT_EQ(fetched(server_.url("/br")).body, text);
  auto bad = fetch(server_.url("/bad"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is_net());
}

// The handler sends one byte every 50 ms and has no end of its own, so only the callback can
// finish this transfer. It asks to stop after 300 ms; the 3 s bound leaves room for slow machines.
TEST_F(FetchTest, CancelledTransferEndsEarly) {
  server_.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // A failed write is passed back to the server, which ends the stream once the client has
      // gone.
      return sink.write("x", 1);
    });
  });
  start();
  const auto started = std::chrono::steady_clock::now();
  auto outcome = feed::fetch::fetch(*client_, server_.url("/slow"), {}, [&] {
    return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(300);
  });
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().is_net());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

}  // namespace

}  // namespace core_feed_fetch_test
