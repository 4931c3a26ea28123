/*
 * Tests the client for a local WeChat subscription service against a fake HTTP server, and the
 * lock that guards the cached client. Requests go through a login that fetches a bearer token,
 * then through one reply reader that yields either typed data or an error text. A pacer shared
 * with the client records its retry pauses. The cache tests first hold the lock, then queue
 * waiters as threads or as continuations on a runtime, and release it to see who gets it next and
 * whether it ends up free.
 */
#include "core/companion/wemp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/companion/runner.h"
#include "tests/support/counting_pacer.h"
#include "tests/support/http_server.h"
#include "tests/support/wemp_fake.h"

namespace core_companion_wemp_test {

namespace wemp = companion::wemp;

class WempClientTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_.start(); }
  // An empty base means the fake server; a test passes its own text to try other spellings of the
  // address.
  wemp::WempClient client(std::string base = "") {
    return wemp::WempClient(base.empty() ? fake_.base() : base, pacer_);
  }
  // Gives the full message with the lead for the error's kind, which text() leaves out.
  std::string error_of(const Error& e) { return error::error_message(e); }

  testing_support::WempFake fake_;
  // Shared with the clients, so a test can read the recorded pauses after a call.
  std::shared_ptr<testing_support::CountingPacer> pacer_ =
      std::make_shared<testing_support::CountingPacer>();
};

TEST(WempBaseTest, Normalisation) {
  const std::pair<const char*, const char*> rows[] = {
      {"  localhost:8002/// ", "http://localhost:8002"},
      {"", "http://localhost:8001"},
      {" \u3000\t", "http://localhost:8001"},
      {"///", "http://localhost:8001"},
      {"https://host/", "https://host"},
      {"HTTPS://host", "http://HTTPS://host"},
      {"http://127.0.0.1:8001", "http://127.0.0.1:8001"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(wemp::normalise_base(in), out) << in;
}

TEST(WempReplyTest, ReaderTable) {
  const std::string chinese300 = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "字";
    return s;
  }();
  std::string chinese120;
  for (int i = 0; i < 120; ++i) chinese120 += "字";
  // A reply is read as an envelope first, which needs an integer code, a message that is not null
  // and no repeated key. Otherwise the detail text is used, then the message inside detail, and
  // last the start of the raw body. An envelope with another code and no message gives an empty
  // error text.
  struct Row {
    std::string body;
    std::string result;  // "data:<compact>" or the Wemp text
  } rows[] = {
      {R"({"code":0,"data":{"a":1}})", "data:{\"a\":1}"},
      {R"({"code":0,"data":false})", "data:false"},
      {R"({"code":0,"message":"x","data":null})", "服务返回空数据"},
      {R"({"code":0})", "服务返回空数据"},
      {R"({"code":5,"data":{"a":1}})", ""},
      {R"({"code":5,"message":"坏了"})", "坏了"},
      {R"({"code":"0","data":{},"detail":"文字"})", "文字"},
      {R"({"code":0.0,"data":{}})", "服务返回异常：{\"code\":0.0,\"data\":{}}"},
      {R"({"code":0,"message":null,"data":{},"detail":{"message":"内层"}})", "内层"},
      {R"({"detail":""})", "服务返回异常：{\"detail\":\"\"}"},
      {R"({"detail":{}})", "服务返回异常：{\"detail\":{}}"},
      {R"({})", "服务返回异常：{}"},
      {"<html>" + chinese300,
       "服务返回异常：<html>" + chinese120.substr(0, chinese120.size() - 6 * 3)},
      {chinese300, "服务返回异常：" + chinese120},
      {"\xff{", "服务返回异常：\xEF\xBF\xBD{"},
      {R"({"code":0,"data":{},"code":0})", "服务返回异常：{\"code\":0,\"data\":{},\"code\":0}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body.substr(0, 40));
    // Reading into a general JSON value accepts data of whatever shape, so these rows test only
    // the envelope.
    auto got = wemp::read_reply<json::Value>(row.body);
    if (row.result.starts_with("data:")) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(json::to_json(*got), row.result.substr(5));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), error::Kind::Wemp);
      EXPECT_EQ(got.error().text(), row.result);
    }
  }
  // Data of another shape than the call expects is not an envelope either.
  auto wrong = wemp::read_reply<wemp::AddMpData>(R"({"code":0,"message":"m","data":{"id":7}})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), R"(服务返回异常：{"code":0,"message":"m","data":{"id":7}})");
}

