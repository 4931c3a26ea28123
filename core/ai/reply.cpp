/*
 * Picks the answer text and token counts out of provider replies, whole or streamed. Whole replies
 * arrive as typed records, and each protocol namespace has a reply_text and reply_usage for its
 * own. Stream readers instead parse one event's data as free JSON and walk it with at,
 * first_element and string_at, giving nullopt for anything that carries no text, malformed JSON
 * included. The model_ids overloads flatten the model lists into sorted names.
 */
#include "core/ai/reply.h"

#include <algorithm>
#include <limits>

#include "core/json/reader.h"

namespace ai {

// The result points into `root` and is valid only as long as that value lives. An empty path gives
// `root` itself.
const json::Value* at(const json::Value& root, std::initializer_list<std::string_view> path) {
  const json::Value* v = &root;
  for (std::string_view key : path) {
    v = v->find(key);
    if (v == nullptr) return nullptr;
  }
  return v;
}

namespace {

// Accepts null so that the result of a find can be passed in unchecked.
const json::Value* first_element(const json::Value* v) {
  if (v == nullptr || !v->is_array() || v->as_array().empty()) return nullptr;
  return &v->as_array().front();
}

std::optional<std::string> string_at(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace

std::optional<std::uint32_t> stream_count(const json::Value* value) {
  // Only a number held as unsigned counts, so a negative one or a string is absent. The range test
  // below stops 4294967296 from wrapping to 0 in the cast.
  if (value == nullptr || value->type() != json::Value::Type::kUnsigned) return std::nullopt;
  if (value->as_unsigned() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value->as_unsigned());
}

namespace openai {

std::string reply_text(const Resp& resp) {
  // A reply without choices, or whose first choice has no content, is an empty answer and not an
  // error.
  if (resp.choices.empty()) return {};
  return resp.choices.front().message.content.value_or("");
}

TokenUsage reply_usage(const Resp& resp) {
  if (!resp.usage) return {};
  return {resp.usage->prompt_tokens, resp.usage->completion_tokens};
}

std::optional<std::string> read_stream_chunk(std::string_view data) {
  auto v = json::reader::parse(data);
  if (!v) return std::nullopt;
  const json::Value* choice = first_element(v->find("choices"));
  if (choice == nullptr) return std::nullopt;
  // A missing or null content, as in an event that carries only a role, gives nullopt and not an
  // empty string.
  return string_at(at(*choice, {"delta", "content"}));
}

}  // namespace openai

namespace responses {

std::string reply_text(const Resp& resp) {
  // A present output_text wins even when it is empty. Otherwise the first part with a text is the
  // whole answer; later parts are not joined to it.
  if (resp.output_text) return *resp.output_text;
  if (!resp.output) return {};
  for (const auto& item : *resp.output) {
    if (!item.content) continue;
    for (const auto& part : *item.content)
      if (part.text) return *part.text;
  }
  return {};
}

TokenUsage reply_usage(const Resp& resp) {
  if (!resp.usage) return {};
  return {resp.usage->input_tokens, resp.usage->output_tokens};
}

std::optional<std::string> read_stream_event(std::string_view name, std::string_view data) {
  // The event name is tested before parsing, so other events cost no JSON work.
  if (name != "response.output_text.delta") return std::nullopt;
  auto v = json::reader::parse(data);
  if (!v) return std::nullopt;
  return string_at(v->find("delta"));
}

}  // namespace responses

namespace claude {

std::string reply_text(const Resp& resp) {
  // Blocks without a text member are passed over, and only the first text found is returned.
  for (const auto& block : resp.content)
    if (block.text) return *block.text;
  return {};
}

TokenUsage reply_usage(const Resp& resp) {
  if (!resp.usage) return {};
  return {resp.usage->input_tokens, resp.usage->output_tokens};
}

std::optional<std::string> read_stream_event(std::string_view name, std::string_view data) {
  if (name != "content_block_delta") return std::nullopt;
  auto v = json::reader::parse(data);
  if (!v) return std::nullopt;
  const json::Value* type = at(*v, {"delta", "type"});
  // Events of this name can carry other kinds of delta; only text_delta holds answer text.
  if (type == nullptr || !type->is_string() || type->as_string() != "text_delta")
    return std::nullopt;
  return string_at(at(*v, {"delta", "text"}));
}

}  // namespace claude

namespace gemini {

std::string reply_text(const Resp& resp) {
  if (!resp.candidates || resp.candidates->empty()) return {};
  // The last candidate supplies the answer; earlier ones are not looked at.
  const auto& content = resp.candidates->back().content;
  if (!content || content->parts.empty()) return {};
  const auto& parts = content->parts;
  // `thought` is optional, and an absent value compares unequal to true, so a part counts as a
  // thought only when it says so. Parts {thought: true, "a"}, {"b"} give "b".
  auto chosen =
      std::find_if(parts.begin(), parts.end(), [](const PartOut& p) { return p.thought != true; });
  // With nothing but thoughts the first part is used. The emptiness check above makes begin() a
  // real element.
  if (chosen == parts.end()) chosen = parts.begin();
  return chosen->text.value_or("");
}

TokenUsage reply_usage(const Resp& resp) {
  if (!resp.usageMetadata) return {};
  return {resp.usageMetadata->promptTokenCount, resp.usageMetadata->candidatesTokenCount};
}

// Joins the parts in order, where reply_text picks one, and has no fallback to thoughts. A
// `thought` that is not a boolean does not exclude its part.
void read_parts(const json::Value::Array& parts, std::string& out) {
  for (const auto& part : parts) {
    if (!part.is_object()) continue;
    const json::Value* thought = part.find("thought");
    if (thought != nullptr && thought->is_bool() && thought->as_bool()) continue;
    const json::Value* text = part.find("text");
    if (text != nullptr && text->is_string()) out += text->as_string();
  }
}

std::optional<std::string> read_stream_chunk(std::string_view data) {
  auto v = json::reader::parse(data);
  if (!v) return std::nullopt;
  const json::Value* candidate = first_element(v->find("candidates"));
  if (candidate == nullptr) return std::nullopt;
  const json::Value* parts = at(*candidate, {"content", "parts"});
  if (parts == nullptr || !parts->is_array()) return std::nullopt;
  std::string out;
  read_parts(parts->as_array(), out);
  // A chunk holding only thoughts or empty texts reads as no text, so callers get either a
  // non-empty piece or nullopt.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace gemini

namespace {
std::vector<std::string> sorted_unique(std::vector<std::string> ids) {
  // Equal ids must stand side by side for std::unique to drop them.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}
}  // namespace

std::vector<std::string> model_ids(const IdList& list) {
  std::vector<std::string> ids;
  for (const auto& item : list.data) ids.push_back(item.id);
  return sorted_unique(std::move(ids));
}

std::vector<std::string> model_ids(const GeminiList& list) {
  std::vector<std::string> ids;
  for (const auto& item : list.models) {
    std::string_view name = item.name;
    // Stripping comes before sorting, so "models/a" and "a" merge into one entry.
    if (name.starts_with("models/")) name.remove_prefix(7);
    ids.emplace_back(name);
  }
  return sorted_unique(std::move(ids));
}

}  // namespace ai
