// The model list a provider offers: one GET on the protocol's list endpoint
// with its key header, read into one sorted list without duplicates. Blocks
// the calling thread for the one request (a runtime worker counts it as a
// wait); any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai/config.h"
#include "core/error/error.h"
#include "core/http/client.h"

namespace ai::models {

// The whole exchange, connecting included.
inline constexpr long kListTimeoutMs = 30'000;

// Gemini names in reply order without one leading "models/", keeping only
// those that then contain "gemini" (case-sensitive).
std::vector<std::string> strip_models_prefix(std::span<const std::string> names);

// The GET that lists the models of `protocol` at `base_url` (trimmed, every
// trailing "/" removed, blank for the protocol's default) with `api_key`.
http::client::Request list_request(AiProtocol protocol, std::string_view base_url,
                                   std::string_view api_key);

// The names the provider lists, byte-sorted and without duplicates (possibly
// none). Fails with Net when no HTTP client can be made, otherwise with Ai
// naming the provider: send_error's texts for a failed request or a body
// that is not the protocol's list record, http_error's for a status outside
// 200..299 (the key never appears in either).
Result<std::vector<std::string>> fetch(AiProtocol protocol, std::string_view base_url,
                                       std::string_view api_key);

}  // namespace ai::models