TEST_F(WempClientTest, LogsInByFormOnceAndReusesTheBearerToken) {
  auto c = client();
  fake_.set_default("/weread", R"({"code":0,"data":{"configured":true}})");
  EXPECT_EQ(*wemp::auth_status(c), true);
  EXPECT_EQ(*wemp::auth_status(c), true);
  // Two calls but one login: the token from the first is kept in the client.
  EXPECT_EQ(fake_.logins(), 1);
  const auto logins = fake_.hits_of("/auth/login");
  ASSERT_EQ(logins.size(), 1u);
  // The escaped character shows that the form values are percent-encoded.
  EXPECT_EQ(logins[0].body, "username=admin&password=qorvy%40574");
  EXPECT_EQ(logins[0].headers.find("Content-Type")->second, "application/x-www-form-urlencoded");
  // The login request itself must not carry a token.
  EXPECT_EQ(logins[0].headers.count("Authorization"), 0u);
  for (const auto& hit : fake_.hits_of("/weread"))
    EXPECT_EQ(hit.headers.find("Authorization")->second, "Bearer tok-1");
  EXPECT_EQ(c.token(), "tok-1");
}

TEST_F(WempClientTest, OneReloginOn401) {
  auto c = client();
  fake_.set_default("/weread", R"({"code":0,"data":{"configured":false}})");
  EXPECT_EQ(*wemp::auth_status(c), false);
  // The server now refuses the token that the client still holds. The client gets a 401, logs in
  // again and repeats the request, so the caller sees only the answer.
  fake_.expire_token();
  EXPECT_EQ(*wemp::auth_status(c), false);
  EXPECT_EQ(fake_.logins(), 2);
  EXPECT_EQ(c.token(), "tok-2");

  // Two 401s in a row: the second one's body goes to the reader.
  fake_.script("/weread", {401, R"({"detail":"令牌无效"})"});
  // Scripted replies are used up in order. The first 401 causes the new login, the repeated
  // request gets this one, and there is no third try.
  fake_.script("/weread", {401, R"({"detail":"令牌仍然无效"})"});
  auto twice = wemp::auth_status(c);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(error_of(twice.error()), "微信订阅服务错误: 令牌仍然无效");
  // One login at the start, one after the expiry and one for the first of the two 401s.
  EXPECT_EQ(fake_.logins(), 3);
}

TEST_F(WempClientTest, LoginFailures) {
  struct Row {
    int status;
    std::string body;
    std::string text;
  } rows[] = {
      {200, R"({"code":0})", "登录失败：（后台默认凭据被改过？）"},
      {200, R"({"code":3,"message":"密码错误","data":{"access_token":"x"}})",
       "登录失败：密码错误（后台默认凭据被改过？）"},
      {502, "<html>bad gateway</html>",
       "登录接口返回异常（502 Bad Gateway）：<html>bad gateway</html>"},
      {401, R"({"detail":"x"})", "登录接口返回异常（401 Unauthorized）：{\"detail\":\"x\"}"},
      {299, "x", "登录接口返回异常（299 <unknown status code>）：x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    // A new client per row, so a token from an earlier row cannot hide a failed login.
    auto c = client();
    fake_.script("/auth/login", {row.status, row.body});
    auto r = wemp::login(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), row.text);
    EXPECT_EQ(c.token(), std::nullopt);
  }
  // A service that changed the password: refused with its words, never ours.
  testing_support::WempFake other("admin", "changed");
  other.start();
  wemp::WempClient c(other.base(), pacer_);
  auto refused = wemp::auth_status(c);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "登录失败：用户名或密码错误（后台默认凭据被改过？）");
  EXPECT_EQ(refused.error().text().find("qorvy"), std::string::npos);
}

