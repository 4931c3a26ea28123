/*
 * Tests the handlers behind the app's own URL schemes, which answer with fetched media, cached
 * thumbnails and files of ebooks. The fixture registers a data directory and a set of workers with
 * a FakeApp, where the handlers find them. serve() passes in a responder that fulfils a promise
 * and then blocks on the future, since an answer may come from a worker thread. Remote media come
 * from a local HTTP server, whose routes are added before it starts.
 */
#include "app/lib/schemes.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "core/lib/lib.h"
#include "core/url/url.h"
#include "shell/detail.h"
#include "tests/app/lib/fake_app.h"
#include "tests/support/http_server.h"
#include "tests/support/images.h"
#include "tests/support/temp_dir.h"

namespace app_lib_schemes_test {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

class SchemesTest : public ::testing::Test {
 protected:
  // Each test's requests run on workers of their own: one left busy or idle
  // by an earlier test changes nothing here.
  SchemesTest() {
    app_.manage<lib::DataDir>(std::make_shared<lib::DataDir>(lib::DataDir{dir_.path()}));
    app_.manage<lib::SchemeWorkers>(std::make_shared<lib::SchemeWorkers>());
  }

  // Runs one request through `handler` and waits for its answer.
  shell::SchemeResponse serve(const shell::SchemeHandler& handler, const std::string& url) {
    // The callback holds its own share of the promise. A worker may still be inside set_value()
    // when get() wakes this thread, so a promise owned by this function alone could be destroyed
    // too early.
    auto answer = std::make_shared<std::promise<shell::SchemeResponse>>();
    auto future = answer->get_future();
    handler(app_, shell::SchemeRequest{"GET", url, {}, {}},
            shell::detail::make_responder(
                [answer](shell::SchemeResponse r) { answer->set_value(std::move(r)); }));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }

  static std::string with_u(std::string_view scheme, const std::string& target) {
    return std::string(scheme) +
           "://localhost/?u=" + url::percent_encode(target, url::EncodeSet::Component);
  }

  void serve_remote(const std::string& path, std::string type, std::string body) {
    // Captures copies of both strings, because the route runs long after this function has
    // returned.
    server_.server().Get(path, [type, body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, type);
    });
  }

  // Places the file in the book "ab12", the hash that the ebook tests ask for. The temporary
  // stream closes at the end of its statement, so the bytes are on disk before a request reads
  // them.
  void write_book_file(const std::string& relative, const std::string& bytes) {
    const auto path = dir_ / "ebooks" / "ab12" / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  testing_support::TempDir dir_;
  testing_support::FakeApp app_;
  testing_support::LocalHttpServer server_;
};

// Names are decoded before the comparison, so "%75" counts as "u", while "U" does not match. An
// empty "u=" gives an empty string, which is not the same as no u at all. A byte that is not valid
// UTF-8, like %FF, becomes U+FFFD, and a u after "#" is not read.
TEST(TargetUrlTest, FirstPairNamedExactlyUAfterFormDecoding) {
  const struct {
    const char* url;
    std::optional<std::string> u;
  } cases[] = {
      {"viruvi://localhost/", std::nullopt},
      {"viruvi://localhost/?x=1", std::nullopt},
      {"viruvi://localhost/?U=x", std::nullopt},
      {"viruvi://localhost/?%75=x", "x"},
      {"viruvi://localhost/?u=a&u=b", "a"},
      {"viruvi://localhost/?u=a+b%20c", "a b c"},
      {"viruvi://localhost/?u=", ""},
      {"viruvi://localhost?&&u=%FF", "\xEF\xBF\xBD"},
      {"viruvi://localhost/any/path?u=x#u=y", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(lib::target_url(c.url), c.u);
  }
}

TEST_F(SchemesTest, ImageSchemeAnswersFetchedMediaWithItsTypeOnlyWhenItIsMedia) {
  // A type is kept as sent, with its case and parameters, if it is an image, video or audio type
  // with a subtype. Anything else becomes application/octet-stream, including "image/", which has
  // no subtype.
  const struct {
    const char* upstream;
    const char* sent;
  } cases[] = {
      {"image/png", "image/png"},
      {"video/mp4", "video/mp4"},
      {"Audio/MPEG; x=1", "Audio/MPEG; x=1"},
      {"text/html; charset=utf-8", "application/octet-stream"},
      {"application/javascript", "application/octet-stream"},
      {"image/", "application/octet-stream"},
  };
  // The route answers with whatever type the t parameter names, so one route serves every case.
  server_.server().Get("/media", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("bytes\x01\x02", req.get_param_value("t"));
  });
  server_.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upstream);
    const std::string target =
        server_.url("/media") + "?t=" + url::percent_encode(c.upstream, url::EncodeSet::Component);
    auto r = serve(lib::serve_image_scheme, with_u("viruvi", target));
    EXPECT_EQ(r.status, 200);
    // nosniff matters most for the replaced types: it tells the browser to keep to the declared
    // type instead of guessing HTML or script from the bytes.
    EXPECT_EQ(r.headers, (Headers{{"Content-Type", c.sent},
                                  {"Cache-Control", "public, max-age=86400"},
                                  {"X-Content-Type-Options", "nosniff"}}));
    EXPECT_EQ(r.body, "bytes\x01\x02");
  }
}

