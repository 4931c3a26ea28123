/*
 * Tests proxy handling from the parsing of a typed address to real downloads through proxy
 * programs. The first tests need no network: they check parse_proxy_url, the process-wide proxy
 * set with set_proxy_url, and the choice made from environment variables. ProxiedFetchTest then
 * fetches from a local server that notes how each request arrived, which shows the route it took.
 * Environment and process proxy are global state, so EnvGuard and TearDown reset them between
 * tests, and a test sets its proxy before it builds the client.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>

#include "core/feed/fetch.h"
#include "core/http/http.h"
#include "tests/support/http_server.h"
#include "tests/support/proxy_server.h"

namespace core_http_proxy_test {

namespace {

using http::client::ProxyKind;
using testing_support::LocalHttpServer;
using testing_support::ProxyServer;

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // REQUEST_METHOD is here because its presence turns the environment proxies off, as a row of
  // EnvironmentProxyTest shows. A variable outside this list is neither cleared nor restored, so a
  // name newly passed to set has to be added.
  static constexpr const char* kNames[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                           "http_proxy",  "ALL_PROXY",   "all_proxy",
                                           "NO_PROXY",    "no_proxy",    "REQUEST_METHOD"};
  // Starting from an empty environment keeps the proxy settings of the machine out of the results.
  EnvGuard() {
    for (const char* name : kNames) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    // Variables that were unset before must end up unset again, so the names are cleared before
    // the saved values return.
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  std::map<std::string, std::string> saved_;
};

TEST(ProxyUrlRuleTest, ReadsTypedProxies) {
  struct Row {
    const char* text;
    ProxyKind kind;
    const char* host;
    int port;
  } rows[] = {
      {"127.0.0.1:7897", ProxyKind::Http, "127.0.0.1", 7897},
      {"localhost:8080", ProxyKind::Http, "localhost", 8080},
      {"http://proxy.lan", ProxyKind::Http, "proxy.lan", 80},
      {"https://proxy.lan", ProxyKind::Https, "proxy.lan", 443},
      {"socks5://127.0.0.1", ProxyKind::Socks5, "127.0.0.1", 1080},
      {"socks5h://[::1]:9050", ProxyKind::Socks5h, "[::1]", 9050},
      {"socks4a://gw", ProxyKind::Socks4a, "gw", 1080},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto proxy = http::client::parse_proxy_url(row.text);
    ASSERT_TRUE(proxy.ok()) << proxy.error().text();
    EXPECT_EQ(proxy->kind, row.kind);
    EXPECT_EQ(proxy->host, row.host);
    EXPECT_EQ(proxy->port, row.port);
  }
  // The password must come back still percent-encoded; a decoded "@" would make the end of the
  // user part ambiguous.
  EXPECT_EQ(http::client::parse_proxy_url("http://u:p%40ss@gw:3128")->curl_url(),
            "http://u:p%40ss@gw:3128");
}

TEST(ProxyUrlRuleTest, RejectsWhatCannotNameAProxy) {
  for (const char* text : {"", "http://exa mple:1", "ftp://gw:21", "::::", "http://[::1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(http::client::parse_proxy_url(text).ok());
    // Both entry points must agree: what the parser refuses is not offered as a usable proxy
    // either.
    EXPECT_FALSE(http::usable_proxy(text).has_value());
  }
}

TEST(ApplyProxyTest, UsesOnlyAUsableProcessProxyWithTheNoProxyHosts) {
  EnvGuard env;
  // A blank or unsupported setting is treated as no explicit proxy instead of failing the build.
  http::set_proxy_url("  ");
  EXPECT_FALSE(http::apply_proxy({}).explicit_proxy().has_value());
  http::set_proxy_url("ftp://gw:21");
  EXPECT_FALSE(http::apply_proxy({}).explicit_proxy().has_value());

  http::set_proxy_url("127.0.0.1:7897");
  EXPECT_EQ(http::current_proxy_url(), "127.0.0.1:7897");
  const auto proxy = http::apply_proxy({}).explicit_proxy();
  ASSERT_TRUE(proxy.has_value());
  EXPECT_EQ(proxy->curl_url(), "http://127.0.0.1:7897");
  // Local hosts are put on the bypass list without the caller asking, so local services stay
  // reachable while a proxy is set.
  EXPECT_EQ(proxy->no_proxy, "localhost,127.0.0.1,::1");

  // The explicit proxy turns the environment lookup off.
  env.set("HTTPS_PROXY", "http://env-proxy:1");
  auto client = http::apply_proxy({}).build();
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->proxy_for("https")->host, "127.0.0.1");
  // The setting belongs to the process and would otherwise carry over into later tests.
  http::set_proxy_url(std::nullopt);
  EXPECT_EQ(http::current_proxy_url(), std::nullopt);
}

TEST(EnvironmentProxyTest, FollowsTheVariablesBySchemeAndCase) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, const char*>> vars;
    const char* https_host;  // nullptr: direct
    const char* http_host;
  } rows[] = {
      {"https only", {{"HTTPS_PROXY", "sec:1"}}, "sec", nullptr},
      {"http lower case", {{"http_proxy", "plain:2"}}, nullptr, "plain"},
      {"upper before lower", {{"HTTP_PROXY", "up:1"}, {"http_proxy", "low:1"}}, nullptr, "up"},
      {"all fills the gaps", {{"ALL_PROXY", "socks5://all"}, {"HTTP_PROXY", "h:1"}}, "all", "h"},
      {"request method disables",
       {{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", "sec:1"}, {"HTTP_PROXY", "h:1"}},
       nullptr,
       nullptr},
      {"unusable value goes direct", {{"HTTPS_PROXY", "ftp://x:1"}}, nullptr, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Made inside the loop, so the variables of one row are gone before the next begins.
    EnvGuard env;
    for (const auto& [k, v] : row.vars) env.set(k, v);
    auto client = http::client::Builder().build();
    ASSERT_TRUE(client.ok());
    const auto https = client->proxy_for("https");
    const auto plain = client->proxy_for("http");
    if (row.https_host) {
      ASSERT_TRUE(https.has_value());
      EXPECT_EQ(https->host, row.https_host);
    } else {
      EXPECT_FALSE(https.has_value());
    }
    if (row.http_host) {
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(plain->host, row.http_host);
    } else {
      EXPECT_FALSE(plain.has_value());
    }
  }
}

// Targets listen on 127.0.0.2 so the no-proxy hosts do not bypass the proxy.
class ProxiedFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_.server().Get("/page", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content("page", "text/plain");
    });
    target_.server().Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      // Set before the body starts, so a test that sees the flag knows the request has reached the
      // server and its download is still under way.
      slow_started_ = true;
      res.set_chunked_content_provider("text/plain",
                                       [n = 0](size_t, httplib::DataSink& sink) mutable {  // NOLINT
                                         // Calls 0 to 9 each wait 60 ms and send one chunk, and
                                         // the eleventh ends the body. The download thus lasts at
                                         // least 600 ms and carries 50 bytes.
                                         if (n++ == 10) {
                                           sink.done();
                                           return true;
                                         }
                                         std::this_thread::sleep_for(std::chrono::milliseconds(60));
                                         return sink.write("chunk", 5);
                                       });
    });
    target_.start("127.0.0.2");
  }
  void TearDown() override { http::set_proxy_url(std::nullopt); }

  // Runs on the server's threads, hence the lock. An HTTP proxy gives itself away in the Via
  // header; a SOCKS proxy adds no header, so it is recognised by the address its connection comes
  // from.
  void note(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back({req.path, req.get_header_value("Via"), req.remote_addr});
  }
  struct Seen {
    std::string path, via, remote_addr;
  };
  // Returns a copy, so the caller can use it after the lock is released. Before the first request
  // the fields are empty.
  Seen last_seen() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

  feed::fetch::SharedHttpClient shared_client() {
    auto client = feed::fetch::new_shared_client();
    EXPECT_TRUE(client.ok());
    return std::move(client).value();
  }
  std::string fetch_body(const feed::fetch::SharedHttpClient& client, const std::string& path) {
    auto outcome = feed::fetch::fetch(client, target_.url(path), {});
    // Failures become text, so a test can compare one string whether it expects a body or an
    // error.
    if (!outcome.ok()) return "error: " + error::error_message(outcome.error());
    return std::get<feed::fetch::Fetched>(*outcome).body;
  }

  // Declared first, so the environment is clean before the server is made and is restored after
  // the other members are gone.
  EnvGuard env_;
  LocalHttpServer target_;
  std::mutex mu_;
  std::vector<Seen> seen_;  // Guarded by mu_
  // Written on a server thread and polled by the test thread.
  std::atomic<bool> slow_started_ = false;
};

TEST_F(ProxiedFetchTest, NoProxyHostsGoDirectPastADeadProxy) {
  LocalHttpServer local;
  local.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  local.start();
  // Nothing should be listening on a free port, so a request sent through this proxy fails and a
  // body of "direct" proves the bypass.
  http::set_proxy_url("127.0.0.1:" + std::to_string(testing_support::free_port()));
  const auto client = shared_client();
  for (const std::string& url :
       {local.url("/x"), "http://localhost:" + std::to_string(local.port()) + "/x"}) {
    SCOPED_TRACE(url);
    auto outcome = feed::fetch::fetch(client, url, {});
    ASSERT_TRUE(outcome.ok()) << error::error_message(outcome.error());
    EXPECT_EQ(std::get<feed::fetch::Fetched>(*outcome).body, "direct");
  }
  // The dead proxy is really used for other hosts.
  EXPECT_TRUE(fetch_body(client, "/page").starts_with("error: 网络请求失败: "));
}

TEST_F(ProxiedFetchTest, HttpAndSocksProxiesCarryTheRequest) {
  auto tiny = ProxyServer::tinyproxy();
  auto socks = ProxyServer::microsocks("127.0.0.3");
  if (!tiny.available() || !socks.available()) GTEST_SKIP() << "tinyproxy or microsocks missing";

  EXPECT_EQ(fetch_body(shared_client(), "/page"), "page");
  EXPECT_EQ(last_seen().via, "");
  EXPECT_EQ(last_seen().remote_addr, "127.0.0.1");

  http::set_proxy_url(tiny.address());
  EXPECT_EQ(fetch_body(shared_client(), "/page"), "page");
  EXPECT_NE(last_seen().via.find("tinyproxy"), std::string::npos);

  http::set_proxy_url("socks5://" + socks.address());
  EXPECT_EQ(fetch_body(shared_client(), "/page"), "page");
  EXPECT_EQ(last_seen().remote_addr, "127.0.0.3");
}

TEST_F(ProxiedFetchTest, EnvironmentProxyServesClientsWithoutOne) {
  auto tiny = ProxyServer::tinyproxy();
  if (!tiny.available()) GTEST_SKIP() << "tinyproxy missing";
  env_.set("HTTP_PROXY", tiny.address());
  EXPECT_EQ(fetch_body(shared_client(), "/page"), "page");
  EXPECT_NE(last_seen().via.find("tinyproxy"), std::string::npos);

  // The target's own address is now exempt. HTTP_PROXY is still set, so the empty Via shows that
  // the exemption decided the route.
  env_.set("NO_PROXY", "127.0.0.2");
  EXPECT_EQ(fetch_body(shared_client(), "/page"), "page");
  EXPECT_EQ(last_seen().via, "");
}

TEST_F(ProxiedFetchTest, SwapDuringASlowDownloadLeavesItOnTheOldProxy) {
  auto tiny = ProxyServer::tinyproxy();
  if (!tiny.available()) GTEST_SKIP() << "tinyproxy missing";
  http::set_proxy_url(tiny.address());
  auto client = shared_client();

  // If an assertion below returns early, the future's destructor waits for the task. The client it
  // captures by reference is declared earlier and so outlives it.
  auto download = std::async(std::launch::async, [&] { return fetch_body(client, "/slow"); });
  while (!slow_started_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  http::set_proxy_url(std::nullopt);
  // Changes the client in place: the same variable serves the running download and the later
  // "/page" request.
  ASSERT_TRUE(feed::fetch::rebuild_shared_client(client).ok());
  // The swap did not wait for the download.
  EXPECT_EQ(download.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  std::string ten_chunks;
  for (int i = 0; i < 10; ++i) ten_chunks += "chunk";
  // The complete body arrives although the client was rebuilt halfway, so the swap did not break
  // the transfer.
  EXPECT_EQ(download.get(), ten_chunks);
  EXPECT_EQ(fetch_body(client, "/page"), "page");
  std::lock_guard lock(mu_);
  // Exactly two requests, in order: "/slow" through the old proxy, then "/page" directly. A
  // download restarted by the swap would add a third.
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_NE(seen_[0].via.find("tinyproxy"), std::string::npos);
  EXPECT_EQ(seen_[1].via, "") << "the request after the swap still used the old proxy";
}

}  // namespace

}  // namespace core_http_proxy_test