TEST_F(WempClientTest, RefusedPortGetsTenAttemptsAndNinePauses) {
  int closed = 0;
  {
    // Started only to learn a port number. At the end of the block the server is gone, so
    // connections to that port are refused.
    testing_support::LocalHttpServer gone;
    gone.start();
    closed = gone.port();
  }
  wemp::WempClient c("127.0.0.1:" + std::to_string(closed), pacer_);
  auto r = wemp::auth_status(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), error::Kind::Wemp);
  EXPECT_TRUE(r.error().text().starts_with("连接本地服务失败：")) << r.error().text();
  EXPECT_TRUE(r.error().text().ends_with("（服务可能还在启动，请稍候再试）"));
  // Ten attempts have nine gaps: no pause follows the last one.
  EXPECT_EQ(pacer_->pauses(), std::vector<std::chrono::milliseconds>(9, wemp::kRetryPause));
}

TEST_F(WempClientTest, TokenThatCannotBeAHeaderFailsAtOnce) {
  auto c = client();
  c.set_token(std::string("bad\ntoken"));
  auto r = wemp::auth_status(c);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().starts_with("连接本地服务失败：")) << r.error().text();
  // A line break cannot be part of a header value, and trying again would not change that. The
  // count of 0 shows that this error skips the retry loop, although its text starts like that of a
  // refused connection.
  EXPECT_EQ(pacer_->pause_count(), 0u);
}

TEST_F(WempClientTest, EnvironmentProxyIsNeverUsed) {
  testing_support::LocalHttpServer proxy;
  // Answers with a valid login, so a request sent through the proxy would succeed and show up as
  // another token.
  proxy.server().Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"code":0,"data":{"access_token":"stolen"}})", "application/json");
  });
  proxy.start();
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.url("").c_str(), 1);
  ::setenv("ALL_PROXY", proxy.url("").c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  // The proxy variables are set while the client is built and removed right after. NO_PROXY was
  // cleared before, since it could exempt the local address and hide the use of a proxy.
  auto c = client();
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(wemp::login(c).ok());
  EXPECT_EQ(c.token(), "tok-1");
  EXPECT_TRUE(proxy.hits().empty()) << "the login form went through the proxy";
}

