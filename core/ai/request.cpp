/*
 * Turns one chat request into the URL, headers and JSON body of a POST, in one of four wire
 * formats. The dispatcher at the end picks a builder by protocol. Each builder appends its body to
 * one string, piece by piece, through small shared helpers, so commas and closing brackets are
 * right only if the calls keep their order. All builders end in prepared(), which adds the content
 * type and moves the parts into the result. No state outlives a call.
 */
#include "core/ai/request.h"

#include "core/ai/endpoint.h"
#include "core/json/writer.h"
#include "core/url/url.h"

namespace ai {
namespace {

using json::writer::write_count;
using json::writer::write_text;

// write_text supplies the quotes, so only the colon is added here. The comma between members is
// the caller's task.
void key(std::string& out, std::string_view name) {
  write_text(out, name);
  out += ':';
}

// {"role":role,"content":text}
void role_message(std::string& out, std::string_view role, std::string_view text) {
  out += '{';
  key(out, "role");
  write_text(out, role);
  out += ',';
  key(out, "content");
  write_text(out, text);
  out += '}';
}

// Must be the last append, since it closes the root object. The stream member brings its own
// leading comma, which is valid because the callers have just written a token limit. Without
// streaming the member is left out, not sent as false.
void finish(std::string& out, bool stream) {
  if (stream) out += ",\"stream\":true";
  out += '}';
}

// Adds Content-Type for every protocol, so a builder that added it too would send it twice.
PreparedRequest prepared(std::string url, http::client::Headers headers, std::string body) {
  headers.emplace_back("Content-Type", "application/json");
  return PreparedRequest{std::move(url), std::move(headers), std::move(body)};
}

// Compares the parsed host, not the text, so a longer host name or a path that merely contains
// this name does not match. A URL that fails to parse counts as another host.
bool is_openai_host(std::string_view base_url) {
  auto parsed = url::parse(base_url);
  return parsed && parsed->hostname() == "api.openai.com";
}

}  // namespace

namespace openai {

PreparedRequest build_request(const ProviderClient& client, const ChatRequest& request,
                              bool stream) {
  std::string body = "{";
  key(body, "model");
  write_text(body, client.model);
  body += ',';
  key(body, "messages");
  body += '[';
  // The system message is written even when empty, so the array has a first element and each later
  // message can put its comma in front.
  role_message(body, "system", request.system);
  for (const auto& turn : request.history) {
    body += ',';
    role_message(body, turn.from_assistant ? "assistant" : "user", turn.text);
  }
  body += ',';
  role_message(body, "user", request.user);
  body += "],";
  key(body, is_openai_host(client.base_url) ? "max_completion_tokens" : "max_tokens");
  write_count(body, request.max_tokens);
  finish(body, stream);

  http::client::Headers headers;
  // Without a key the header is left out, so a server that needs none does not get a bare "Bearer
  // ".
  if (!client.api_key.empty()) headers.emplace_back("Authorization", "Bearer " + client.api_key);
  return prepared(join_endpoint(client.base_url, "chat/completions"), std::move(headers),
                  std::move(body));
}

}  // namespace openai

namespace responses {

namespace {
void input_item(std::string& out, bool assistant, std::string_view text) {
  out += "{\"type\":\"message\",";
  key(out, "role");
  write_text(out, assistant ? "assistant" : "user");
  out += ",\"content\":[{\"type\":";
  // The content type follows the speaker: earlier answers go back as output_text, the user's words
  // as input_text.
  write_text(out, assistant ? "output_text" : "input_text");
  out += ',';
  key(out, "text");
  write_text(out, text);
  out += "}]}";
}
}  // namespace

PreparedRequest build_request(const ProviderClient& client, const ChatRequest& request,
                              bool stream) {
  std::string body = "{";
  key(body, "model");
  write_text(body, client.model);
  body += ',';
  key(body, "instructions");
  write_text(body, request.system);
  body += ",\"input\":[";
  // The comma follows each turn here, because the user's message closes the array. An empty
  // history gives an array of one item.
  for (const auto& turn : request.history) {
    input_item(body, turn.from_assistant, turn.text);
    body += ',';
  }
  input_item(body, false, request.user);
  // Asks the service not to keep the response. Nothing depends on a stored one, as the whole
  // history travels with each request.
  body += "],\"store\":false,";
  key(body, "max_output_tokens");
  // Raises small limits to 16: a limit of 5 is sent as 16, one of 400 stays 400.
  write_count(body, std::max<std::uint32_t>(request.max_tokens, 16));
  finish(body, stream);

  http::client::Headers headers{{"Authorization", "Bearer " + client.api_key}};
  return prepared(join_endpoint(client.base_url, "responses"), std::move(headers), std::move(body));
}

}  // namespace responses

namespace claude {

PreparedRequest build_request(const ProviderClient& client, const ChatRequest& request,
                              bool stream) {
  std::string body = "{";
  key(body, "model");
  write_text(body, client.model);
  body += ',';
  // The system prompt is a top-level member in this protocol, so no message carries a "system"
  // role.
  key(body, "system");
  write_text(body, request.system);
  body += ",\"messages\":[";
  for (const auto& turn : request.history) {
    role_message(body, turn.from_assistant ? "assistant" : "user", turn.text);
    body += ',';
  }
  role_message(body, "user", request.user);
  body += "],";
  key(body, "max_tokens");
  write_count(body, request.max_tokens);
  finish(body, stream);

  http::client::Headers headers{{"x-api-key", client.api_key}, {"anthropic-version", "2023-06-01"}};
  // Plain concatenation, unlike join_endpoint above: a base URL that ended in "/" or "/v1" would
  // double that part.
  return prepared(client.base_url + "/v1/messages", std::move(headers), std::move(body));
}

}  // namespace claude

namespace gemini {

namespace {
void content(std::string& out, std::string_view role, std::string_view text) {
  out += '{';
  key(out, "role");
  write_text(out, role);
  out += ",\"parts\":[{";
  key(out, "text");
  write_text(out, text);
  out += "}]}";
}
}  // namespace

PreparedRequest build_request(const ProviderClient& client, const ChatRequest& request,
                              bool stream) {
  std::string body = "{\"systemInstruction\":{\"parts\":[{";
  key(body, "text");
  write_text(body, request.system);
  body += "}]},\"contents\":[";
  for (const auto& turn : request.history) {
    // Gemini's name for the assistant's side is "model".
    content(body, turn.from_assistant ? "model" : "user", turn.text);
    body += ',';
  }
  content(body, "user", request.user);
  body += "],\"generationConfig\":{";
  key(body, "maxOutputTokens");
  write_count(body, request.max_tokens);
  // Closes generationConfig and the root. finish() is not used, because this protocol asks for
  // streaming through the URL's method and query, not through a body member.
  body += "}}";

  // One segment whatever the model id holds: "?", "#", "/" and "%" are
  // escaped, so the id cannot change the path or the query.
  std::string target = client.base_url + "/v1beta/models/" + encode_path_segment(client.model) +
                       (stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
  http::client::Headers headers{{"x-goog-api-key", client.api_key}};
  return prepared(std::move(target), std::move(headers), std::move(body));
}

}  // namespace gemini

PreparedRequest build_request(AiProtocol protocol, const ProviderClient& client,
                              const ChatRequest& request, bool stream) {
  switch (protocol) {
    case AiProtocol::OpenAiChat:
      return openai::build_request(client, request, stream);
    case AiProtocol::OpenAiResponses:
      return responses::build_request(client, request, stream);
    case AiProtocol::Anthropic:
      return claude::build_request(client, request, stream);
    case AiProtocol::Gemini:
      return gemini::build_request(client, request, stream);
  }
  // Reached only by a value outside the four enumerators, which is then treated as Chat
  // Completions.
  return openai::build_request(client, request, stream);
}

}  // namespace ai
