/*
 * Asks a provider which models it offers and returns their names. fetch makes an HTTP client for
 * the one call, sends what list_request builds, and passes failures to the same text builders the
 * chat call uses. A good body is read by read_list into the protocol's list record. Gemini names
 * then go through strip_models_prefix, while the other protocols share IdList and model_ids.
 */
#include "core/ai/models.h"

#include <algorithm>

#include "core/ai/complete.h"
#include "core/ai/endpoint.h"
#include "core/ai/reply.h"
#include "core/util/utf8.h"

namespace ai::models {
namespace {

std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  // std::unique drops only adjacent equals, so the sort has to come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string list_base(AiProtocol protocol, std::string_view stored) {
  std::string_view base = util::utf8::trim(stored);
  if (base.empty()) return std::string(Protocol::default_base_url(protocol));
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

std::string decode_failure(const Error& e) {
  std::string message = "error decoding response body: " + e.text();
  if (e.json_position())
    message += " at line " + std::to_string(e.json_position()->line) + " column " +
               std::to_string(e.json_position()->column);
  return message;
}

template <class List>
Result<List> read_list(std::string_view name, std::string_view body) {
  auto list = json::read_text<List>(body);
  if (!list)
    return send_error(name, {http::client::FailureKind::Other, decode_failure(list.error())});
  return list;
}

}  // namespace

std::vector<std::string> strip_models_prefix(std::span<const std::string> names) {
  std::vector<std::string> out;
  for (std::string_view name : names) {
    // Only the view moves, the caller's string stays as it is. "models/gemini-2.5-flash" gives
    // "gemini-2.5-flash"; "models/other" is reduced to "other" and then dropped.
    if (name.starts_with("models/")) name.remove_prefix(7);
    if (name.find("gemini") != std::string_view::npos) out.emplace_back(name);
  }
  return out;
}

http::client::Request list_request(AiProtocol protocol, std::string_view base_url,
                                   std::string_view api_key) {
  const std::string base = list_base(protocol, base_url);
  http::client::Request req;
  switch (protocol) {
    case AiProtocol::OpenAiChat:
    case AiProtocol::OpenAiResponses:
      // join_endpoint also removes a pasted endpoint path, so a base ending in "/chat/completions"
      // still reaches the list. The branches below append their version path to the base directly,
      // which therefore has to come without one, as the defaults do.
      req.url = join_endpoint(base, "models");
      // A blank chat configuration is valid without a key, so an empty key sends no Authorization
      // header at all.
      if (!api_key.empty())
        req.headers.emplace_back("Authorization", "Bearer " + std::string(api_key));
      break;
    case AiProtocol::Anthropic:
      req.url = base + "/v1/models";
      req.headers.emplace_back("x-api-key", std::string(api_key));
      req.headers.emplace_back("anthropic-version", "2023-06-01");
      break;
    case AiProtocol::Gemini:
      req.url = base + "/v1beta/models";
      req.headers.emplace_back("x-goog-api-key", std::string(api_key));
      break;
  }
  // The key travels in a header: never follow a redirect to another origin with it.
  req.follow_cross_origin_redirects = false;
  req.read_body_on_error = true;
  req.body_limit = kMaxReplyBytes;
  req.error_body_limit = kMaxErrorBodyBytes;
  return req;
}

Result<std::vector<std::string>> fetch(AiProtocol protocol, std::string_view base_url,
                                       std::string_view api_key) {
  const std::string_view name = Protocol::display_name(protocol);
  auto http = TRY(http::client::Builder().total_timeout_ms(kListTimeoutMs).build());
  http::client::FailureInfo info;
  auto response = http.send(list_request(protocol, base_url, api_key), &info);
  if (!response) return send_error(name, transport_failure(response.error(), info));
  // Tested before the status, so an error status with an oversized body gets this text instead of
  // http_error's hint.
  if (response->body_too_large)
    return send_error(name, {http::client::FailureKind::Other, "reply body too large"});
  if (response->status < 200 || response->status > 299) return http_error(name, *response, api_key);
  if (protocol == AiProtocol::Gemini) {
    const GeminiList list = TRY(read_list<GeminiList>(name, response->body));
    std::vector<std::string> names;
    for (const GeminiItem& item : list.models) names.push_back(item.name);
    // Filters as well as strips, unlike the GeminiList overload of model_ids, which keeps names
    // without "gemini". The result can be empty although the provider listed models.
    return sorted_unique(strip_models_prefix(names));
  }
  return model_ids(TRY(read_list<IdList>(name, response->body)));
}

}  // namespace ai::models
