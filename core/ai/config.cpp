/*
 * Turns a stored provider configuration into a ready client. One table holds each protocol's id,
 * display name and defaults, and the Protocol lookups read from it. build_client runs
 * validate_config first and builds only from the normalized copy it returns, so
 * new_protocol_client can take the fields over unchecked.
 */
#include "core/ai/config.h"

#include "core/util/utf8.h"

namespace ai {
namespace {

struct ProtocolInfo {
  AiProtocol protocol;
  std::string_view id;
  std::string_view display_name;
  std::string_view base_url;
  std::string_view model;
};

// Indexed by the enum's numeric value in info, so the rows must stand in the order AiProtocol
// declares its values; a new protocol needs its row at the matching place.
constexpr ProtocolInfo kProtocols[] = {
    {AiProtocol::OpenAiChat, "openai-chat", "OpenAI Chat", "https://api.openai.com/v1",
     "gpt-5-mini"},
    {AiProtocol::OpenAiResponses, "openai-responses", "OpenAI Responses",
     "https://api.openai.com/v1", "gpt-5-mini"},
    {AiProtocol::Anthropic, "anthropic", "Anthropic", "https://api.anthropic.com",
     "claude-haiku-4-5"},
    {AiProtocol::Gemini, "gemini", "Gemini", "https://generativelanguage.googleapis.com",
     "gemini-2.5-flash"},
};

const ProtocolInfo& info(AiProtocol protocol) { return kProtocols[static_cast<int>(protocol)]; }

}  // namespace

std::optional<AiProtocol> Protocol::parse(std::string_view text) {
  for (const auto& p : kProtocols)
    if (text == p.id) return p.protocol;
  for (std::string_view alias : {"openai", "custom", "ollama", "deepseek"})
    if (text == alias) return AiProtocol::OpenAiChat;
  if (text == "claude") return AiProtocol::Anthropic;
  return std::nullopt;
}

std::string_view Protocol::id(AiProtocol protocol) { return info(protocol).id; }
std::string_view Protocol::display_name(AiProtocol protocol) { return info(protocol).display_name; }
std::string_view Protocol::default_base_url(AiProtocol protocol) { return info(protocol).base_url; }
std::string_view Protocol::default_model(AiProtocol protocol) { return info(protocol).model; }

Result<AiConfig> validate_config(AiConfig config) {
  const auto protocol = Protocol::parse(config.provider);
  if (!protocol) return Error::ai("未知协议: " + config.provider);
  // Trimming serves only this blank test; the key itself is kept as configured.
  if (*protocol != AiProtocol::OpenAiChat && util::utf8::trim(config.api_key).empty())
    return Error::ai("缺少 API key");
  std::string_view base = util::utf8::trim(config.base_url);
  if (base.empty()) base = Protocol::default_base_url(*protocol);
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string_view model = util::utf8::trim(config.model);
  if (model.empty()) model = Protocol::default_model(*protocol);
  config.base_url = std::string(base);
  config.model = std::string(model);
  return config;
}

ProviderClient new_protocol_client(const AiConfig& validated, http::client::Client http) {
  return ProviderClient{validated.base_url, validated.api_key, validated.model, std::move(http)};
}

Result<AiClient> build_client(const AiConfig& config) {
  AiConfig validated = TRY(validate_config(config));
  auto http = TRY(http::client::Builder().total_timeout_ms(kAiRequestTimeoutMs).build());
  // Dereferenced without a check because validate_config has already parsed this provider text and
  // returns it unchanged.
  return AiClient{*Protocol::parse(validated.provider),
                  new_protocol_client(validated, std::move(http))};
}

}  // namespace ai
