// One-shot and streamed completion against the fake providers on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "core/ai/complete.h"
#include "core/ai/stream.h"
#include "core/util/utf8.h"
#include "tests/support/ai_fakes.h"
#include "tests/support/http_server.h"
#include "tests/support/proxy_server.h"

namespace core_ai_exchange_test {

namespace {

using ai::AiProtocol;
using testing_support::FakeProvider;
using testing_support::LocalHttpServer;

// Shared by the tests below. The fixture's tests vary the model name and not this request to make
// the fake misbehave.
const ai::ChatRequest kRequest{"sys", {}, "hi", 64};

struct ProtocolCase {
  const char* provider;
  const char* suffix;  // appended to the fake's root
  // Token counts are kept apart for the two ways of asking, because the openai-chat case reports
  // them in a one-shot reply and none in its stream.
  ai::TokenUsage one_shot;
  ai::TokenUsage streamed;
};

// The OpenAI styles expect the version in the base URL, while the other two add it themselves.
// Some tests pick cases by index (0, 2 and 3), so a new order here changes what they test.
const ProtocolCase kCases[] = {
    {"openai-chat", "/v1", {11, 5}, {}},
    {"openai-responses", "/v1", {11, 5}, {11, 5}},
    {"anthropic", "", {25, 7}, {25, 7}},
    {"gemini", "", {9, 5}, {9, 5}},
};

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_.start(); }

  // The model name selects the fake's behaviour: names such as "fake-401" or "fake-silent" ask for
  // a failure, and the default gets the normal reply.
  ai::AiClient client(const ProtocolCase& c, std::string model = "m") {
    auto made = ai::build_client({c.provider, "sk-test", fake_.base_url() + c.suffix, model});
    EXPECT_TRUE(made.ok()) << made.error().text();
    return std::move(made).value();
  }

  FakeProvider fake_;
};

// The final text is trimmed at both ends although the deltas reach the sink untouched, so the
// expected value is trimmed the same way.
std::string trimmed_reply() { return std::string(util::utf8::trim(FakeProvider::reply_text())); }

TEST_F(ExchangeTest, OneShotReadsEveryProtocolsReply) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.provider);
    auto got = ai::complete(client(c), kRequest);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->text, trimmed_reply());
    EXPECT_EQ(got->usage, c.one_shot);
  }
}

TEST_F(ExchangeTest, EachDeltaReachesTheSinkBeforeTheNextIsSent) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.provider);
    std::mutex mu;
    std::condition_variable seen_cv;
    std::vector<std::string> seen;
    // Counted on the fake's side and read by the test after the call, hence atomic.
    std::atomic<int> late = 0;
    // The fake holds delta i back until the sink has seen i of them.
    fake_.set_before_delta([&](std::size_t index) {
      std::unique_lock lock(mu);
      // Delta 0 passes at once, and delta 2 waits until two pieces have arrived. Waiting releases
      // the mutex, so the sink can add to seen. A client that holds deltas back runs into the ten
      // seconds and is counted, where an open wait would hang the test.
      if (!seen_cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= index; }))
        ++late;
    });
    auto got = ai::stream_chat(client(c), kRequest, [&](std::string_view piece) {
      std::lock_guard lock(mu);
      seen.emplace_back(piece);
      seen_cv.notify_all();
    });
    // The hook refers to locals of this round, so it is removed before the assertion below can
    // leave the function.
    fake_.set_before_delta(nullptr);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(late.load(), 0) << "the client buffered deltas";
    EXPECT_EQ(seen, FakeProvider::deltas());
    EXPECT_EQ(got->text, trimmed_reply());
    EXPECT_EQ(got->usage, c.streamed);
  }
}

