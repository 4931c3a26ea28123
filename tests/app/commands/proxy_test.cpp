/*
 * Drives the proxy commands through a command table, a settings store in a temporary directory and
 * the shared HTTP client, and checks a command by its reply text, the setting left in the store
 * and the proxy the client then applies. The base fixture clears the proxy environment variables
 * and the process-wide proxy on both sides of each test, because both outlive a fixture. The
 * derived fixture adds the far end of a proxy check: a local endpoint whose address is stored as
 * the check URL, so that test_proxy can run against a real proxy process. Tests that need
 * tinyproxy skip themselves when it is not installed.
 */
#include "app/commands/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "app/lib/state.h"
#include "core/http/http.h"
#include "core/secret/secret.h"
#include "core/store/settings.h"
#include "core/store/store.h"
#include "tests/app/lib/fake_app.h"
#include "tests/support/http_server.h"
#include "tests/support/proxy_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_server.h"

namespace app_commands_proxy_test {

namespace {

// Environment names are case-sensitive, so both spellings are cleared. One left over from the
// developer's shell could turn up as the detected proxy where the tests expect null.
constexpr const char* kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                           "http_proxy",  "ALL_PROXY",   "all_proxy"};

class ProxyCommandsTest : public ::testing::Test {
 protected:
  ProxyCommandsTest() {
    // Clearing comes first, so that nothing built below starts out with a proxy from the shell or
    // from an earlier test.
    for (const char* name : kProxyVariables) ::unsetenv(name);
    http::set_proxy_url(std::nullopt);
    auto pool = store::open(dir_ / "velthorn.db");
    // EXPECT is used because the ASSERT macros return from the enclosing function with a value,
    // which a constructor does not allow.
    EXPECT_TRUE(pool.ok());
    auto sealer = secret::init(dir_.path(), secret::KeyStorage::FileOnly);
    EXPECT_TRUE(sealer.ok());
    auto http = feed::fetch::new_shared_client();
    EXPECT_TRUE(http.ok());
    state_ = std::make_shared<lib::AppState>(*pool, *http, *sealer, rt_);
    commands::register_proxy_commands(table_);
  }
  // Also covers tests that leave early on a failed ASSERT, and the one that sets HTTPS_PROXY
  // without unsetting it.
  ~ProxyCommandsTest() override {
    for (const char* name : kProxyVariables) ::unsetenv(name);
    http::set_proxy_url(std::nullopt);
  }

  // Makes the asynchronous dispatch look like a plain call: the callback fulfils the promise and
  // get() blocks until it has. The promise is a local captured by reference, so waiting here is
  // required. A command that never replies hangs the test instead of failing it.
  lib::Outcome call(const std::string& name, std::string_view payload = "{}") {
    std::promise<lib::Outcome> done;
    auto context = std::make_shared<lib::CommandContext>(lib::CommandContext{app_, state_});
    EXPECT_TRUE(table_.dispatch(name, lib::dispatch::payload_from_text(payload), "main", context,
                                rt_, [&](lib::Outcome o) { done.set_value(std::move(o)); }));
    return done.get_future().get();
  }

  // Gives nullopt for a setting that was never written, as distinct from "" for one that was
  // cleared; the tests rely on that difference. A failed read also gives nullopt, after recording
  // the failure.
  std::optional<std::string> stored(std::string_view key) {
    auto value = store::settings::get(state_->store, key);
    EXPECT_TRUE(value.ok());
    return value.ok() ? *value : std::nullopt;
  }
  // Writes past the commands, so neither their checks nor their effect on the client take place. A
  // failed ASSERT leaves only this helper, not the calling test.
  void store_setting(std::string_view key, std::string_view value) {
    ASSERT_TRUE(store::settings::set(state_->store, key, value).ok());
  }
  // The port of the process-wide proxy that the shared client applies to
  // https requests; 0 when it has none (and so reads the environment).
  int shared_proxy_port() {
    auto proxy = state_->http.current().proxy_for("https");
    // Comparing the no-proxy list tells the proxy set by the application from one that came with
    // another list.
    return proxy && proxy->no_proxy == http::kNoProxyHosts ? proxy->port : 0;
  }