TEST_F(SchemesTest, ImageSchemeFailuresAreBareTexts) {
  server_.start();
  // A missing u is the caller's mistake and gives 400; whatever fails after that gives 502. The
  // server has no route for "/gone", hence the 404 quoted in the text.
  const struct {
    std::string url;
    int status;
    std::string body;
  } cases[] = {
      {"viruvi://localhost/?x=1", 400, "缺少 u 参数"},
      {"viruvi://localhost/", 400, "缺少 u 参数"},
      {with_u("viruvi", server_.url("/gone")), 502, "媒体代理失败: 上游返回 404 Not Found"},
      {"viruvi://localhost/?u=file%3A%2F%2F%2Fetc%2Fpasswd", 502,
       "媒体代理失败: 仅支持 http(s) 地址"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = serve(lib::serve_image_scheme, c.url);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.headers.empty());
    EXPECT_EQ(r.body, c.body);
  }
  // u is present but empty, so this is a 502 and not the 400 for a missing one. Only the prefix is
  // compared; the reason after it is left open.
  auto empty = serve(lib::serve_image_scheme, "viruvi://localhost/?u=");
  EXPECT_EQ(empty.status, 502);
  EXPECT_TRUE(empty.body.starts_with("媒体代理失败: ")) << empty.body;
}

TEST_F(SchemesTest, ImageSchemeReturnsBeforeTheFetchEnds) {
  std::promise<void> release;
  // A shared future can be copied, which the route needs: httplib keeps handlers in a
  // std::function.
  auto released = release.get_future().share();
  server_.server().Get("/slow", [released](const httplib::Request&, httplib::Response& res) {
    // The limit lets the route finish even if the test never releases it.
    released.wait_for(std::chrono::seconds(10));
    res.set_content("x", "image/gif");
  });
  server_.start();
  std::promise<shell::SchemeResponse> answer;
  // Called directly, as serve() would block until the answer is there.
  lib::serve_image_scheme(app_, {"GET", with_u("viruvi", server_.url("/slow")), {}, {}},
                          shell::detail::make_responder(
                              [&](shell::SchemeResponse r) { answer.set_value(std::move(r)); }));
  auto future = answer.get_future();
  // A handler that waited for the fetch would return only after the route's 10 seconds, with the
  // answer ready, and this check would fail.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(future.get().status, 200);
}