TEST_F(ExchangeTest, StatusErrorsNameTheProviderAndHideTheKey) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.provider);
    auto one = ai::complete(client(c, "fake-401"), kRequest);
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error().kind(), error::Kind::Ai);
    // The display name belongs to the protocol and can differ from the provider id used in the
    // settings. The blank at the end is followed by the excerpt of the body.
    const std::string prefix = std::string(ai::Protocol::display_name(client(c).protocol)) +
                               " HTTP 401 API key 无效或权限不足 ";
    EXPECT_TRUE(one.error().text().starts_with(prefix)) << one.error().text();
    // Finding the mark shows that the key was in the reply. Without this check the next one could
    // pass on a body that never held it.
    EXPECT_NE(one.error().text().find("[redacted]"), std::string::npos);
    EXPECT_EQ(one.error().text().find("sk-test"), std::string::npos);

    int calls = 0;
    // A bad status gives the same text as the one-shot call, and the error body must not reach the
    // sink as if it were an answer.
    auto streamed =
        ai::stream_chat(client(c, "fake-401"), kRequest, [&](std::string_view) { ++calls; });
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.error().text(), one.error().text());
    EXPECT_EQ(calls, 0);

    auto server_error = ai::complete(client(c, "fake-500"), kRequest);
    ASSERT_FALSE(server_error.ok());
    // The brace shows that the excerpt of the JSON body follows the hint.
    EXPECT_NE(server_error.error().text().find(" HTTP 500 服务商出错，请稍后重试 {"),
              std::string::npos);
  }
}

TEST_F(ExchangeTest, AStreamCutAfterThreeDeltasFailsAsInterrupted) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.provider);
    std::vector<std::string> seen;
    auto got = ai::stream_chat(client(c, "fake-reset"), kRequest,
                               [&](std::string_view piece) { seen.emplace_back(piece); });
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), error::Kind::Ai);
    // This text has no provider name in front, unlike the failures to send. The three pieces
    // delivered before the cut are not taken back, so a caller can hold part of an answer along
    // with the error.
    EXPECT_EQ(got.error().text(), "连接中断，请重试");
    const auto& d = FakeProvider::deltas();
    EXPECT_EQ(seen, (std::vector<std::string>{d[0], d[1], d[2]}));
  }
}

// A successful reply without any stream events is not an error: the call succeeds with an empty
// text.
TEST_F(ExchangeTest, APlainBodyForAStreamIsAnEmptyAnswer) {
  for (const auto& c : kCases) {
    auto got = ai::stream_chat(client(c, "fake-plain"), kRequest, [](std::string_view) {});
    ASSERT_TRUE(got.ok()) << c.provider << ": " << got.error().text();
    EXPECT_EQ(got->text, "") << c.provider;
  }
}

TEST_F(ExchangeTest, CancelReachesAnExchangeInFlightQuickly) {
  // The checkers slow every transfer callback, and a busy machine running the suite's
  // shards side by side slows them again.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr auto kCancelBound = std::chrono::milliseconds(300);
#else
  constexpr auto kCancelBound = std::chrono::milliseconds(100);
#endif
  // The fake's count of silent requests runs on through both rounds, so the first round waits for
  // 1 and the second for 2.
  std::size_t waiting = 0;
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed);
    runtime::CancelFlag cancel;
    auto c = client(kCases[0], "fake-silent");
    // The async policy forces a thread; a deferred call would not start until it was asked for.
    // The future is declared after cancel and c, and its destructor waits for the thread, so an
    // early return does not leave the call using dead objects.
    auto call = std::async(std::launch::async, [&] {
      return streamed ? ai::stream_chat(
                            c, kRequest, [](std::string_view) {}, &cancel)
                      : ai::complete(c, kRequest, &cancel);
    });
    // Cancelling before the request has reached the server would test a call that had not started
    // its wait.
    ASSERT_TRUE(fake_.wait_for_silent(++waiting, std::chrono::seconds(10)));
    const auto start = std::chrono::steady_clock::now();
    cancel.cancel();
    // The long wait only keeps a broken cancel from hanging the test. The real limit is checked
    // against the measured time below.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, kCancelBound);
    auto got = call.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "OpenAI Chat 请求失败: request cancelled");
  }
}

