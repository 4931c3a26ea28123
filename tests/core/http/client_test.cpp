/*
 * Runs the HTTP client against a local server whose routes make the outcome easy to predict:
 * "/bytes/N" answers N bytes and "/missing" answers 404 with a short body. The tests read the
 * new_connections count of each response to see whether pooled connections are reused across
 * copies and threads. The others cover error texts, the body limit and the memory of names that
 * failed to resolve. The fixture's send helper expects success, so tests that want a failure call
 * the client directly.
 */
#include "core/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/silent_server.h"

namespace core_http_client_test {

namespace {

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/bytes/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
    });
    server_.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("sorry", "text/plain");
    });
    // Answers in one segment, and connections kept for good: reuse is what is looked at.
    server_.server().set_tcp_nodelay(true);
    server_.server().set_keep_alive_max_count(1'000'000);
    server_.start();
  }
  // A failed request is recorded as a test failure and yields an empty Response, so the caller can
  // go on to read its fields without touching a missing value.
  http::client::Response send(const http::client::Client& client, const std::string& path,
                              bool read_body_on_error = false) {
    http::client::Request request;
    request.url = server_.url(path);
    request.read_body_on_error = read_body_on_error;
    auto response = client.send(request);
    EXPECT_TRUE(response.ok()) << (response.ok() ? "" : response.error().text());
    return response.ok() ? std::move(response).value() : http::client::Response{};
  }
  testing_support::LocalHttpServer server_;
};

TEST_F(ClientTest, CopiesShareOnePoolOfConnections) {
  auto client = http::client::Builder().build();
  ASSERT_TRUE(client.ok());
  const http::client::Client copy = *client;
  // The first request has to open a connection. The copy's request and the one after it then
  // report 0, which they could not if copying the client gave it a pool of its own.
  EXPECT_EQ(send(*client, "/bytes/3").new_connections, 1);
  EXPECT_EQ(send(copy, "/bytes/3").new_connections, 0);
  EXPECT_EQ(send(*client, "/bytes/3").new_connections, 0);
}

// libcurl does not support one connection cache used by several threads at once: shared that way,
// two transfers could take the same connection, and a refresh pass crashed in it.
TEST_F(ClientTest, ThreadsSendingAtOnceEachGetTheirOwnAnswer) {
  auto client = http::client::Builder().build();
  ASSERT_TRUE(client.ok());
  constexpr int kThreads = 8;
  constexpr int kRequests = 1500;
  std::atomic<int> wrong{0};
  std::atomic<int> fresh{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        // Sizes are unique over the whole run: thread 0 asks for 1 to 1500 bytes, thread 7 for
        // 10501 to 12000. An answer delivered to the wrong thread therefore has the wrong length.
        const std::size_t size = 1 + static_cast<std::size_t>(t * kRequests + i);
        http::client::Request request;
        request.url = server_.url("/bytes/" + std::to_string(size));
        auto response = client->send(request);
        if (!response.ok() || response->body.size() != size) ++wrong;
        if (response.ok()) fresh += static_cast<int>(response->new_connections);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // At most 32 new connections for 12000 requests: four per thread leaves room for a few
  // reconnects, but not for a connection per request.
  EXPECT_LE(fresh.load(), kThreads * 4) << "connections are kept and reused";
}

TEST_F(ClientTest, PooledConnectionsServeEveryThread) {
  auto client = http::client::Builder().build();
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(send(*client, "/bytes/3").new_connections, 1);
  long reused = -1;
  // The thread is joined before the result is read, so the two threads take turns. The value -1
  // cannot pass for a count of 0.
  std::thread([&] { reused = send(*client, "/bytes/3").new_connections; }).join();
  EXPECT_EQ(reused, 0);
  EXPECT_EQ(send(*client, "/bytes/3").new_connections, 0);
}

// Each failure is named once: libcurl's detail may already end with the name
// of its code ("… : Couldn't connect to server").
TEST_F(ClientTest, FailureTextsNameTheirCauseOnce) {
  testing_support::SilentServer silent;
  const struct {
    const char* name;
    std::string url;
    std::string cause;
  } cases[] = {
      {"refused", "http://127.0.0.1:1/", "Couldn't connect to server"},
      {"silent", silent.url("/"), "Timeout was reached"},
  };
  // The silent case has to run into this timeout, so it is kept short.
  auto client = http::client::Builder().total_timeout_ms(300).build();
  ASSERT_TRUE(client.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::client::Request request;
    request.url = c.url;
    auto response = client->send(request);
    ASSERT_FALSE(response.ok());
    const std::string text = response.error().text();
    const std::size_t first = text.find(c.cause);
    ASSERT_NE(first, std::string::npos) << text;
    // Searching again from first + 1 finds a second copy of the cause. The check after it requires
    // the text to hold more than the bare cause.
    EXPECT_EQ(text.find(c.cause, first + 1), std::string::npos) << text;
    EXPECT_NE(text, c.cause) << "the detail is kept";
  }
}

TEST_F(ClientTest, BodyLimitAndErrorBodies) {
  auto client = http::client::Builder().body_limit(1000).build();
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(send(*client, "/bytes/1000").body.size(), 1000u);
  // The limit is inclusive: 1000 bytes pass and 1001 do not. Going over it is still a successful
  // send, reported by body_too_large with the partial body dropped.
  const auto over = send(*client, "/bytes/1001");
  EXPECT_TRUE(over.body_too_large);
  EXPECT_TRUE(over.body.empty());

  EXPECT_EQ(send(*client, "/missing").status, 404);
  // The body of an error status is left empty unless the request sets read_body_on_error.
  EXPECT_EQ(send(*client, "/missing").body, "");
  EXPECT_EQ(send(*client, "/missing", true).body, "sorry");
}

TEST_F(ClientTest, NameThatDidNotResolveFailsAgainFromMemory) {
  auto client = http::client::Builder().build();
  ASSERT_TRUE(client.ok());
  http::client::Request request;
  request.url = "http://no-such-site.invalid/page";

  http::client::FailureInfo first;
  const auto asked = client->send(request, &first);
  ASSERT_FALSE(asked.ok());
  EXPECT_EQ(first.kind, http::client::FailureKind::Connect);
  EXPECT_FALSE(first.remembered);

  http::client::FailureInfo again;
  // Same host in other letter case and with another path: the memory must go by host name,
  // ignoring case, and not by the full URL. The error text has to match the first one, so only the
  // remembered flag tells the two failures apart.
  request.url = "http://NO-SUCH-SITE.invalid/favicon.ico";
  const auto remembered = client->send(request, &again);
  ASSERT_FALSE(remembered.ok());
  EXPECT_EQ(remembered.error().text(), asked.error().text());
  EXPECT_EQ(again.kind, http::client::FailureKind::Connect);
  EXPECT_TRUE(again.remembered);

  // The memory is the client's: another one asks the resolver itself.
  auto other = http::client::Builder().build();
  ASSERT_TRUE(other.ok());
  http::client::FailureInfo fresh;
  EXPECT_FALSE(other->send(request, &fresh).ok());
  EXPECT_FALSE(fresh.remembered);
  // One remembered name must not keep the same client from reaching other hosts.
  EXPECT_EQ(send(*client, "/bytes/3").status, 200);
}

}  // namespace

}  // namespace core_http_client_test