TEST_F(WempClientTest, QrImageAddressUnderTheClientsBase) {
  struct Row {
    // Raw JSON including its quotes, so a row can also say null.
    const char* code;
    std::string url;  // empty: the QR failure
  } rows[] = {
      {R"("static/qrcode.png")", "/static/qrcode.png?t=1700000000"},
      {R"("/app/static/qrcode.png")", "/static/qrcode.png?t=1700000000"},
      {R"("http://other:9/static/q.png")", "/static/q.png?t=1700000000"},
      {R"("//qr/a.png")", "/qr/a.png?t=1700000000"},
      {R"("static/q.png?v=3")", "/static/q.png?v=3&t=1700000000"},
      {R"("")", ""},
      {"null", ""},
  };
  // Has no scheme and ends in two slashes, so the expected address also shows that the normalised
  // base is used.
  const std::string base = "127.0.0.1:" + std::to_string(fake_.port()) + "//";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    fake_.set_default("/weread/qr/code",
                      std::string(R"({"code":0,"data":{"code":)") + row.code + "}}");
    auto c = client(base);
    auto url = wemp::qr_start(c);
    if (row.url.empty()) {
      ASSERT_FALSE(url.ok());
      EXPECT_EQ(error_of(url.error()), "微信订阅服务错误: 二维码生成失败，请稍后重试");
    } else {
      ASSERT_TRUE(url.ok()) << url.error().text();
      // Only the path of the reply's address is kept: another host and a leading /app are dropped.
      // The time is appended with ? or, if there is already a query, with &: static/q.png?v=3
      // becomes /static/q.png?v=3&t=1700000000.
      EXPECT_EQ(*url, fake_.base() + row.url);
    }
  }
}

TEST_F(WempClientTest, QrStatusClosesACompletedLogin) {
  auto c = client();
  fake_.set_default("/weread/qr/status", R"({"code":0,"data":{}})");
  auto waiting = wemp::qr_status(c);
  ASSERT_TRUE(waiting.ok());
  // Fields that are absent take their defaults, false and an empty text.
  EXPECT_EQ(json::to_json(*waiting), R"({"login":false,"msg":""})");
  fake_.set_default("/weread/qr/status",
                    R"({"code":0,"data":{"login_status":true,"msg":"登录成功"}})");
  // The closing request is made to fail, and the login must still be reported as complete.
  fake_.set_default("/weread/qr/over", R"({"code":9,"message":"no"})");
  auto done = wemp::qr_status(c);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(json::to_json(*done), R"({"login":true,"msg":"登录成功"})");
  // Waits for the request instead of counting at once, so the test does not depend on it having
  // arrived when qr_status returns.
  EXPECT_EQ(fake_.wait_for_hits_of("/weread/qr/over", 1).size(), 1u);
  fake_.set_default("/weread/qr/status", R"({"code":0,"data":{"login_status":null}})");
  // An explicit null is not treated like an absent field: it fails the reply.
  EXPECT_FALSE(wemp::qr_status(c).ok());
}

TEST_F(WempClientTest, BookshelfKeepsOfficialAccountsInOrder) {
  fake_.set_default("/weread/bookshelf", R"({"code":0,"data":{"books":[
    {"book_id":"MP_WXS_1","title":"甲","extra":1},
    {"book_id":"123","title":"书"},
    {"book_id":"MP_WXS_","title":"乙"},
    {"book_id":"MP_WXS","title":"短"},
    {"book_id":"mp_wxs_3"},
    {"book_id":" MP_WXS_4"},
    {"book_id":"MP_WXS_5"}]}})");
  auto c = client();
  auto books = wemp::bookshelf(c);
  ASSERT_TRUE(books.ok()) << books.error().text();
  // The reader returns all books and the filter keeps ids starting with exactly MP_WXS_. Case and
  // leading blanks count, while nothing has to follow the prefix. Unknown fields such as extra are
  // dropped and absent ones become empty texts.
  EXPECT_EQ(json::to_json(wemp::keep_official_ids(*books)),
            R"([{"book_id":"MP_WXS_1","title":"甲","author":"","cover":"","intro":""},)"
            R"({"book_id":"MP_WXS_","title":"乙","author":"","cover":"","intro":""},)"
            R"({"book_id":"MP_WXS_5","title":"","author":"","cover":"","intro":""}])");
  EXPECT_EQ(fake_.hits_of("/weread/bookshelf").at(0).body, "{}");
  fake_.set_default("/weread/bookshelf",
                    R"({"code":0,"data":{"books":[{"book_id":"MP_WXS_1","intro":null}]}})");
  EXPECT_FALSE(wemp::bookshelf(c).ok()) << "one bad entry fails the whole reply";
  fake_.set_default("/weread/bookshelf", R"({"code":0,"data":{}})");
  EXPECT_TRUE(wemp::bookshelf(c)->empty());
}

