/*
 * Pins down the HTTP request that is built for a chat in four protocols: the URL, the JSON body
 * and the headers are mostly compared as exact text, so key order and spacing count as well. A
 * provider client and a ChatRequest go in, and the tests read the returned request without sending
 * it. The first test goes through the dispatching ai::build_request, while the later ones call the
 * builder of one protocol directly to probe empty history, key headers, the name of the token
 * field and the escaping of model names.
 */
#include "core/ai/request.h"

#include <gtest/gtest.h>

namespace core_ai_request_test {

namespace {

using ai::AiProtocol;
using ai::ChatRequest;

// The base URL is passed on untouched, so a version path in it reaches the builder under test; the
// expected URLs depend on that.
ai::ProviderClient client(std::string base, std::string key, std::string model) {
  auto http = http::client::Builder().build();
  EXPECT_TRUE(http.ok());
  return ai::ProviderClient{std::move(base), std::move(key), std::move(model), *http};
}

// The values stand in the order system text, earlier turns, new user text and token limit. A true
// flag marks a turn of the assistant. The quote and the line break force JSON escaping, and the
// limit of 8 is low enough to show the floor that the Responses protocol applies.
ChatRequest with_history() {
  return ChatRequest{"", {{"u1", false}, {"a\"1", true}, {"u2", false}}, "last\n", 8};
}

TEST(RequestBodyTest, EveryProtocolByteForByte) {
  // The base already ends in /v1, and the protocols treat that differently: the two OpenAI forms
  // append their path directly, while Anthropic adds its own /v1/messages, which gives
  // /v1/v1/messages.
  const auto c = client("http://h:1/v1", "k", "m");
  // An empty system text is still written out instead of being left out. The limit of 8 stays 8 in
  // three bodies but becomes 16 as max_output_tokens. The stream key appears just in the bodies of
  // streaming requests.
  struct Row {
    AiProtocol protocol;
    bool stream;
    const char* url;
    const char* body;
  } rows[] = {
      {AiProtocol::OpenAiChat, false, "http://h:1/v1/chat/completions",
       R"({"model":"m","messages":[{"role":"system","content":""},{"role":"user","content":"u1"},)"
       R"({"role":"assistant","content":"a\"1"},{"role":"user","content":"u2"},)"
       R"({"role":"user","content":"last\n"}],"max_tokens":8})"},
      {AiProtocol::OpenAiResponses, true, "http://h:1/v1/responses",
       R"({"model":"m","instructions":"","input":[)"
       R"({"type":"message","role":"user","content":[{"type":"input_text","text":"u1"}]},)"
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"a\"1"}]},)"
       R"({"type":"message","role":"user","content":[{"type":"input_text","text":"u2"}]},)"
       R"({"type":"message","role":"user","content":[{"type":"input_text","text":"last\n"}]}],)"
       R"("store":false,"max_output_tokens":16,"stream":true})"},
      {AiProtocol::Anthropic, true, "http://h:1/v1/v1/messages",
       R"({"model":"m","system":"","messages":[{"role":"user","content":"u1"},)"
       R"({"role":"assistant","content":"a\"1"},{"role":"user","content":"u2"},)"
       R"({"role":"user","content":"last\n"}],"max_tokens":8,"stream":true})"},
      {AiProtocol::Gemini, false, "http://h:1/v1/v1beta/models/m:generateContent",
       R"({"systemInstruction":{"parts":[{"text":""}]},"contents":[)"
       R"({"role":"user","parts":[{"text":"u1"}]},{"role":"model","parts":[{"text":"a\"1"}]},)"
       R"({"role":"user","parts":[{"text":"u2"}]},{"role":"user","parts":[{"text":"last\n"}]}],)"
       R"("generationConfig":{"maxOutputTokens":8}})"},
  };
  for (const auto& row : rows) {
    // Prints the number of the protocol with a failure, because the loop would otherwise not tell
    // which row broke.
    SCOPED_TRACE(static_cast<int>(row.protocol));
    const auto req = ai::build_request(row.protocol, c, with_history(), row.stream);
    EXPECT_EQ(req.url, row.url);
    EXPECT_EQ(req.body, row.body);
  }
}

