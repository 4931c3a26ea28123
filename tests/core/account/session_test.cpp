/*
 * Tests logging in to the feed services and the requests made with the resulting session, against
 * a local HTTP server whose replies each test scripts. login() checks the endpoint, asks the
 * service and returns a session with the token; the request functions then send that token in the
 * form the service expects. Tests that do not care about the login build the session by hand, so
 * their hit counts start at the first real request. Handlers capture local variables by reference:
 * a test changes the next reply by assigning to them between calls, and the server compares
 * nothing itself unless its handler does.
 */
#include "core/account/session.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "core/json/reader.h"
#include "core/url/url.h"
#include "tests/support/http_server.h"

namespace core_account_session_test {

namespace {

using account::AccountInput;
using account::Kind;
using testing_support::LocalHttpServer;

// The default user and credential turn up again in the expected request bodies, such as
// Email=alice&Passwd=s3cret, so changing them here breaks those checks.
AccountInput input(Kind kind, std::string endpoint, std::string user = "alice",
                   std::string credential = "s3cret") {
  return {kind, "name", std::move(endpoint), std::move(user), std::move(credential)};
}

std::string header(const LocalHttpServer::Hit& hit, const std::string& name) {
  auto it = hit.headers.find(name);
  return it == hit.headers.end() ? std::string("<none>") : it->second;
}

TEST(AccountEndpoint, JoinsWithExactlyOneSlash) {
  struct Case {
    const char* endpoint;
    const char* path;
    const char* joined;
  } cases[] = {
      {"https://h/sub/", "accounts/ClientLogin", "https://h/sub/accounts/ClientLogin"},
      {"https://h", "/v1/me", "https://h/v1/me"},
      {"https://h/x///", "api/", "https://h/x/api/"},
      {"https://h/x///", "", "https://h/x///"},
  };
  for (const Case& c : cases) EXPECT_EQ(account::join_endpoint(c.endpoint, c.path), c.joined);
}

TEST(AccountEndpoint, LoginRefusesBadEndpointsBeforeAnyRequest) {
  // A null text means that only the error kind is compared. The last case has both a wrong scheme
  // and a user name, and its message shows that the user name is checked first.
  struct Case {
    const char* endpoint;
    error::Kind kind;
    const char* text;
  } cases[] = {
      {"example.com/api", error::Kind::Url, nullptr},
      {"ftp://example.com/", error::Kind::Account, "服务器地址须以 http:// 或 https:// 开头"},
      {"https://u:p@example.com/", error::Kind::Account,
       "请不要把用户名和密码写在服务器地址里，请填在各自的输入框中"},
      {"ftp://u@example.com/", error::Kind::Account,
       "请不要把用户名和密码写在服务器地址里，请填在各自的输入框中"},
  };
  for (const Case& c : cases) {
    auto session = account::login(input(Kind::Miniflux, c.endpoint));
    ASSERT_FALSE(session.ok()) << c.endpoint;
    EXPECT_EQ(session.error().kind(), c.kind) << c.endpoint;
    if (c.text != nullptr) {
      EXPECT_EQ(session.error().text(), c.text);
    }
  }
}

TEST(AccountJson, TextAndIntegerReadingIsLenient) {
  auto v = json::reader::parse(
      R"({"a":42,"b":-7,"c":42.5,"d":true,"e":null,"f":" x ","g":18446744073709551615})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(account::json_text(*v, "a"), "42");
  EXPECT_EQ(account::json_text(*v, "b"), "-7");
  // A fraction, a boolean, null, a missing member and 18446744073709551615, which is too big for a
  // signed 64-bit integer, all read as empty text instead of failing.
  for (const char* empty : {"c", "d", "e", "g", "missing"})
    EXPECT_EQ(account::json_text(*v, empty), "");
  // Text is returned as it stands, blanks included.
  EXPECT_EQ(account::json_text(*v, "f"), " x ");
  // Kind names have to match exactly: a capital letter or a trailing blank is refused.
  EXPECT_FALSE(account::kind_from_text("Miniflux").ok());
  EXPECT_FALSE(account::kind_from_text("fever ").ok());
  EXPECT_EQ(account::kind_from_text("google_reader").value(), Kind::GoogleReader);
}

TEST(AccountLogin, ReaderPostsClientLoginAndTakesTheAuthLine) {
  LocalHttpServer server;
  // Lines end in CR LF here, so the expected "tok123" also shows that the CR is not taken into the
  // token. The SID and LSID lines have to be passed over.
  std::string reply = "SID=x\r\nLSID=y\r\nAuth=tok123\r\n";
  int status = 200;
  server.server().Post("/api/greader.php/accounts/ClientLogin",
                       [&](const httplib::Request&, httplib::Response& res) {
                         res.status = status;
                         res.set_content(reply, "text/plain");
                       });
  server.start();
  auto session = account::login(input(Kind::FreshRss, server.url("/api/greader.php/")));
  ASSERT_TRUE(session.ok()) << session.error().text();
  EXPECT_EQ(session->token, "tok123");
  // Waiting for the hit count avoids reading the list before the server has recorded the request.
  auto hits = server.wait_for_hits(1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].body, "Email=alice&Passwd=s3cret&service=reader");
  EXPECT_EQ(header(hits[0], "Authorization"), "<none>");

  reply = "Auth=\n";
  // An Auth line is enough for the login to succeed, even with nothing after the equals sign; a
  // reply without such a line is refused below.
  ASSERT_TRUE(account::login(input(Kind::GoogleReader, server.url("/api/greader.php"))).ok());
  reply = "Error=BadAuthentication\n";
  auto refused = account::login(input(Kind::GoogleReader, server.url("/api/greader.php")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), account::kReaderAuthFailed);
}

// A wrong password, the web password and an unknown user come back as 401 or
// 403 (FreshRSS, Miniflux, a proxy in front of TT-RSS); other statuses stay
// statuses, so a wrong address is not taken for a wrong password.
TEST(AccountLogin, A401Or403SaysTheLoginFailedAndOtherStatusesStay) {
  LocalHttpServer server;
  int status = 0;
  auto answer = [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content("Unauthorized", "text/plain");
  };
  // Both verbs are answered on every path because the services log in differently: Miniflux with a
  // GET, the others with a POST.
  server.server().Get(".*", answer);
  server.server().Post(".*", answer);
  server.start();
  const std::pair<Kind, std::string_view> kinds[] = {
      {Kind::FreshRss, account::kReaderAuthFailed},
      {Kind::GoogleReader, account::kReaderAuthFailed},
      {Kind::Miniflux, account::kMinifluxAuthFailed},
      {Kind::Ttrss, account::kTtrssAuthFailed},
      {Kind::Fever, account::kFeverAuthFailed},
  };
  for (const auto& [kind, text] : kinds) {
    for (int code : {401, 403, 404, 500}) {
      SCOPED_TRACE(std::string(account::kind_text(kind)) + " " + std::to_string(code));
      // Set before the call, so the handler answers this login with the code under test.
      status = code;
      auto refused = account::login(input(kind, server.url("/api/")));
      ASSERT_FALSE(refused.ok());
      if (code == 401 || code == 403) {
        EXPECT_EQ(refused.error().kind(), error::Kind::Account);
        // The body is plain text, not JSON, so getting this message also shows that the status is
        // looked at before the body is parsed.
        EXPECT_EQ(refused.error().text(), text);
      } else {
        EXPECT_TRUE(refused.error().is_http_status());
        EXPECT_EQ(refused.error().status(), code);
      }
    }
  }
}

TEST(AccountLogin, MinifluxUsesBasicWithAUserAndTheTokenHeaderWithout) {
  LocalHttpServer server;
  std::string body = "{}";
  server.server().Get("/v1/me", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  server.start();
  ASSERT_TRUE(account::login(input(Kind::Miniflux, server.url("/"), "alice", "pw")).ok());
  // With no user name the credential is taken as an API key and goes out in X-Auth-Token. With
  // one, both are joined as "alice:pw" and sent as Base64 in a Basic header. The two headers are
  // not mixed.
  ASSERT_TRUE(account::login(input(Kind::Miniflux, server.url("/"), "", "apikey")).ok());
  auto hits = server.wait_for_hits(2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(header(hits[0], "Authorization"), "Basic YWxpY2U6cHc=");
  EXPECT_EQ(header(hits[0], "X-Auth-Token"), "<none>");
  EXPECT_EQ(header(hits[1], "Authorization"), "<none>");
  EXPECT_EQ(header(hits[1], "X-Auth-Token"), "apikey");

  // A page of HTML with status 200 is reported as bad JSON and not as a wrong password, since the
  // server did not refuse the login.
  body = "<html>login</html>";
  auto refused = account::login(input(Kind::Miniflux, server.url("/")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), error::Kind::Json);
}

TEST(AccountLogin, FeverSendsTheMd5KeyAndNeedsAuthOne) {
  LocalHttpServer server;
  std::string body = R"({"api_version":3,"auth":1})";
  server.server().Post("/fever/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  server.start();
  // The endpoint carries a query of its own, and the request must still reach the /fever/ route.
  auto session = account::login(input(Kind::Fever, server.url("/fever/?x=1"), "alice", "pw"));
  ASSERT_TRUE(session.ok()) << session.error().text();
  // md5("alice:pw")
  EXPECT_EQ(session->token, "430a6a24c1999a7a0355012f4ae93f1a");
  auto hits = server.wait_for_hits(1);
  ASSERT_EQ(hits.size(), 1u);
  // The key is the MD5 of "user:credential" in hex, and it is sent as the form body rather than in
  // a header.
  EXPECT_EQ(hits[0].body, "api_key=" + session->token);

  // Only the integer 1 in "auth" counts as success. Zero, a float, a string and a reply that is
  // not an object all end in the same message.
  for (const char* reply : {R"({"auth":0})", R"({"auth":1.0})", R"({"auth":"1"})", "[1]"}) {
    body = reply;
    auto refused = account::login(input(Kind::Fever, server.url("/fever/")));
    ASSERT_FALSE(refused.ok()) << reply;
    EXPECT_EQ(refused.error().text(), account::kFeverAuthFailed);
  }
}

TEST(AccountLogin, FeverPairsGoToQueryOrBodyByKey) {
  LocalHttpServer server;
  std::string query;
  server.server().Post("/f/", [&](const httplib::Request& req, httplib::Response& res) {
    // Keeps the raw query text, so the test sees the order and the empty values as they were sent.
    query = req.target.substr(req.target.find('?') + 1);
    res.set_content(R"({"auth":1,"items":[]})", "application/json");
  });
  server.start();
  // The fields are the account input, the token and the HTTP client. "KEY" stands where login
  // would put the MD5 key.
  account::Session session{input(Kind::Fever, server.url("/f/?k=v")), "KEY",
                           http::client::Builder().build().value()};
  auto reply = account::fever::request(session, {{"items", ""}, {"since_id", "5"}});
  ASSERT_TRUE(reply.ok());
  EXPECT_NE(reply->find("items"), nullptr);
  // The endpoint's own k=v comes first, then "api=", then the pairs that choose what to read.
  EXPECT_EQ(query, "k=v&api=&items=&since_id=5");
  EXPECT_EQ(server.wait_for_hits(1).back().body, "api_key=KEY");
  ASSERT_TRUE(
      account::fever::request(session, {{"mark", "item"}, {"as", "read"}, {"id", "9"}}).ok());
  EXPECT_EQ(query, "k=v&api=");
  // The pairs that change something go into the body after the key instead, so the query falls
  // back to the endpoint's own part and "api=".
  EXPECT_EQ(server.wait_for_hits(2).back().body, "api_key=KEY&mark=item&as=read&id=9");
}

TEST(AccountLogin, TtrssNeedsANonEmptySessionIdString) {
  LocalHttpServer server;
  std::string body;
  // Empty until the test assigns it below; the handler reads it only when a request comes in.
  server.server().Post("/tt/api/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  server.start();
  body = R"({"status":0,"content":{"session_id":"abc"}})";
  auto session = account::login(input(Kind::Ttrss, server.url("/tt")));
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(session->token, "abc");
  auto login_body = json::reader::parse(server.wait_for_hits(1).back().body);
  ASSERT_TRUE(login_body.ok());
  // There is no session yet at login, so the request must not carry a "sid".
  EXPECT_EQ(login_body->find("sid"), nullptr);
  EXPECT_EQ(account::json_text(*login_body, "password"), "s3cret");

  // An empty session id and a numeric one are refused like a wrong password, since later calls
  // have no usable id to send.
  for (const char* reply : {R"({"status":0,"content":{"session_id":""}})",
                            R"({"status":0,"content":{"session_id":5}})"}) {
    body = reply;
    auto refused = account::login(input(Kind::Ttrss, server.url("/tt")));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), account::kTtrssAuthFailed);
  }
  // A refusal names what the server's error code means.
  const std::pair<const char*, std::string> refusals[] = {
      {R"({"status":1,"content":{"error":"LOGIN_ERROR"}})", std::string(account::kTtrssAuthFailed)},
      {R"({"status":1,"content":{"error":"API_DISABLED"}})",
       std::string(account::kTtrssApiDisabled)},
      {R"({"status":1,"content":{"error":"ODD"}})",
       "服务器拒绝了请求（服务器说明：ODD）：请确认账户已启用 API 访问，且用户名和密码仍然有效"},
      {R"({"status":1})", "服务器拒绝了请求：请确认账户已启用 API 访问，且用户名和密码仍然有效"},
  };
  // A known error code gets its own message, an unknown one such as ODD is quoted in the text, and
  // a reply with no content falls back to the general wording.
  for (const auto& [reply, text] : refusals) {
    body = reply;
    auto refused = account::login(input(Kind::Ttrss, server.url("/tt")));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), text);
  }
}

TEST(AccountRequests, ReaderWriteFetchesAnEditTokenAndNeedsOk) {
  LocalHttpServer server;
  int token_status = 200;
  std::string reply = "OK\n";
  server.server().Get("/reader/api/0/token", [&](const httplib::Request&, httplib::Response& res) {
    res.status = token_status;
    res.set_content("edit-tok", "text/plain");
  });
  server.server().Post("/reader/api/0/edit-tag",
                       [&](const httplib::Request&, httplib::Response& res) {
                         res.set_content(reply, "text/plain");
                       });
  server.start();
  account::Session session{input(Kind::FreshRss, server.url("/")), "AUTH",
                           http::client::Builder().build().value()};
  // Called without a token variable, so it fetches an edit token first: hit 0 is the GET, hit 1
  // the POST.
  ASSERT_TRUE(account::greader::post(session, "edit-tag", {{"i", "a b"}}).ok());
  auto hits = server.wait_for_hits(2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(header(hits[1], "Authorization"), "GoogleLogin auth=AUTH");
  // The body is form-encoded, so the blank becomes a plus sign, and the edit token is appended
  // after the caller's pairs.
  EXPECT_EQ(hits[1].body, "i=a+b&T=edit-tok");
  // The newline after "OK" was accepted above, but the word itself is compared with its case. A
  // status of 200 alone does not mean the change was taken.
  reply = "ok";
  auto refused = account::greader::post(session, "edit-tag", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "服务器没有接受这项更改");
  // Clearing the hits makes the zero below count just the last call: when the token cannot be
  // fetched, no write is sent.
  server.clear_hits();
  token_status = 401;
  refused = account::greader::post(session, "edit-tag", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status(), 401);
  EXPECT_EQ(server.hit_count("/reader/api/0/edit-tag"), 0u);
}

TEST(AccountRequests, ReaderWritesShareOneEditTokenAndRenewItOn401) {
  LocalHttpServer server;
  int generation = 0;  // tokens of older generations are stale
  // Handlers run on the server's threads while the test changes generation, so both sides take
  // this lock.
  std::mutex mu;
  server.server().Get("/reader/api/0/token", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content("tok" + std::to_string(generation), "text/plain");
  });
  server.server().Post("/reader/api/0/edit-tag",
                       [&](const httplib::Request& req, httplib::Response& res) {
                         std::lock_guard lock(mu);
                         if (req.get_param_value("T") != "tok" + std::to_string(generation)) {
                           res.status = 401;
                           return;
                         }
                         res.set_content("OK", "text/plain");
                       });
  server.start();
  account::Session session{input(Kind::FreshRss, server.url("/")), "AUTH",
                           http::client::Builder().build().value()};
  // The caller keeps the token. It starts empty, the first post fills it, and the later posts
  // reuse it, which is why three writes cost one token request.
  std::string token;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(account::greader::post(session, "edit-tag", {}, token).ok());
  EXPECT_EQ(server.hit_count("/reader/api/0/token"), 1u);
  {
    std::lock_guard lock(mu);
    // From here the server refuses "tok0" with a 401, as if the token had expired.
    ++generation;
  }
  ASSERT_TRUE(account::greader::post(session, "edit-tag", {{"i", "1"}}, token).ok());
  EXPECT_EQ(token, "tok1");
  EXPECT_EQ(server.hit_count("/reader/api/0/token"), 2u);
  // The stale post, the new token and the post again.
  const auto hits = server.wait_for_hits(7);
  ASSERT_EQ(hits.size(), 7u);
  EXPECT_EQ(hits[4].body, "i=1&T=tok0");
  EXPECT_EQ(hits[6].body, "i=1&T=tok1");
}

TEST(AccountRequests, CredentialsNeverFollowARedirectToAnotherHost) {
  LocalHttpServer other;
  other.server().Post("/v1/feeds", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  other.start();
  LocalHttpServer server;
  server.server().Get("/v1/me", [&](const httplib::Request&, httplib::Response& res) {
    // A 307 keeps the method and the body, so a client that followed every redirect would pass the
    // credentials on.
    res.set_redirect("/v1/me2", 307);
  });
  server.server().Get("/v1/me2", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  server.server().Post("/v1/feeds", [&](const httplib::Request&, httplib::Response& res) {
    // localhost is another host than 127.0.0.1 for the same port's peer.
    res.set_redirect("http://localhost:" + std::to_string(other.port()) + "/v1/feeds", 307);
  });
  server.start();
  // With no user name the credential travels in X-Auth-Token, a custom header that an HTTP library
  // need not drop when the host changes.
  auto session = account::login(input(Kind::Miniflux, server.url("/"), "", "token"));
  ASSERT_TRUE(session.ok()) << session.error().text();  // the same-host hop is followed
  auto req = account::miniflux::request(*session, "POST", "v1/feeds");
  req.body = R"({"feed_url":"x"})";
  auto sent = account::send_request(*session, req);
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.error().is_net());
  EXPECT_NE(sent.error().text().find("another host"), std::string::npos) << sent.error().text();
  // The refusal has to come before the other host is contacted, not after it has answered.
  EXPECT_EQ(other.hits().size(), 0u);
}

TEST(AccountRequests, RepliesOverTheCapFailWithNet) {
  LocalHttpServer server;
  server.server().Get("/v1/feeds", [](const httplib::Request&, httplib::Response& res) {
    // One byte over the limit, the smallest reply that has to fail.
    res.set_content(std::string(account::kReplyLimit + 1, ' '), "application/json");
  });
  server.server().Get("/v1/me",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.start();
  // The limit belongs to the HTTP client, so a session built by hand has to set it itself.
  account::Session session{
      input(Kind::Miniflux, server.url("/")), "",
      http::client::Builder().body_limit(account::kReplyLimit).build().value()};
  auto big = account::send_request(session, account::miniflux::request(session, "GET", "v1/feeds"));
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().is_net());
  auto empty = account::send_request(session, account::miniflux::request(session, "GET", "v1/me"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), error::Kind::Json);  // an empty body is no JSON
}

}  // namespace

}  // namespace core_account_session_test