// The bodies are compared with Python's json.dumps(sort_keys=True,
// separators=(",", ":"), ensure_ascii=False) of the same values.
TEST_F(WempClientTest, BodiesMatchPythonsSortedCompactJson) {
  auto python = companion::runner::run_program("python3", {"--version"});
  if (!python.ok() || python->exit_code != 0) GTEST_SKIP() << "python3 is not installed";
  auto c = client();
  fake_.set_default("/mps", R"({"code":0,"data":{"id":"MP_ID_9"}})");
  fake_.set_default("/weread/collect", R"({"code":0,"data":{}})");
  // Chosen for characters where JSON writers differ: a quote, a backslash, a control character and
  // letters outside ASCII.
  const wemp::MpFromArticle mp{"mpid", "名\"字\\ \x01", "https://logo/\u00e9.png", "biz=="};
  ASSERT_EQ(*wemp::add_mp(c, mp), "MP_ID_9");
  ASSERT_TRUE(wemp::collect_book(c, {"MP_WXS_9", "标题 \u2028", "", "", ""}).ok());
  ASSERT_TRUE(wemp::ensure_collect_task(c).ok());

  // A raw string, so the escapes reach Python as written and are decoded there, not by the C++
  // compiler.
  const std::string script = R"PY(
import json, sys
dump = lambda v: json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
logo = "https://logo/\u00e9.png"
print(dump({"mp_name": "名\"字\\ \x01", "avatar": logo, "mp_cover": logo, "mp_id": "biz==", "mp_intro": ""}))
print(dump({"mp_id": "MP_WXS_9", "faker_id": "MP_WXS_9", "mp_name": "标题 \u2028", "gather_content": True, "max_page": 1}))
print(dump({"name": "Velthorn 自动采集", "cron_exp": "*/30 * * * *", "message_template": "", "message_type": 0, "mps_id": "", "status": 1, "web_hook_url": ""}))
)PY";
  auto expected = companion::runner::run_program("python3", {"-c", script});
  ASSERT_TRUE(expected.ok());
  ASSERT_EQ(expected->exit_code, 0u) << expected->stderr_bytes;
  // For /message_tasks the request at index 0 is the listing, so the creation is at index 1. The
  // line breaks match those that print adds.
  const std::string sent = fake_.hits_of("/mps").at(0).body + "\n" +
                           fake_.hits_of("/weread/collect").at(0).body + "\n" +
                           fake_.hits_of("/message_tasks").at(1).body + "\n";
  EXPECT_EQ(sent, std::string_view(expected->stdout_bytes));
}

// The by-article path is the one Node's URLSearchParams writes for {url}.
TEST_F(WempClientTest, ArticleLinkIsEncodedLikeUrlSearchParams) {
  auto node = companion::runner::run_program("node", {"--version"});
  if (!node.ok() || node->exit_code != 0) GTEST_SKIP() << "node is not installed";
  fake_.set_default("/mps/by_article", R"({"code":0,"data":{"mp_id":"m","mp_info":{"biz":"b"}}})");
  // Covers a query with a fragment, blanks to trim at the ends, punctuation with its own encoding
  // rules, Chinese text and inputs that are empty after trimming.
  const std::vector<std::string> links = {"https://mp.weixin.qq.com/s?__biz=MzA==&mid=1&idx=2#rd",
                                          "  \u3000https://mp.test/s/abc\n",
                                          "a b*-._~!'()",
                                          "中文/链接",
                                          "",
                                          " \t "};
  auto c = client();
  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    auto mp = wemp::mp_by_article(c, link);
    ASSERT_TRUE(mp.ok()) << mp.error().text();
    // Trims in JavaScript first, with U+0085 added because \s leaves it out. With -e the first
    // extra argument is process.argv[1].
    auto want = companion::runner::run_program(
        "node", {"-e",
                 "const t=process.argv[1].replace(/^[\\s\\u0085]+|[\\s\\u0085]+$/gu,'');"
                 "process.stdout.write(new URLSearchParams({url:t}).toString())",
                 link});
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(fake_.targets().back(),
              "POST /api/v1/wx/mps/by_article?" + std::string(want->stdout_bytes));
  }
  // The last link was blanks only, so the parameter is still sent, with an empty value.
  EXPECT_EQ(fake_.targets().back(), "POST /api/v1/wx/mps/by_article?url=");
  EXPECT_EQ(fake_.hits_of("/mps/by_article").back().body, "{}");
}

