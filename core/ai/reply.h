// What the providers send back: the one-shot reply records of the four
// protocols with the rule that picks the answer text, the model lists, the
// per-protocol stream readers, and the message a streamed command sends to
// the interface. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error/error.h"
#include "core/json/record.h"
#include "core/json/value.h"

namespace ai {

struct TokenUsage {
  std::optional<std::uint32_t> input;
  std::optional<std::uint32_t> output;
  bool operator==(const TokenUsage&) const = default;
};

// The answer of one exchange: text trimmed at both ends, and the counts.
struct Completion {
  std::string text;
  TokenUsage usage;
};

// The value at `path` below `root`, or nullptr.
const json::Value* at(const json::Value& root, std::initializer_list<std::string_view> path);

// A count read from free JSON: an integer 0..4294967295, otherwise absent.
std::optional<std::uint32_t> stream_count(const json::Value* value);

namespace openai {
struct MsgOut {
  std::optional<std::string> content;
};
struct Choice {
  MsgOut message;
};
struct Usage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
};
struct Resp {
  std::vector<Choice> choices;
  std::optional<Usage> usage;
};
// The untrimmed answer text and the counts.
std::string reply_text(const Resp& resp);
TokenUsage reply_usage(const Resp& resp);
// The text of one stream event's data: choices[0].delta.content.
std::optional<std::string> read_stream_chunk(std::string_view data);
}  // namespace openai

namespace responses {
struct Part {
  std::optional<std::string> text;
};
struct Item {
  std::optional<std::vector<Part>> content;
};
struct Usage {
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> output_tokens;
};
struct Resp {
  std::optional<std::string> output_text;
  std::optional<std::vector<Item>> output;
  std::optional<Usage> usage;
};
std::string reply_text(const Resp& resp);
TokenUsage reply_usage(const Resp& resp);
std::optional<std::string> read_stream_event(std::string_view name, std::string_view data);
}  // namespace responses

namespace claude {
struct Block {
  std::optional<std::string> text;
};
struct Usage {
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> output_tokens;
};
struct Resp {
  std::vector<Block> content;
  std::optional<Usage> usage;
};
std::string reply_text(const Resp& resp);
TokenUsage reply_usage(const Resp& resp);
std::optional<std::string> read_stream_event(std::string_view name, std::string_view data);
}  // namespace claude

namespace gemini {
struct PartOut {
  std::optional<std::string> text;
  std::optional<bool> thought;
};
struct ContentOut {
  std::vector<PartOut> parts;
};
struct Candidate {
  std::optional<ContentOut> content;
};
struct Usage {
  std::optional<std::uint32_t> promptTokenCount;
  std::optional<std::uint32_t> candidatesTokenCount;
};
struct Resp {
  std::optional<std::vector<Candidate>> candidates;
  std::optional<Usage> usageMetadata;
};
std::string reply_text(const Resp& resp);
TokenUsage reply_usage(const Resp& resp);
// Appends the texts of every part that is not a thought.
void read_parts(const json::Value::Array& parts, std::string& out);
std::optional<std::string> read_stream_chunk(std::string_view data);
}  // namespace gemini

// Model lists: {"data":[{"id":..}]} and Gemini's {"models":[{"name":..}]}.
struct IdItem {
  std::string id;
};
struct IdList {
  std::vector<IdItem> data;
};
struct GeminiItem {
  std::string name;
};
struct GeminiList {
  std::vector<GeminiItem> models;
};
// The ids (Gemini: names without one leading "models/"), byte-sorted and
// without duplicates.
std::vector<std::string> model_ids(const IdList& list);
std::vector<std::string> model_ids(const GeminiList& list);

// A message on a streamed command's channel.
struct StreamDelta {
  std::string text;
};
struct StreamDone {};
struct StreamError {
  std::string message;
};
using AiStreamEvent = std::variant<StreamDelta, StreamDone, StreamError>;

}  // namespace ai

// The records below, each named by its last name component ("Resp").
#define TL_AI_RECORD(T, ...)                                              \
  template <>                                                             \
  struct json::Record<T> {                                                \
    static constexpr std::string_view name =                              \
        std::string_view(#T).substr(std::string_view(#T).rfind(':') + 1); \
    static constexpr auto members = std::make_tuple(__VA_ARGS__);         \
  }

TL_AI_RECORD(ai::openai::MsgOut, json::optional("content", &ai::openai::MsgOut::content));
TL_AI_RECORD(ai::openai::Choice, json::required("message", &ai::openai::Choice::message));
TL_AI_RECORD(ai::openai::Usage, json::optional("prompt_tokens", &ai::openai::Usage::prompt_tokens),
             json::optional("completion_tokens", &ai::openai::Usage::completion_tokens));
TL_AI_RECORD(ai::openai::Resp, json::required("choices", &ai::openai::Resp::choices),
             json::optional("usage", &ai::openai::Resp::usage));
TL_AI_RECORD(ai::responses::Part, json::optional("text", &ai::responses::Part::text));
TL_AI_RECORD(ai::responses::Item, json::optional("content", &ai::responses::Item::content));
TL_AI_RECORD(ai::responses::Usage,
             json::optional("input_tokens", &ai::responses::Usage::input_tokens),
             json::optional("output_tokens", &ai::responses::Usage::output_tokens));
TL_AI_RECORD(ai::responses::Resp, json::optional("output_text", &ai::responses::Resp::output_text),
             json::optional("output", &ai::responses::Resp::output),
             json::optional("usage", &ai::responses::Resp::usage));
TL_AI_RECORD(ai::claude::Block, json::optional("text", &ai::claude::Block::text));
TL_AI_RECORD(ai::claude::Usage, json::optional("input_tokens", &ai::claude::Usage::input_tokens),
             json::optional("output_tokens", &ai::claude::Usage::output_tokens));
TL_AI_RECORD(ai::claude::Resp, json::required("content", &ai::claude::Resp::content),
             json::optional("usage", &ai::claude::Resp::usage));
TL_AI_RECORD(ai::gemini::PartOut, json::optional("text", &ai::gemini::PartOut::text),
             json::optional("thought", &ai::gemini::PartOut::thought));
TL_AI_RECORD(ai::gemini::ContentOut, json::required("parts", &ai::gemini::ContentOut::parts));
TL_AI_RECORD(ai::gemini::Candidate, json::optional("content", &ai::gemini::Candidate::content));
TL_AI_RECORD(ai::gemini::Usage,
             json::optional("promptTokenCount", &ai::gemini::Usage::promptTokenCount),
             json::optional("candidatesTokenCount", &ai::gemini::Usage::candidatesTokenCount));
TL_AI_RECORD(ai::gemini::Resp, json::optional("candidates", &ai::gemini::Resp::candidates),
             json::optional("usageMetadata", &ai::gemini::Resp::usageMetadata));
TL_AI_RECORD(ai::IdItem, json::required("id", &ai::IdItem::id));
TL_AI_RECORD(ai::IdList, json::required("data", &ai::IdList::data));
TL_AI_RECORD(ai::GeminiItem, json::required("name", &ai::GeminiItem::name));
TL_AI_RECORD(ai::GeminiList, json::required("models", &ai::GeminiList::models));
TL_AI_RECORD(ai::StreamDelta, json::required("text", &ai::StreamDelta::text));
TL_AI_RECORD(ai::StreamDone);
TL_AI_RECORD(ai::StreamError, json::required("message", &ai::StreamError::message));

#undef TL_AI_RECORD

template <>
struct json::Record<ai::AiStreamEvent> {
  static constexpr std::string_view name = "AiStreamEvent";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 3> variants = {"delta", "done", "error"};
};
