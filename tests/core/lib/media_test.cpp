/*
 * Checks how lib::fetch_media deals with an upstream server: the headers it sends, its second try,
 * redirects, the size limit, content types and error texts. The fixture runs a local HTTP server
 * whose routes take the wanted behaviour from the path, so a test picks a status, a body size or a
 * number of redirects by writing a URL. Tests compare the returned result and, where the number of
 * requests matters, the hits the server recorded. Those hits pile up over the fetches of one test,
 * so loops that count them clear them first.
 */
#include <gtest/gtest.h>

#include "core/http/http.h"
#include "core/lib/lib.h"
#include "tests/support/http_server.h"

namespace core_lib_media_test {

namespace {

class MediaFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::set_proxy_url(std::nullopt);
    auto& s = server_.server();
    // /guarded/{status} answers `status` until a Referer is sent.
    s.Get(R"(/guarded/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      if (!req.has_header("Referer")) {
        res.status = std::stoi(req.matches[1]);
        return;
      }
      res.set_content("picture", "image/png");
    });
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
    });
    s.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // The body length comes from the path, so /bytes/3 answers "xxx" and a test can land exactly
      // on the size limit or one byte past it.
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "video/mp4");
    });
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      // Each answer counts down by one: /hop/2 leads to /hop/1 and then /hop/0, which has the
      // body. A fetch of /hop/n therefore needs n redirects.
      if (n == 0) return res.set_content("end", "image/gif");
      res.status = 302;
      res.set_header("Location", "/hop/" + std::to_string(n - 1));
    });
    s.Get("/type", [](const httplib::Request& req, httplib::Response& res) {
      res.body = "t";
      if (req.has_param("v")) res.set_header("Content-Type", req.get_param_value("v"));
    });
    server_.start();
  }
  lib::TextResult<lib::MediaResponse> fetch(const std::string& path) {
    return lib::fetch_media(server_.url(path));
  }
  // Folds success and failure into one string, so a row can state its outcome as plain text; "ok"
  // stands for success.
  std::string error_of(const std::string& url) {
    auto r = lib::fetch_media(url);
    return r.ok() ? "ok" : r.error();
  }
  testing_support::LocalHttpServer server_;
};

TEST_F(MediaFetchTest, RetriesOnceWithTheSiteAsReferer) {
  for (const char* path : {"/guarded/403", "/guarded/401"}) {
    SCOPED_TRACE(path);
    server_.clear_hits();
    auto media = fetch(path);
    ASSERT_TRUE(media.ok()) << media.error();
    EXPECT_EQ(std::string(media.value().bytes.begin(), media.value().bytes.end()), "picture");
    EXPECT_EQ(media.value().content_type, "image/png");
    const auto hits = server_.wait_for_hits(2);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].headers.count("Referer"), 0u);
    EXPECT_EQ(hits[0].headers.find("User-Agent")->second,
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/126.0.0.0 Safari/537.36");
    EXPECT_EQ(hits[0].headers.find("Accept")->second,
              "image/avif,image/webp,image/apng,image/*,video/*,*/*;q=0.8");
    // No port, path or query in the Referer.
    EXPECT_EQ(hits[1].headers.find("Referer")->second, "http://127.0.0.1/");
  }
}

TEST_F(MediaFetchTest, FinalStatusOutsideSuccessNamesCodeAndReason) {
  struct Row {
    const char* path;
    const char* text;
    // 403 costs two requests because a refusal is tried again with a Referer, and /status ignores
    // that header, so the second refusal is final. 404 and 599 are not tried again.
    std::size_t requests;
  } rows[] = {
      {"/status/403", "上游返回 403 Forbidden", 2},
      {"/status/404", "上游返回 404 Not Found", 1},
      {"/status/599", "上游返回 599 <unknown status code>", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    server_.clear_hits();
    EXPECT_EQ(error_of(server_.url(row.path)), row.text);
    EXPECT_EQ(server_.wait_for_hits(row.requests).size(), row.requests);
  }
}

TEST_F(MediaFetchTest, ContentTypePassesOnlyWhenPlainAscii) {
  struct Row {
    const char* query;
    const char* expected;
  } rows[] = {
      // (The test server always names a type, so "absent" is not among these.)
      {"?v=image%2Fpng%3B%20charset%3Dbinary", "image/png; charset=binary"},
      {"?v=image%2Fp%C3%A9ng", "application/octet-stream"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    auto media = fetch(std::string("/type") + row.query);
    // %C3%A9 puts bytes above 0x7F into the header, and such a type is replaced whole, not
    // stripped of the odd bytes.
    ASSERT_TRUE(media.ok()) << media.error();
    EXPECT_EQ(media.value().content_type, row.expected);
  }
}

TEST_F(MediaFetchTest, TwentyFiveMebibytesIsTheLimit) {
  // The limit is inclusive: 25 * 1024 * 1024 = 26,214,400 bytes pass, and one byte more fails.
  auto at_limit = fetch("/bytes/26214400");
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  EXPECT_EQ(at_limit.value().bytes.size(), 26'214'400u);
  EXPECT_EQ(error_of(server_.url("/bytes/26214401")), "媒体超过 25MB 上限");
}

TEST_F(MediaFetchTest, FollowsFiveRedirectsNotSix) {
  EXPECT_TRUE(fetch("/hop/5").ok());
  const auto sixth = error_of(server_.url("/hop/6"));
  EXPECT_NE(sixth, "ok");
  EXPECT_NE(sixth.find("redirect"), std::string::npos) << sixth;
}

TEST_F(MediaFetchTest, RefusesWhatIsNotAnHttpAddress) {
  EXPECT_EQ(error_of("ftp://127.0.0.1/a.png"), "仅支持 http(s) 地址");
  EXPECT_EQ(error_of("file:///etc/passwd"), "仅支持 http(s) 地址");
  // A name without a scheme already fails as a URL, so its text differs from that of a wrong
  // scheme.
  EXPECT_EQ(error_of("a.png"), "relative URL without a base");
  EXPECT_EQ(error_of("HTTP://127.0.0.1:" + std::to_string(server_.port()) + "/bytes/3"), "ok");
}

}  // namespace

}  // namespace core_lib_media_test