TEST_F(ExchangeTest, AServerThatNeverAnswersTimesOutWithTheTimeoutText) {
  // The AI client's own limit is ten minutes; the same exchange on a client
  // with a short one.
  auto http = http::client::Builder().total_timeout_ms(300).build();
  ASSERT_TRUE(http.ok());
  // Both reach the same advice through their own protocols, and only the display name differs.
  for (const auto& c : {kCases[2], kCases[3]}) {
    ai::AiClient quick = client(c, "fake-silent");
    // Only the HTTP client is swapped, so address, key and model stay as build_client made them.
    quick.client.http = *http;
    auto got = ai::complete(quick, kRequest);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), std::string(ai::Protocol::display_name(quick.protocol)) +
                                      " 请求超时，请检查网络或换用更近的端点");
  }
}

TEST(ExchangeFailureTest, ConnectionAndDecodingFailuresUseTheSendTexts) {
  // A port taken from free_port() with no server started on it, so the connection is refused.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
  auto refused = ai::complete(*ai::build_client({"gemini", "k", closed, ""}), kRequest);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Gemini 连接失败，请检查 base_url 与网络");

  // The address is not parsed when the client is built. Bad text passes here and fails when the
  // request is sent.
  auto bad_url = ai::build_client({"anthropic", "k", "not a url", ""});
  ASSERT_TRUE(bad_url.ok());
  auto sent = ai::complete(*bad_url, kRequest);
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.error().text().starts_with("Anthropic 请求失败: ")) << sent.error().text();

  LocalHttpServer server;
  server.server().Post("/v1/messages", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>not json</html>", "text/html");
  });
  server.start();
  // A successful status with a body that is not JSON is reported like a failure to send. The alias
  // "claude" appears as "Anthropic" in the text.
  auto decoded = ai::complete(*ai::build_client({"claude", "k", server.url(""), ""}), kRequest);
  ASSERT_FALSE(decoded.ok());
  EXPECT_TRUE(
      decoded.error().text().starts_with("Anthropic 请求失败: error decoding response body: "))
      << decoded.error().text();
}

// Anthropic's and Gemini's key headers are not among those libcurl drops on a
// host change: a redirect to another host must fail before the key reaches it.
TEST(ExchangeFailureTest, KeysNeverFollowARedirectToAnotherHost) {
  // Answers every POST, so a client that did follow the redirect would get a reply and leave a hit
  // behind.
  LocalHttpServer other;
  other.server().Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  other.start();
  LocalHttpServer server;
  // Status 307 keeps the method and the body, so a client that followed it would send the same
  // POST again.
  server.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    // localhost is another host than 127.0.0.1.
    res.set_redirect("http://localhost:" + std::to_string(other.port()) + req.path, 307);
  });
  server.start();
  // openai-chat is in the list as well: the refusal covers the whole redirect and not just the
  // providers with headers of their own.
  for (const char* provider : {"anthropic", "gemini", "openai-chat"}) {
    SCOPED_TRACE(provider);
    auto client = *ai::build_client({provider, "sk-secret", server.url(""), "m"});
    auto reply = ai::complete(client, kRequest);
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.error().text().find("another host"), std::string::npos) << reply.error().text();
    EXPECT_FALSE(ai::stream_chat(client, kRequest, [](std::string_view) {}).ok());
  }
  // Checked after one-shot and streamed calls for each provider: not one request arrived, with or
  // without a key.
  EXPECT_EQ(other.hits().size(), 0u);
}

