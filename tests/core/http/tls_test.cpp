/*
 * Runs the HTTP client against local TLS servers whose certificates come from a test authority,
 * and checks which certificates it accepts and that HTTPS can pass through a proxy. In both tests
 * a TrustGuard is set up before get() builds its client and sends. The server's own request list
 * then tells whether a request really arrived.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/http/client.h"
#include "core/http/http.h"
#include "tests/support/proxy_server.h"
#include "tests/support/tls_server.h"

namespace core_http_tls_test {

namespace {

using testing_support::TestCa;
using testing_support::TlsServer;
using testing_support::TrustGuard;

// Builds a new client for each call and caps it at 15 seconds, so a handshake that hangs fails the
// test instead of blocking it. A failed build and a failed send reach the caller as the same kind
// of error result.
Result<http::client::Response> get(const std::string& url, http::client::Builder builder = {}) {
  builder.total_timeout_ms(15'000);
  auto client = builder.build();
  if (!client) return client.error();
  http::client::Request request;
  request.url = url;
  return client->send(request);
}

TEST(TlsTest, OnlyACertificateFromATrustedAuthorityForThisHostIsAccepted) {
  TestCa ca;
  const auto good = ca.issue("IP:127.0.0.1,DNS:localhost");
  struct Row {
    const char* name;
    TestCa::Issued identity;
    bool trust_ca;
    bool accepted;
  } rows[] = {
      {"signed by the trusted authority", good, true, true},
      {"authority not trusted", good, false, false},
      {"self-signed", ca.issue("IP:127.0.0.1", true), true, false},
      {"issued for another host", ca.issue("DNS:other.example"), true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TlsServer server(row.identity);
    TrustGuard trust(row.trust_ca ? std::optional(ca.ca_file()) : std::nullopt);
    auto response = get(server.url("/secure"));
    if (row.accepted) {
      ASSERT_TRUE(response.ok()) << response.error().text();
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, "secure");
    } else {
      ASSERT_FALSE(response.ok());
      // The refusal has to come during the handshake: a request in this list would mean data was
      // sent to a server that had not proved its identity.
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

// 127.0.0.2, which the no-proxy list does not cover.
TEST(TlsTest, HttpsGoesThroughTheProcessProxyInAConnectTunnel) {
  auto proxy =
      std::make_unique<testing_support::ProxyServer>(testing_support::ProxyServer::tinyproxy());
  if (!proxy->available()) GTEST_SKIP() << "tinyproxy is not installed";
  TestCa ca;
  TlsServer server(ca.issue("IP:127.0.0.2"), "127.0.0.2");
  TrustGuard trust(ca.ca_file());
  http::set_proxy_url(proxy->address());
  auto response = get(server.url("/tunnelled"), http::apply_proxy({}));
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(response->body, "secure");
  // Origin form inside the tunnel; a proxy that forwarded it would not
  // have reached the server over TLS at all.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /tunnelled HTTP/1.1"}));

  // The proxy setting still names the stopped proxy, so this request must fail. A fallback to a
  // direct connection would succeed and raise the server's count to 2.
  proxy.reset();
  EXPECT_FALSE(get(server.url("/again"), http::apply_proxy({})).ok());
  // The setting belongs to the process and would otherwise reach later tests.
  http::set_proxy_url(std::nullopt);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace

}  // namespace core_http_tls_test