TEST(RequestBodyTest, EmptyHistoryAndTheStreamSwitch) {
  const auto c = client("http://h", "k", "m");
  const ChatRequest plain{"sys ✓", {}, "hi", 100};
  EXPECT_EQ(ai::openai::build_request(c, plain, true).body,
            R"({"model":"m","messages":[{"role":"system","content":"sys ✓"},)"
            R"({"role":"user","content":"hi"}],"max_tokens":100,"stream":true})");
  EXPECT_EQ(
      ai::claude::build_request(c, plain, false).body,
      R"({"model":"m","system":"sys ✓","messages":[{"role":"user","content":"hi"}],"max_tokens":100})");
  // A limit of 17 passes unchanged, whereas 8 was raised to 16 in the test above, so 16 acts as a
  // minimum and not as a fixed value.
  EXPECT_EQ(
      ai::responses::build_request(c, {"", {}, "hi", 17}, false).body,
      R"({"model":"m","instructions":"","input":[{"type":"message","role":"user",)"
      R"("content":[{"type":"input_text","text":"hi"}]}],"store":false,"max_output_tokens":17})");
  // Gemini chooses streaming through the URL, with another method name and alt=sse, so both bodies
  // must be equal.
  const auto one = ai::gemini::build_request(c, plain, false);
  const auto streamed = ai::gemini::build_request(c, plain, true);
  EXPECT_EQ(streamed.url, "http://h/v1beta/models/m:streamGenerateContent?alt=sse");
  EXPECT_EQ(streamed.body, one.body);
}

TEST(RequestHeaderTest, KeysGoWhereEachProtocolWantsThem) {
  using H = http::client::Headers;
  const ChatRequest r{"", {}, "x", 1};
  // An empty key leaves out the Authorization header altogether instead of sending a bare
  // "Bearer". The full header set is compared, so an unexpected extra header fails too.
  EXPECT_EQ(ai::openai::build_request(client("http://h", "", "m"), r, false).headers,
            (H{{"Content-Type", "application/json"}}));
  EXPECT_EQ(ai::openai::build_request(client("http://h", "k", "m"), r, false).headers,
            (H{{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(ai::responses::build_request(client("http://h", "k", "m"), r, false).headers,
            (H{{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(ai::claude::build_request(client("http://h", "k", "m"), r, false).headers,
            (H{{"x-api-key", "k"},
               {"anthropic-version", "2023-06-01"},
               {"Content-Type", "application/json"}}));
  EXPECT_EQ(ai::gemini::build_request(client("http://h", "k", "m"), r, false).headers,
            (H{{"x-goog-api-key", "k"}, {"Content-Type", "application/json"}}));
}

TEST(RequestBodyTest, OpenAisOwnHostGetsMaxCompletionTokens) {
  const ChatRequest r{"", {}, "x", 5};
  const auto official =
      ai::openai::build_request(client("https://api.openai.com/v1", "k", "gpt-5-mini"), r, false);
  EXPECT_NE(official.body.find(R"("max_completion_tokens":5)"), std::string::npos);
  EXPECT_EQ(official.body.find("\"max_tokens\""), std::string::npos);
  // The last base merely begins with the official host name. It must still get max_tokens, so the
  // host has to be matched as a whole and not by prefix.
  for (const char* base : {"http://127.0.0.1:11434/v1", "https://api.deepseek.com",
                           "https://api.openai.com.evil.test/v1"}) {
    const auto other = ai::openai::build_request(client(base, "k", "m"), r, false);
    EXPECT_NE(other.body.find(R"("max_tokens":5)"), std::string::npos) << base;
  }
}

TEST(RequestUrlTest, GeminiModelIsOneSegment) {
  const ChatRequest r{"", {}, "x", 1};
  // The model name is percent-encoded into a single path segment: "/" becomes %2F, "?" becomes
  // %3F, "#" becomes %23 and "%" becomes %25. Left as they are, these characters would let a model
  // name change the path or start a query.
  const std::pair<const char*, const char*> rows[] = {
      {"gemini-2.5-flash", "http://h/v1beta/models/gemini-2.5-flash:generateContent"},
      {"a?key=x#f", "http://h/v1beta/models/a%3Fkey=x%23f:generateContent"},
      {"../../v1/files", "http://h/v1beta/models/..%2F..%2Fv1%2Ffiles:generateContent"},
      {"100%", "http://h/v1beta/models/100%25:generateContent"},
  };
  for (const auto& [model, url] : rows)
    EXPECT_EQ(ai::gemini::build_request(client("http://h", "k", model), r, false).url, url);
}

}  // namespace

}  // namespace core_ai_request_test
