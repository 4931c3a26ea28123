/*
 * Checks how AI settings become a usable client and how failures become texts for the user.
 * Provider ids are parsed to a protocol, validate_config fills in and cleans the settings, and
 * build_client returns the protocol together with the cleaned result. The endpoint tests compare
 * join_endpoint with a fixed table and, where Node can be run, with Node's own URL class. The
 * error tests pin the exact wording, the length of the excerpt and the removal of the key.
 */
#include "core/ai/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "core/ai/endpoint.h"
#include "core/util/process.h"

namespace core_ai_config_test {

namespace {

using ai::AiConfig;
using ai::AiProtocol;

// Matching is exact: neither case nor surrounding blanks are forgiven. Several ids share the
// OpenAI chat protocol, so the id cannot be recovered from the parsed value.
TEST(ProtocolTest, ParsesIdsAndAliasesExactly) {
  const std::pair<const char*, std::optional<AiProtocol>> rows[] = {
      {"openai-chat", AiProtocol::OpenAiChat},
      {"openai", AiProtocol::OpenAiChat},
      {"custom", AiProtocol::OpenAiChat},
      {"ollama", AiProtocol::OpenAiChat},
      {"deepseek", AiProtocol::OpenAiChat},
      {"openai-responses", AiProtocol::OpenAiResponses},
      {"anthropic", AiProtocol::Anthropic},
      {"claude", AiProtocol::Anthropic},
      {"gemini", AiProtocol::Gemini},
      {"Claude", std::nullopt},
      {"OpenAI", std::nullopt},
      {" gemini", std::nullopt},
      {"gemini ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(ai::Protocol::parse(text), want) << text;
}

TEST(ValidateConfigTest, FillsDefaultsAndRefusesWhatCannotWork) {
  struct Row {
    AiConfig in;
    std::optional<AiConfig> out;
    const char* error;
  } rows[] = {
      {{"ollama", "", "", ""},
       AiConfig{"ollama", "", "https://api.openai.com/v1", "gpt-5-mini"},
       ""},
      {{"gemini", "", "", ""}, std::nullopt, "缺少 API key"},
      {{"anthropic", "   ", "", ""}, std::nullopt, "缺少 API key"},
      {{"claude", "k", "", ""},
       AiConfig{"claude", "k", "https://api.anthropic.com", "claude-haiku-4-5"},
       ""},
      {{"openai-responses", " k ", "  http://h:1/v1///  ", "\u3000m\n"},
       AiConfig{"openai-responses", " k ", "http://h:1/v1", "m"},
       ""},
      // The protocol test comes before the key test.
      {{"foo", "", "http://h", "m"}, std::nullopt, "未知协议: foo"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in.provider);
    auto got = ai::validate_config(row.in);
    if (row.out) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, *row.out);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), error::Kind::Ai);
      EXPECT_EQ(got.error().text(), row.error);
    }
  }
  // build_client gives cleaned settings too: the slash at the end goes and the empty model becomes
  // the Gemini default.
  auto client = ai::build_client({"gemini", "k", "http://h/", ""});
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->protocol, AiProtocol::Gemini);
  EXPECT_EQ(client->client.base_url, "http://h");
  EXPECT_EQ(client->client.model, "gemini-2.5-flash");
}

// What Node's URL makes of the same joining rule, for every URL that parses.
std::vector<std::string> node_join(const std::vector<std::pair<std::string, std::string>>& cases) {
  // Each pair is added as an array of two strings. Since input is an array, the braces are not
  // taken as a key and its value.
  nlohmann::json input = nlohmann::json::array();
  for (const auto& [base, endpoint] : cases) input.push_back({base, endpoint});
  const std::string script = R"(
const cases = JSON.parse(process.argv[1]);
const out = cases.map(([base, endpoint]) => {
  const cleaned = base.trim().replace(/\/+$/, '');
  let u;
  try { u = new URL(cleaned); } catch { return cleaned + '/' + endpoint; }
  let path = u.pathname.replace(/\/+$/, '');
  for (const s of ['/chat/completions', '/responses', '/models', '/audio/speech'])
    if (path.endsWith(s)) { path = path.slice(0, -s.length); break; }
  u.pathname = path + '/' + endpoint;
  return u.href;
});
console.log(JSON.stringify(out));)";
  // The cases travel as one argument without a shell, so they need no quoting. With -e, the first
  // extra argument is process.argv[1].
  auto run = util::process::run({"node", "-e", script, input.dump()}, std::chrono::seconds(30));
  // A missing Node and a failing script both give an empty list, which the caller takes as a
  // reason to skip.
  if (!run.ok() || run->exit_code != 0) return {};
  return nlohmann::json::parse(run->out).get<std::vector<std::string>>();
}

