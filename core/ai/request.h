// One chat call as the AI features hand it over, and its HTTP request in
// each of the four protocols. The builders cannot fail: the configuration
// was validated when the client was made. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai/config.h"
#include "core/http/client.h"

namespace ai {

struct HistoryTurn {
  std::string text;
  bool from_assistant = false;
};

struct ChatRequest {
  std::string system;                // sent even when empty
  std::vector<HistoryTurn> history;  // oldest first
  std::string user;
  std::uint32_t max_tokens = 0;
};

// A POST ready to send: URL, headers (Content-Type included) and JSON body.
struct PreparedRequest {
  std::string url;
  http::client::Headers headers;
  std::string body;
};

namespace openai {
// Chat Completions. OpenAI's own host gets `max_completion_tokens` (its
// current models refuse `max_tokens`); every compatible server `max_tokens`.
PreparedRequest build_request(const ProviderClient& client, const ChatRequest& request,
                              bool stream);
}  // namespace openai

namespace responses {
PreparedRequest build_request(const ProviderClient& client, const ChatRequest& request,
                              bool stream);
}  // namespace responses

namespace claude {
PreparedRequest build_request(const ProviderClient& client, const ChatRequest& request,
                              bool stream);
}  // namespace claude

namespace gemini {
// The model goes into the path as one percent-encoded segment.
PreparedRequest build_request(const ProviderClient& client, const ChatRequest& request,
                              bool stream);
}  // namespace gemini

// The builder of `protocol`.
PreparedRequest build_request(AiProtocol protocol, const ProviderClient& client,
                              const ChatRequest& request, bool stream);

}  // namespace ai