// A page full of images queues its requests on the scheme workers instead
// of opening a connection (and a thread) for each at once, and uses all of
// them even when an earlier request left one idle.
TEST_F(SchemesTest, ManyRequestsShareTheBoundedWorkers) {
  constexpr int kRequests = lib::kMediaWorkers * 3;
  // The server needs a thread for each request. With fewer, the server itself would limit
  // in_flight and the test would say nothing about the workers. httplib takes ownership of the
  // pool.
  server_.server().new_task_queue = [] { return new httplib::ThreadPool(kRequests + 4); };
  serve_remote("/first", "image/gif", "x");
  std::mutex mu;
  std::condition_variable changed;
  int in_flight = 0, most = 0;
  bool released = false;
  server_.server().Get("/hold", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    // mu is held here, so the count and its peak change together.
    most = std::max(most, ++in_flight);
    changed.notify_all();
    // Waiting gives up mu, so the other requests can enter and be counted while this one is held.
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    --in_flight;
    res.set_content("x", "image/gif");
  });
  server_.start();
  ASSERT_EQ(serve(lib::serve_image_scheme, with_u("viruvi", server_.url("/first"))).status, 200);
  std::vector<std::future<shell::SchemeResponse>> answers;
  for (int i = 0; i < kRequests; ++i) {
    auto answer = std::make_shared<std::promise<shell::SchemeResponse>>();
    answers.push_back(answer->get_future());
    lib::serve_image_scheme(
        app_, {"GET", with_u("viruvi", server_.url("/hold?i=" + std::to_string(i))), {}, {}},
        shell::detail::make_responder(
            [answer](shell::SchemeResponse r) { answer->set_value(std::move(r)); }));
  }
  {
    std::unique_lock lock(mu);
    // Waits until all workers hold a request at the same moment. The remaining two thirds of the
    // requests must still be queued at this point.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return in_flight == lib::kMediaWorkers; }));
    // Stays true, so requests that arrive later pass the route without waiting.
    released = true;
    changed.notify_all();
  }
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answer.get().status, 200);
  }
  // The peak is exact in both directions: the bound was reached and never exceeded.
  EXPECT_EQ(most, lib::kMediaWorkers);
}

TEST_F(SchemesTest, ThumbnailIsMadeOnceThenServedFromTheCache) {
  serve_remote("/big.png", "image/png",
               testing_support::make_image(testing_support::ImageFormat::Png, 400, 200));
  server_.start();
  const std::string target = server_.url("/big.png");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto r = serve(lib::serve_thumbnail_scheme, with_u("rssthumb", target));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers, (Headers{{"Content-Type", "image/jpeg"},
                                  {"Cache-Control", "public, max-age=604800"}}));
    ASSERT_GE(r.body.size(), 2u);
    // FF D8 opens every JPEG file, so the PNG source was really converted.
    EXPECT_EQ(r.body.substr(0, 2), "\xFF\xD8");
  }
  // Two rounds but one upstream request: the second answer came from the file checked below, whose
  // name is derived from the target address.
  EXPECT_EQ(server_.hit_count("/big.png"), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "thumb_cache" / lib::thumbnail_file_name(target)));
}

TEST_F(SchemesTest, ThumbnailFailuresCheckUBeforeTheDirectory) {
  serve_remote("/page", "text/html", "<html>not an image</html>");
  server_.start();
  // The fetch itself succeeds here; the failure comes from decoding HTML as an image.
  auto bad = serve(lib::serve_thumbnail_scheme, with_u("rssthumb", server_.url("/page")));
  EXPECT_EQ(bad.status, 502);
  EXPECT_TRUE(bad.headers.empty());
  EXPECT_TRUE(bad.body.starts_with("缩略图失败: 解码失败")) << bad.body;

  // No DataDir is registered with this app, so the cache directory cannot be found.
  testing_support::FakeApp no_dir;
  auto answer = [&](const std::string& url) {
    // The callback refers to this local promise, which is fine because get() waits for the answer
    // before the lambda returns.
    std::promise<shell::SchemeResponse> p;
    lib::serve_thumbnail_scheme(
        no_dir, {"GET", url, {}, {}},
        shell::detail::make_responder([&](shell::SchemeResponse r) { p.set_value(r); }));
    return p.get_future().get();
  };
  // Both u and the directory are missing here, and the 400 shows that u is looked at first.
  auto missing_u = answer("rssthumb://localhost/?v=1");
  EXPECT_EQ(std::pair(missing_u.status, missing_u.body),
            std::pair(400, std::string("缺少 u 参数")));
  auto missing_dir = answer("rssthumb://localhost/?u=x");
  EXPECT_EQ(std::pair(missing_dir.status, missing_dir.body),
            std::pair(500, std::string("无法定位缓存目录")));
  EXPECT_TRUE(missing_dir.headers.empty());
}