// Bodies past their caps fail the exchange instead of filling memory.
TEST(ExchangeFailureTest, OversizedBodiesFail) {
  LocalHttpServer server;
  server.server().Post("/v1/chat/completions", [](const httplib::Request& req,
                                                  httplib::Response& res) {
    // The request itself chooses the reply. The quotes around the model name and the missing blank
    // after "stream": mean that this relies on compact JSON.
    const bool error = req.body.find("\"error-body\"") != std::string::npos;
    const bool stream = req.body.find("\"stream\":true") != std::string::npos;
    if (error) res.status = 400;
    // One byte over the limit is the smallest body that has to fail.
    const std::size_t size = error ? ai::kMaxErrorBodyBytes + 1 : ai::kMaxReplyBytes + 1;
    if (stream && !error) {
      // One endless line.
      res.set_chunked_content_provider(
          "text/event-stream", [sent = std::size_t{0}](size_t, httplib::DataSink& sink) mutable {
            const std::string piece(64 * 1024, 'x');
            // After 128 pieces of 64 KiB, sent is exactly 8 MiB and one more goes out before this
            // stops. That is well past the 4 MiB the client accepts without a line end.
            if (sent > 8 * 1024 * 1024) return false;
            sent += piece.size();
            return sink.write(piece.data(), piece.size());
          });
      return;
    }
    res.set_content(std::string(size, ' '), "application/json");
  });
  server.start();
  auto make = [&](const char* model) {
    return *ai::build_client({"custom", "", server.url("/v1"), model});
  };
  auto reply = ai::complete(make("m"), kRequest);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().text(), "OpenAI Chat 请求失败: reply body over the 32 MiB limit");
  auto error_body = ai::complete(make("error-body"), kRequest);
  ASSERT_FALSE(error_body.ok());
  EXPECT_EQ(error_body.error().text(), "OpenAI Chat 请求失败: error body over the 1 MiB limit");
  auto line = ai::stream_chat(make("m"), kRequest, [](std::string_view) {});
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().text(), "OpenAI Chat 请求失败: stream line or event over 4 MiB");
}

// Stop signals act on the chunk that carries them.
TEST(StreamRuleTest, StopSignalsAndCounts) {
  struct Row {
    const char* provider;
    const char* path;
    // Sent as a single body. In the first row "[DONE]" with blanks around it still ends the
    // stream, so "b" is not delivered, while in the second the same word as content is ordinary
    // text. For Anthropic, message_stop does not end the reading and "late" still arrives.
    std::string body;
    // The pieces as the sink gets them. An empty delta is a piece of its own.
    std::vector<std::string> pieces;
    // A negative count is dropped and leaves the other one alone. Gemini's counts are replaced as
    // a whole: after {1, 2} an event with only a prompt count of 3 gives {3, none}. Its last event
    // has no blank line after it, so "tail" is delivered but the counts of 9 are not taken.
    ai::TokenUsage usage;
  } rows[] = {
      {"openai-chat",
       "/v1/chat/completions",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata:  [DONE] \n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n",
       {"a"},
       {}},
      {"openai-chat",
       "/v1/chat/completions",
       "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"[DONE]\"}}]}\n\n",
       {"", "[DONE]"},
       {}},
      {"anthropic",
       "/v1/messages",
       "event: message_start\ndata: {\"message\":{\"usage\":{\"input_tokens\":25}}}\n\n"
       "event: message_delta\ndata: {\"usage\":{\"output_tokens\":-7}}\n\n"
       "event: message_stop\ndata: {}\n\n"
       "event: content_block_delta\ndata: "
       "{\"delta\":{\"type\":\"text_delta\",\"text\":\"late\"}}\n\n",
       {"late"},
       {25, std::nullopt}},
      {"gemini",
       "/v1beta/models/m:streamGenerateContent",
       "data: {\"usageMetadata\":{\"promptTokenCount\":1,\"candidatesTokenCount\":2}}\n\n"
       "data: {\"usageMetadata\":{\"promptTokenCount\":3}}\n\n"
       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"tail\"}]}}],"
       "\"usageMetadata\":{\"promptTokenCount\":9,\"candidatesTokenCount\":9}}",
       {"tail"},
       {3, std::nullopt}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    LocalHttpServer server;
    server.server().Post(row.path, [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(row.body, "text/event-stream");
    });
    server.start();
    std::vector<std::string> pieces;
    // Only the OpenAI style needs the version in its base URL to reach the path registered above.
    auto got = ai::stream_chat(
        *ai::build_client({row.provider, "k",
                           server.url(std::string_view(row.provider) == "openai-chat" ? "/v1" : ""),
                           "m"}),
        kRequest, [&](std::string_view p) { pieces.emplace_back(p); });
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(pieces, row.pieces);
    EXPECT_EQ(got->usage, row.usage);
  }
}

}  // namespace

}  // namespace core_ai_exchange_test