  // Members are destroyed in reverse order, so the table and this reference to the state go before
  // the runtime, and the directory holding the database file goes last.
  testing_support::TempDir dir_;
  runtime::Runtime rt_;
  testing_support::FakeApp app_;
  std::shared_ptr<lib::AppState> state_;
  lib::CommandTable table_;
};

TEST_F(ProxyCommandsTest, ModeTextMustBeExactAndNothingIsStoredOtherwise) {
  // The capital letter and the trailing blank show that a mode is neither case-folded nor trimmed,
  // unlike a proxy URL.
  for (const char* mode : {"Manual", "auto ", "", "none"}) {
    SCOPED_TRACE(mode);
    auto r = call("set_proxy_mode", std::string(R"({"mode":")") + mode + "\"}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, R"("未知代理模式")");
  }
  EXPECT_EQ(stored(store::settings::kProxyMode), std::nullopt);
  EXPECT_FALSE(call("set_proxy_mode", R"({"mode":1})").ok);
}

TEST_F(ProxyCommandsTest, TrimmedUrlIsStoredAsTypedAndAppliedWhileTheModeIsDerived) {
  ASSERT_TRUE(call("set_proxy", R"({"url":"  127.0.0.1:7897 "})").ok);
  EXPECT_EQ(stored(store::settings::kProxyUrl), "127.0.0.1:7897");
  // No mode was ever written, yet get_proxy answers "manual" below: with the mode row absent, a
  // stored URL decides it.
  EXPECT_EQ(stored(store::settings::kProxyMode), std::nullopt);
  auto info = call("get_proxy");
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.json, R"({"mode":"manual","manual_url":"127.0.0.1:7897","detected":null,)"
                       R"("effective":"127.0.0.1:7897"})");
  EXPECT_EQ(shared_proxy_port(), 7897);

  // Clearing brings the derived mode back to auto, with nothing detected.
  for (const char* payload : {R"({"url":null})", R"({})", R"({"url":""})", R"({"url":"   "})"}) {
    SCOPED_TRACE(payload);
    // A URL is set again in each round so that every payload has something to clear; otherwise the
    // later ones would pass on a setting that was already empty.
    ASSERT_TRUE(call("set_proxy", R"({"url":"127.0.0.1:7897"})").ok);
    ASSERT_TRUE(call("set_proxy", payload).ok);
    // Clearing leaves an empty string in the store, which get_proxy reports as null.
    EXPECT_EQ(stored(store::settings::kProxyUrl), "");
    EXPECT_EQ(call("get_proxy").json,
              R"({"mode":"auto","manual_url":null,"detected":null,"effective":null})");
    EXPECT_EQ(shared_proxy_port(), 0);
  }
}

TEST_F(ProxyCommandsTest, UnusableUrlIsRefusedAndTheOldOneStays) {
  ASSERT_TRUE(call("set_proxy", R"({"url":"socks5://127.0.0.1"})").ok);
  // The address names no port, so this is the SOCKS default being filled in.
  EXPECT_EQ(shared_proxy_port(), 1080);
  // One input for each kind of fault: a port above 65535, a scheme that is not supported, and a
  // blank inside the host.
  for (const char* bad : {"127.0.0.1:99999", "ftp://127.0.0.1:21", "http://exa mple"}) {
    SCOPED_TRACE(bad);
    auto r = call("set_proxy", std::string(R"({"url":")") + bad + "\"}");
    EXPECT_FALSE(r.ok);
    // Only the two ends are compared, because the reason between them depends on the input.
    EXPECT_TRUE(r.json.starts_with("\"代理地址无效：")) << r.json;
    EXPECT_TRUE(r.json.ends_with("（示例 http://127.0.0.1:7897 或 socks5://127.0.0.1:10808）\""))
        << r.json;
    EXPECT_EQ(r.json.find("URL"), std::string::npos) << r.json;
    EXPECT_EQ(stored(store::settings::kProxyUrl), "socks5://127.0.0.1");
  }
}

TEST_F(ProxyCommandsTest, EachModeGivesItsEffectiveProxy) {
  ::setenv("HTTPS_PROXY", "127.0.0.1:7890", 1);
  // In the first row auto passes over the stored port 7897 and takes 7890 from the environment. In
  // the manual rows an empty or refused URL gives no proxy at all: there is no fallback to the
  // detected one, so the port is 0.
  const struct {
    const char* mode;
    const char* url;
    const char* info;
    int port;
  } cases[] = {
      {"auto", "127.0.0.1:7897",
       R"({"mode":"auto","manual_url":"127.0.0.1:7897","detected":"http://127.0.0.1:7890",)"
       R"("effective":"http://127.0.0.1:7890"})",
       7890},
      {"off", "127.0.0.1:7897",
       R"({"mode":"off","manual_url":"127.0.0.1:7897","detected":"http://127.0.0.1:7890",)"
       R"("effective":null})",
       0},
      {"manual", "",
       R"({"mode":"manual","manual_url":null,"detected":"http://127.0.0.1:7890",)"
       R"("effective":null})",
       0},
      // Stored behind the command's check: the rule refuses it, so it is not in effect.
      {"manual", "ftp://127.0.0.1:21",
       R"({"mode":"manual","manual_url":"ftp://127.0.0.1:21","detected":"http://127.0.0.1:7890",)"
       R"("effective":null})",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.url);
    // The URL goes in first because a direct write does not touch the client; the set_proxy_mode
    // call after it is what brings both settings into effect.
    store_setting(store::settings::kProxyUrl, c.url);
    ASSERT_TRUE(call("set_proxy_mode", std::string(R"({"mode":")") + c.mode + "\"}").ok);
    EXPECT_EQ(stored(store::settings::kProxyMode), c.mode);
    EXPECT_EQ(call("get_proxy").json, c.info);
    EXPECT_EQ(shared_proxy_port(), c.port);
  }
}

class TestProxyTest : public ProxyCommandsTest {
 protected:
  // The check endpoint on 127.0.0.2, which the no-proxy list does not cover.
  void start_check_server(int status) {
    // The status is captured by value, since the handler runs after this function has returned.
    check_.server().Get("/generate_204", [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
    });
    check_.start("127.0.0.2");
    // Written last, because the port is known only once the server has started.
    store_setting(store::settings::kProxyCheckUrl,
                  "http://127.0.0.2:" + std::to_string(check_.port()) + "/generate_204");
  }
  // The URL is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  lib::Outcome test_proxy(const std::string& url) {
    return call("test_proxy", R"({"url":")" + url + "\"}");
  }

  testing_support::LocalHttpServer check_;
};

TEST_F(TestProxyTest, WorkingProxyAnswersWholeMillisecondsAndTheRequestWentThroughIt) {
  auto proxy = testing_support::ProxyServer::tinyproxy();
  if (!proxy.available()) GTEST_SKIP() << "tinyproxy is not installed";
  start_check_server(204);
  // The added blanks check that test_proxy trims its argument.
  auto r = test_proxy(" " + proxy.address() + " ");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_GE(std::stoll(r.json), 0);
  // std::stoll stops at the first character it cannot use, so "12.5" would pass above as 12; here
  // the dot is found and fails the test.
  EXPECT_EQ(r.json.find_first_not_of("0123456789"), std::string::npos) << r.json;
  auto hits = check_.wait_for_hits(1);
  ASSERT_EQ(hits.size(), 1u);
  // A direct request would also have been answered with 204. The Via header, which a proxy adds
  // when forwarding, shows the route taken.
  EXPECT_TRUE(hits[0].headers.count("Via")) << "the request did not pass the proxy";
  EXPECT_FALSE(hits[0].headers.count("User-Agent"));
}

TEST_F(TestProxyTest, FailuresNameTheirCause) {
  auto proxy = testing_support::ProxyServer::tinyproxy();
  if (!proxy.available()) GTEST_SKIP() << "tinyproxy is not installed";
  start_check_server(503);
  // The 503 is the endpoint's, passed on by a working proxy, so the reply gives the status and not
  // a connection failure.
  auto unavailable = test_proxy(proxy.address());
  EXPECT_EQ(unavailable.json, R"("代理返回异常状态 503 Service Unavailable")");

  const std::string closed = "127.0.0.1:" + std::to_string(testing_support::free_port());
  EXPECT_EQ(test_proxy(closed).json, "\"连接失败：没有经代理 " + closed +
                                         " 连上检测地址，请确认代理程序已启动、地址和端口无误\"");

  // The reasons are ours: the URL parser's English never reaches the line.
  const struct {
    const char* url;
    const char* reply;
  } bad[] = {
      {"", R"("代理地址无效：请填写代理地址")"},
      {"   ", R"("代理地址无效：请填写代理地址")"},
      {"127.0.0.1:99999", R"("代理地址无效：应写成 主机:端口 或 协议://主机:端口")"},
      {"not a proxy", R"("代理地址无效：应写成 主机:端口 或 协议://主机:端口")"},
      {"ftp://127.0.0.1:21",
       R"("代理地址无效：不支持「ftp」代理，可用 http、https、socks4、socks4a、socks5、socks5h")"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.url);
    auto r = test_proxy(c.url);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, c.reply);
  }
}

TEST_F(TestProxyTest, ProxyThatRefusesTheTunnelIsAConnectionFailure) {
  // A peer that answers every request, CONNECT included, with 407.
  testing_support::LocalHttpServer refusing;
  // The handler runs before route matching and Handled ends the request there, so CONNECT, which
  // has no route, gets the 407 as well.
  refusing.server().set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.status = 407;
    res.set_header("Proxy-Authenticate", "Basic realm=\"x\"");
    return httplib::Server::HandlerResponse::Handled;
  });
  refusing.start();
  // An https address makes the client ask the proxy for a tunnel first. The refusal comes at that
  // point, so nothing needs to listen on port 9.
  store_setting(store::settings::kProxyCheckUrl, "https://127.0.0.2:9/generate_204");
  auto r = test_proxy("127.0.0.1:" + std::to_string(refusing.port()));
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.json.starts_with("\"连接失败：")) << r.json;
}