TEST_F(SchemesTest, EbookPathsAnswerByTheTable) {
  write_book_file("a.png", "png bytes");
  write_book_file("a/b.png", "nested");
  write_book_file("COVER.JPG", "cover");
  write_book_file("ch1.xhtml", "<html/>");
  write_book_file("noext", "plain");
  write_book_file(".hidden", "dot");
  write_book_file("img%zz.png", "literal");
  write_book_file("a+b.svg", "plus");
  // A directory exists under this name but is not a file to serve, so it must answer like a
  // missing one.
  std::filesystem::create_directories(dir_ / "ebooks" / "ab12" / "sub");
  // The file really exists, so a path that got out of the book would answer 200 with this text
  // instead of a harmless-looking 404.
  std::ofstream(dir_ / "ebooks" / "secret.txt") << "outside the book";

  // The file part is decoded before it is checked: "a%2Fb.png" finds the nested file, while
  // "..%2Fsecret.txt" is refused. The hash is not decoded, so "ab1%32" is refused although it
  // would read "ab12". A malformed "%zz" and a "+" stay as they are. Extra slashes are dropped at
  // the front but refused further in.
  const struct {
    const char* path;
    int status;
    const char* type_or_text;  // Content-Type on 200, else the body
    const char* body = "";
  } cases[] = {
      {"/", 400, "路径格式 /{hash}/{file}"},
      {"/ab12", 400, "路径格式 /{hash}/{file}"},
      {"/xyz/a.png", 400, "hash 非法"},
      {"/ab1%32/a.png", 400, "hash 非法"},
      {"/ab12/", 400, "路径非法"},
      {"/ab12/..%2Fsecret.txt", 400, "路径非法"},
      {"/ab12/..%5Csecret.txt", 400, "路径非法"},
      {"/ab12/a//b.png", 400, "路径非法"},
      {"/ab12/./a.png", 400, "路径非法"},
      {"/ab12/C:x.png", 400, "路径非法"},
      {"/ab12/a.png%00.txt", 400, "路径非法"},
      {"/ab12/%2Fetc%2Fpasswd", 400, "路径非法"},
      {"/ab12/missing.png", 404, "资源不存在"},
      {"/ab12/sub", 404, "资源不存在"},
      {"//ab12/a.png", 200, "image/png", "png bytes"},
      {"/AB12/a.png", 404, "资源不存在"},
      {"/ab12/a%2Fb.png", 200, "image/png", "nested"},
      {"/ab12/a%2fb.png", 200, "image/png", "nested"},
      {"/ab12/COVER.JPG", 200, "image/jpeg", "cover"},
      {"/ab12/ch1.xhtml", 200, "application/octet-stream", "<html/>"},
      {"/ab12/noext", 200, "application/octet-stream", "plain"},
      {"/ab12/.hidden", 200, "application/octet-stream", "dot"},
      {"/ab12/img%zz.png", 200, "image/png", "literal"},
      {"/ab12/a+b.svg", 200, "image/svg+xml", "plus"},
  };
  const auto ebooks = std::optional(dir_ / "ebooks");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = lib::serve_data_file(ebooks, c.path);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.headers, (Headers{{"Content-Type", c.type_or_text},
                                    {"Access-Control-Allow-Origin", "*"},
                                    {"Cache-Control", "public, max-age=31536000, immutable"}}));
      EXPECT_EQ(r.body, c.body);
    } else {
      // Errors carry no headers, so the year-long caching of a 200 never applies to them.
      EXPECT_TRUE(r.headers.empty());
      EXPECT_EQ(r.body, c.type_or_text);
    }
  }
  // The same path is served above; here only the missing directory makes the difference.
  auto no_dir = lib::serve_data_file(std::nullopt, "/ab12/a.png");
  EXPECT_EQ(std::pair(no_dir.status, no_dir.body), std::pair(500, std::string("无法定位数据目录")));
}

TEST_F(SchemesTest, EbookSchemeReadsThePathUnderTheDataDirectory) {
  write_book_file("book.pdf", "%PDF-1.7");
  // Query and fragment are cut off before the lookup, which leaves "/ab12/book.pdf".
  auto r = serve(lib::serve_ebook_scheme, "ebook://localhost/ab12/book.pdf?page=2#x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "%PDF-1.7");
  ASSERT_FALSE(r.headers.empty());
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>("Content-Type", "application/pdf")));

  // Without a registered DataDir the answer is 500, not the 404 of a missing file.
  testing_support::FakeApp no_dir;
  std::promise<shell::SchemeResponse> p;
  lib::serve_ebook_scheme(
      no_dir, {"GET", "ebook://localhost/ab12/book.pdf", {}, {}},
      shell::detail::make_responder([&](shell::SchemeResponse answer) { p.set_value(answer); }));
  EXPECT_EQ(p.get_future().get().status, 500);
}

}  // namespace

}  // namespace app_lib_schemes_test