TEST_F(WempClientTest, ArticleLookupNeedsAnAccount) {
  // A missing or null mp_info gives one text, and a missing mp_id or biz the other. An mp_id of
  // one blank counts as present, since it is not trimmed.
  const std::pair<const char*, std::string> rows[] = {
      {R"({"mp_id":"m","mp_info":null})", "未能解析出公众号信息"},
      {R"({"mp_id":"m"})", "未能解析出公众号信息"},
      {R"({"mp_info":{"biz":"b"}})", "未能从该文章链接解析公众号，请确认是公众号文章链接"},
      {R"({"mp_id":"m","mp_info":{"mp_name":"n"}})",
       "未能从该文章链接解析公众号，请确认是公众号文章链接"},
      {R"({"mp_id":" ","mp_info":{"biz":"b","x":1}})",
       R"({"mp_id":" ","name":"","logo":"","biz":"b"})"},
  };
  auto c = client();
  for (const auto& [data, result] : rows) {
    SCOPED_TRACE(data);
    fake_.set_default("/mps/by_article", std::string(R"({"code":0,"data":)") + data + "}");
    auto mp = wemp::mp_by_article(c, "https://mp.test/s/1");
    EXPECT_EQ(mp.ok() ? json::to_json(*mp) : mp.error().text(), result);
  }
}

TEST_F(WempClientTest, EmptyIdFromAddIsAnError) {
  // The envelope reports success here, so the empty id has to be checked separately.
  fake_.set_default("/mps", R"({"code":0,"data":{"id":""}})");
  auto c = client();
  auto id = wemp::add_mp(c, {"m", "n", "", "b"});
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().kind(), error::Kind::Wemp);
  // A number where a text is expected fails as well.
  fake_.set_default("/mps", R"({"code":0,"data":{"id":5}})");
  EXPECT_FALSE(wemp::add_mp(c, {"m", "n", "", "b"}).ok());
}

TEST_F(WempClientTest, CollectionTaskIsCreatedOnlyWhenNoneHasASchedule) {
  struct Row {
    // A schedule is a cron_exp with something other than blanks in it, and a task with status 0
    // still counts. A refused listing leads to a creation, and so does one that contains a null
    // cron_exp.
    const char* list_reply;
    bool creates;
  } rows[] = {
      {R"({"code":0,"data":{"list":[]}})", true},
      {R"({"code":0,"data":{}})", true},
      {R"({"code":0,"data":{"list":[{"cron_exp":" \u3000 "},{"name":"x"}]}})", true},
      {R"({"code":0,"data":{"list":[{"cron_exp":null},{"cron_exp":"* * * * *"}]}})", true},
      {R"({"code":0,"data":{"list":[{"cron_exp":"0 9 * * *","status":0}]}})", false},
      {R"({"code":1,"message":"x"})", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.list_reply);
    testing_support::WempFake fake;
    fake.start();
    fake.set_default("/message_tasks", row.list_reply);
    // Used up by the listing, the first request to this path. The creation that may follow gets
    // the default reply.
    fake.script("/message_tasks", {200, row.list_reply});
    // The refresh is made to fail in each row, yet the call has to succeed.
    fake.set_default("/message_tasks/job/fresh", R"({"code":1,"message":"refresh failed"})");
    wemp::WempClient c(fake.base(), pacer_);
    // The creation's reply (the second request to /message_tasks) falls to the default.
    fake.set_default("/message_tasks", R"({"code":0,"data":{"id":1}})");
    EXPECT_TRUE(wemp::ensure_collect_task(c).ok());
    // The login is not part of this list, so a row without creation leaves just the listing.
    const auto targets = fake.targets();
    if (row.creates) {
      EXPECT_EQ(targets, (std::vector<std::string>{"GET /api/v1/wx/message_tasks",
                                                   "POST /api/v1/wx/message_tasks",
                                                   "PUT /api/v1/wx/message_tasks/job/fresh"}));
    } else {
      EXPECT_EQ(targets, std::vector<std::string>{"GET /api/v1/wx/message_tasks"});
    }
  }
  // A creation without data fails, and no refresh follows.
  fake_.set_default("/message_tasks", R"({"code":0,"data":null})");
  auto c = client();
  // The same empty reply answers the listing, which counts as no schedule, and then the creation,
  // where it is an error.
  auto r = wemp::ensure_collect_task(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "服务返回空数据");
  EXPECT_TRUE(fake_.hits_of("/message_tasks/job/fresh").empty());
}

