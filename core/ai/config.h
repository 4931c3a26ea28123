// The four chat protocols, one provider's configuration, its validation with
// the protocols' defaults, and the client of one provider built from it.
// Pure values and functions except build_client, which makes an HTTP client;
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/http/client.h"
#include "core/json/record.h"

namespace ai {

enum class AiProtocol { OpenAiChat, OpenAiResponses, Anthropic, Gemini };

struct Protocol {
  // Exact, case-sensitive match against the canonical ids and the aliases.
  static std::optional<AiProtocol> parse(std::string_view text);
  static std::string_view id(AiProtocol protocol);
  // The name every error text gives the provider ("OpenAI Chat", ...).
  static std::string_view display_name(AiProtocol protocol);
  // An https URL without a trailing "/".
  static std::string_view default_base_url(AiProtocol protocol);
  static std::string_view default_model(AiProtocol protocol);
};

struct AiConfig {
  std::string provider;  // a canonical id or an alias
  std::string api_key;
  std::string base_url;
  std::string model;
  bool operator==(const AiConfig&) const = default;
};

// The per-protocol record of a client: validated texts and the HTTP client
// made for it (a shared handle).
struct ProviderClient {
  std::string base_url;  // trimmed, no trailing "/", never empty
  std::string api_key;   // as configured
  std::string model;     // trimmed, never empty
  http::client::Client http;
};

struct AiClient {
  AiProtocol protocol;
  ProviderClient client;
};

// The overall limit of every AI request, a streamed body included.
inline constexpr long kAiRequestTimeoutMs = 600'000;

// Fails with Ai "未知协议: {provider}" or "缺少 API key" (a blank key for any
// protocol but openai-chat); fills an empty base URL or model with the
// protocol's default, trims both and strips every trailing "/" of the URL.
Result<AiConfig> validate_config(AiConfig config);

// The per-protocol record from a validated configuration.
ProviderClient new_protocol_client(const AiConfig& validated, http::client::Client http);

// Validates `config` and makes a client with a new HTTP client (600-second
// limit, no process-wide proxy). Fails with validate_config's errors, or Net
// when the HTTP client cannot be made.
Result<AiClient> build_client(const AiConfig& config);

}  // namespace ai

template <>
struct json::Record<ai::AiConfig> {
  static constexpr std::string_view name = "AiConfig";
  static constexpr auto members =
      std::make_tuple(json::required("provider", &ai::AiConfig::provider),
                      json::required("api_key", &ai::AiConfig::api_key),
                      json::required("base_url", &ai::AiConfig::base_url),
                      json::required("model", &ai::AiConfig::model));
};