TEST(JoinEndpointTest, MatchesTheTableAndNodesUrl) {
  // Only the last suffix goes: "/v1/models/models" with "responses" gives "/v1/models/responses".
  // A query or fragment stays behind the new path, and a space in the path becomes %20.
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"http://h:8/v1/", "models", "http://h:8/v1/models"},
      {"http://h:8/v1/chat/completions", "audio/speech", "http://h:8/v1/audio/speech"},
      {"http://127.0.0.1:11434", "chat/completions", "http://127.0.0.1:11434/chat/completions"},
      {"http://h/v1?x=1", "models", "http://h/v1/models?x=1"},
      {"http://h/v1/models/models", "responses", "http://h/v1/models/responses"},
      {"  https://api.test/v1/responses//  ", "responses", "https://api.test/v1/responses"},
      {"https://h/a b/v1", "models", "https://h/a%20b/v1/models"},
      {"https://h/v1#frag", "models", "https://h/v1/models#frag"},
      {"127.0.0.1:8080/v1/models", "chat/completions", "127.0.0.1:8080/v1/models/chat/completions"},
  };
  std::vector<std::pair<std::string, std::string>> cases;
  for (const auto& [base, endpoint, want] : rows) {
    EXPECT_EQ(ai::join_endpoint(base, endpoint), want) << base;
    cases.emplace_back(base, endpoint);
  }
  const auto node = node_join(cases);
  // By now the table has been checked, so without Node only the second comparison is lost. A
  // failure recorded above still fails the test.
  if (node.empty()) GTEST_SKIP() << "node is not available";
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(ai::join_endpoint(cases[i].first, cases[i].second), node[i]) << cases[i].first;
}

TEST(ErrorTextTest, HttpErrorHasHintExcerptAndNoKey) {
  // One response is reused and changed step by step, so each check depends on the status and body
  // set before it.
  http::client::Response r;
  r.status = 500;
  r.body = "oops";
  EXPECT_EQ(ai::http_error("Gemini", r, "").text(), "Gemini HTTP 500 服务商出错，请稍后重试 oops");
  // Nothing to show after the status: no blanks trail it.
  for (const auto& [status, body, want] : std::vector<std::tuple<int, std::string, std::string>>{
           {500, "", "OpenAI Chat HTTP 500 服务商出错，请稍后重试"},
           {502, " \r\n\t\u3000", "OpenAI Chat HTTP 502 服务商出错，请稍后重试"},
           {401, "", "OpenAI Chat HTTP 401 API key 无效或权限不足"},
           {418, "oops\n", "OpenAI Chat HTTP 418  oops"},
       }) {
    // Blank bodies, including one with an ideographic space, add nothing. Status 418 has no hint,
    // and its empty place leaves two spaces before the excerpt.
    r.status = status;
    r.body = body;
    EXPECT_EQ(ai::http_error("OpenAI Chat", r, "").text(), want) << status << " [" << body << "]";
  }
  r.status = 500;
  r.body = "oops";
  r.status = 403;
  EXPECT_EQ(ai::http_error("Anthropic", r, "").text(),
            "Anthropic HTTP 403 API key 无效或权限不足 oops");
  r.status = 404;
  EXPECT_EQ(ai::http_error("X", r, "").text(),
            "X HTTP 404 端点路径或模型名不存在，检查 base_url/model oops");
  r.status = 429;
  // The excerpt stops at 300 characters, so 700 of these are cut.
  r.body = std::string(1000, 'a');
  EXPECT_EQ(ai::http_error("X", r, "").text(),
            "X HTTP 429 额度耗尽或触发限流 " + std::string(300, 'a'));

  // The limit counts characters and not bytes. This one takes three bytes in UTF-8, so a limit of
  // 300 bytes would keep only 100 of them.
  std::string chinese;
  for (int i = 0; i < 1000; ++i) chinese += "中";
  r.status = 401;
  r.body = chinese;
  std::string first300;
  for (int i = 0; i < 300; ++i) first300 += "中";
  EXPECT_EQ(ai::http_error("X", r, "").text(), "X HTTP 401 API key 无效或权限不足 " + first300);

  // A server that echoes the key never shows it; invalid UTF-8 is replaced.
  r.body = "bad key sk-secret-1 (sk-secret-1)\xff";
  // The key stands in the body twice and both places must be replaced. The stray byte 0xff becomes
  // U+FFFD.
  const Error e = ai::http_error("OpenAI Chat", r, "sk-secret-1");
  EXPECT_EQ(e.kind(), error::Kind::Ai);
  EXPECT_EQ(e.text(),
            "OpenAI Chat HTTP 401 API key 无效或权限不足 bad key [redacted] ([redacted])\uFFFD");
}

TEST(ErrorTextTest, SendErrorTellsTimeoutsAndConnectionsApart) {
  using http::client::FailureKind;
  // For timeouts and refused connections the detail "x" is dropped in favour of advice. Only the
  // Other kind passes its detail on, as "boom" shows.
  EXPECT_EQ(ai::send_error("Gemini", {FailureKind::Timeout, "x"}).text(),
            "Gemini 请求超时，请检查网络或换用更近的端点");
  EXPECT_EQ(ai::send_error("Speech", {FailureKind::Connect, "x"}).text(),
            "Speech 连接失败，请检查 base_url 与网络");
  EXPECT_EQ(ai::send_error("Anthropic", {FailureKind::Other, "boom"}).text(),
            "Anthropic 请求失败: boom");
}

}  // namespace

}  // namespace core_ai_config_test