TEST_F(TestProxyTest, CheckEndpointDefaultsToThePublicOne) {
  // No check URL has been stored, as start_check_server was not called, so this reads the default.
  auto url = store::settings::proxy_check_url(state_->store);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, store::settings::kDefaultProxyCheckUrl);
  EXPECT_TRUE(url->starts_with("https://") && url->ends_with("/generate_204"));
}

}  // namespace

namespace {

TEST_F(TestProxyTest, HttpsCheckAddressIsReachedThroughTheTunnel) {
  auto proxy = testing_support::ProxyServer::tinyproxy();
  if (!proxy.available()) GTEST_SKIP() << "tinyproxy is not installed";
  testing_support::TestCa ca;
  testing_support::TlsServer check(ca.issue("IP:127.0.0.2"), "127.0.0.2");
  store_setting(store::settings::kProxyCheckUrl, check.url("/generate_204"));
  {
    // The test CA is trusted only inside this block. The second check below meets the same
    // certificate without that trust and has to fail.
    testing_support::TrustGuard trust(ca.ca_file());
    auto r = test_proxy(proxy.address());
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json.find_first_not_of("0123456789"), std::string::npos) << r.json;
  }
  EXPECT_EQ(check.requests(), (std::vector<std::string>{"GET /generate_204 HTTP/1.1"}));
  testing_support::TrustGuard untrusted(std::nullopt);
  auto refused = test_proxy(proxy.address());
  EXPECT_TRUE(refused.json.starts_with("\"连接失败：")) << refused.json;
  // Still one request: the handshake fails before a second could be sent.
  EXPECT_EQ(check.requests().size(), 1u);
}

}  // namespace

}  // namespace app_commands_proxy_test