TEST_F(WempClientTest, CacheIsKeyedOnTheRawBaseText) {
  wemp::ClientCache cache;
  // client_for takes the guard as an argument, so a caller has to hold the lock before it can
  // reach the client.
  auto held = cache.lock();
  wemp::WempClient* first = &cache.client_for(held, fake_.base(), pacer_);
  first->set_token(std::string("kept"));
  EXPECT_EQ(&cache.client_for(held, fake_.base(), pacer_), first);
  EXPECT_EQ(cache.client_for(held, fake_.base(), pacer_).token(), "kept");
  // The slash is gone after normalisation, so both texts lead to the same server, but the
  // comparison uses the text as given. The cache keeps one client: this call drops the first, and
  // the next call starts again without a token.
  wemp::WempClient& slash = cache.client_for(held, fake_.base() + "/", pacer_);
  EXPECT_EQ(slash.base(), fake_.base());
  EXPECT_EQ(slash.token(), std::nullopt) << "another text is another client";
  EXPECT_EQ(cache.client_for(held, fake_.base(), pacer_).token(), std::nullopt);
}

TEST(WempCacheLockTest, WaitersAreServedInArrivalOrder) {
  wemp::ClientCache cache;
  // Held from the start, so each thread below has to queue.
  auto held = cache.lock();
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      auto mine = cache.lock();
      std::lock_guard<std::mutex> lk(mu);
      // Recorded while the thread still holds the cache lock, so the list shows the order in which
      // the lock was passed on.
      order.push_back(i);
    });
    // The next one arrives only once this one waits.
    while (cache.test_only_waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  held.unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Continuation waiters hold no thread: fifty queue on a runtime of one
// worker and no stand-in, then run in the order they came.
TEST(WempCacheLockTest, ConcurrentContinuationsKeepArrivalOrderWithoutAThread) {
  runtime::Runtime rt(runtime::Options{1, 0, 1, std::chrono::seconds(10)});
  wemp::ClientCache cache;
  auto held = cache.lock();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    cache.lock_then(rt, [&, i](wemp::ClientCache::Guard mine) {
      EXPECT_TRUE(mine.owns_lock());
      std::lock_guard<std::mutex> lk(mu);
      order.push_back(i);
      cv.notify_all();
    });
  }
  // Read while the lock is still held, so none of the fifty can have run yet.
  EXPECT_EQ(cache.test_only_waiting(), 50u) << "every call returned at once";
  held.unlock();
  std::unique_lock<std::mutex> lk(mu);
  // The size is checked before waiting as well, so a notification sent earlier is not missed. The
  // time limit turns a lost hand-over into a failure instead of a hang.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return order.size() == 50; }));
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  lk.unlock();
  // The last one gave the lock back: it is free again.
  EXPECT_TRUE(cache.lock().owns_lock());
}

// Shutdown drops every queued continuation: the lock passes down a queue far
// deeper than a thread's stack would allow as a recursion, and ends free.
TEST(WempCacheLockTest, ShutdownWithAFullQueueDropsEveryWaiterWithoutRecursing) {
  // Held by pointer so that the test can destroy the runtime while the cache lives on.
  auto rt = std::make_unique<runtime::Runtime>(runtime::Options{1, 0, 1, std::chrono::seconds(10)});
  wemp::ClientCache cache;
  std::promise<void> holding;
  auto held = std::make_shared<wemp::ClientCache::Guard>(cache.lock());
  // The holder ends only once shutdown has begun, so every hand-over finds
  // the runtime refusing tasks.
  runtime::Runtime* const r = rt.get();
  // Takes up the only worker. Shutdown has to end the sleep early; the 60 seconds merely outlast
  // the queueing.
  r->spawn([&holding, r, held] {
    holding.set_value();
    (void)r->sleep_for(std::chrono::seconds(60), runtime::CancelFlag());
    held->unlock();
  });
  // Makes sure the holder is on the worker before the first continuation is queued.
  holding.get_future().wait();
  constexpr int kWaiters = 100'000;
  std::atomic<int> ran{0};
  for (int i = 0; i < kWaiters; ++i) cache.lock_then(*rt, [&](wemp::ClientCache::Guard) { ++ran; });
  ASSERT_EQ(cache.test_only_waiting(), static_cast<std::size_t>(kWaiters));
  rt.reset();
  // A few may slip in before the runtime stops taking tasks; the rest are
  // dropped one after the other, each handing the lock on.
  EXPECT_LT(ran.load(), kWaiters / 2) << "the drops never came";
  // Dropped waiters have to leave the queue too, or the lock would still be promised to them.
  EXPECT_EQ(cache.test_only_waiting(), 0u);
  EXPECT_TRUE(cache.lock().owns_lock()) << "the last drop freed the lock";
}

// A continuation whose hand-over throws (its copy onto the task fails) loses
// its turn; the release, inside a guard's destructor, neither throws nor stops.
TEST(WempCacheLockTest, AThrowingHandOverPassesTheLockOn) {
  runtime::Runtime rt(runtime::Options{1, 0, 1, std::chrono::seconds(10)});
  wemp::ClientCache cache;
  // Copying works while this is false, so the continuation can be queued normally. It is set just
  // before the guard goes out of scope, so that the hand-over is what throws.
  auto armed = std::make_shared<std::atomic<bool>>(false);
  struct ThrowsOnCopy {
    std::shared_ptr<std::atomic<bool>> armed;
    explicit ThrowsOnCopy(std::shared_ptr<std::atomic<bool>> a) : armed(std::move(a)) {}
    ThrowsOnCopy(ThrowsOnCopy&&) noexcept = default;
    ThrowsOnCopy(const ThrowsOnCopy& other) : armed(other.armed) {
      if (*armed) throw std::runtime_error("copy refused");
    }
    void operator()(wemp::ClientCache::Guard) const { ADD_FAILURE() << "never handed the lock"; }
  };
  std::promise<bool> second;
  {
    auto held = cache.lock();
    cache.lock_then(rt, ThrowsOnCopy(armed));
    cache.lock_then(rt, [&](wemp::ClientCache::Guard mine) { second.set_value(mine.owns_lock()); });
    *armed = true;
  }  // the guard's destructor hands over: the first throws, the second runs
  // The future may be taken after the value was set, since the promise keeps the result.
  auto turn = second.get_future();
  ASSERT_EQ(turn.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(turn.get());
  *armed = false;
  EXPECT_TRUE(cache.lock().owns_lock());
}

// A waiter whose caller went away is skipped when its turn comes: it never
// runs its exchange, and the one behind it is not held up.
TEST(WempCacheLockTest, AWithdrawnWaiterGivesUpItsTurn) {
  runtime::Runtime rt(runtime::Options{1, 0, 1, std::chrono::seconds(10)});
  wemp::ClientCache cache;
  std::atomic<bool> page_open{true};
  std::atomic<int> asked{0};
  std::atomic<bool> withdrawn_ran{false};
  std::promise<void> next;
  auto held = cache.lock();
  // The last argument is asked at hand-over whether the waiter still wants the lock. Returning
  // false gives the turn up.
  cache.lock_then(
      rt, [&](wemp::ClientCache::Guard) { withdrawn_ran = true; },
      [&] {
        ++asked;
        return page_open.load();
      });
  cache.lock_then(rt, [&](wemp::ClientCache::Guard) { next.set_value(); });
  EXPECT_EQ(asked.load(), 0) << "asked only when its turn comes";
  // Changed before the release, so the question at hand-over already gets the new answer.
  page_open = false;
  held.unlock();
  ASSERT_EQ(next.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The second continuation has run by now, so the first waiter's turn is over and it was asked
  // exactly once.
  EXPECT_EQ(asked.load(), 1);
  EXPECT_FALSE(withdrawn_ran.load());
  EXPECT_TRUE(cache.lock().owns_lock());
}

}  // namespace core_companion_wemp_test
