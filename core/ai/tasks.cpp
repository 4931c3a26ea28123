/*
 * Prepares what surrounds a model call: a text cut to size, a cache key, a client for the feature,
 * a custom prompt and an answer without its fence. Both client lookups go from the stored
 * assignment through client_of, which fetches the key and builds the client; the first failure
 * ends the lookup.
 */
#include "core/ai/tasks.h"

#include <openssl/evp.h>

#include "core/store/ai.h"
#include "core/store/settings.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace ai {

std::string truncate_for_prompt(std::string_view text, std::uint32_t budget) {
  // Widened before multiplying: a budget of 2^30 would wrap to 0 in 32 bits.
  const std::uint64_t cap = std::uint64_t{budget} * 4;
  std::size_t pos = 0;
  std::uint64_t count = 0;
  while (pos < text.size() && count < cap) {
    util::utf8::decode(text, pos);
    ++count;
  }
  // A text of exactly `cap` characters ends here, unmarked. With budget 1, "abcd" comes back
  // whole, while "abcde" becomes "abcd" plus the marker, which is not counted in the cap.
  if (pos >= text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  out += "\n\n[…正文过长已截断]";
  return out;
}

std::string cache_key(std::string_view kind, std::string_view model, std::string_view content) {
  std::string joined;
  joined.reserve(kind.size() + model.size() + content.size() + 2);
  // Changing the order or the separators changes the keys, so results stored under the old ones
  // would no longer be found.
  joined.append(kind).append("|").append(model).append("|").append(content);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &size, EVP_sha256(), nullptr);
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace ai

namespace ai::tasks {
namespace {

std::string_view feature_name(std::string_view feature) {
  if (feature == "summarize") return "摘要";
  if (feature == "translate") return "翻译";
  if (feature == "interpret") return "解读";
  if (feature == "classify") return "分类";
  return "该功能";
}

Result<std::pair<AiClient, std::string>> client_of(const store::FeatureEndpoint& endpoint) {
  std::string key = TRY(store::ai::api_key_or_reask(endpoint));
  AiConfig config{endpoint.protocol, std::move(key), endpoint.base_url, endpoint.model};
  AiClient client = TRY(build_client(config));
  return std::pair<AiClient, std::string>{std::move(client), endpoint.model};
}

}  // namespace

Result<std::pair<AiClient, std::string>> feature_model_or_error(const store::Pool& pool,
                                                                const secret::Sealer& sealer,
                                                                std::string_view feature) {
  auto endpoint = TRY(store::ai::feature_assignment(pool, sealer, feature));
  if (!endpoint)
    return Error::ai("尚未为「" + std::string(feature_name(feature)) +
                     "」分配模型，请到设置页 AI 区配置");
  return client_of(*endpoint);
}

Result<std::pair<AiClient, std::string>> resolve_feature_model(const store::Pool& pool,
                                                               const secret::Sealer& sealer,
                                                               std::string_view primary,
                                                               std::string_view fallback) {
  auto endpoint = TRY(store::ai::feature_assignment(pool, sealer, primary));
  // Only a missing assignment leads to the fallback; a primary whose key or profile fails returns
  // that error. If neither is assigned, the message names the fallback feature.
  if (endpoint) return client_of(*endpoint);
  return feature_model_or_error(pool, sealer, fallback);
}

Result<std::optional<std::string>> load_prompt_override(const store::Pool& pool,
                                                        std::string_view task) {
  auto value = TRY(store::settings::get(pool, "prompt_" + std::string(task)));
  // Trimmed only for the blank test; the value is returned with its whitespace.
  if (!value || util::utf8::trim(*value).empty()) return std::optional<std::string>();
  return value;
}

std::string_view strip_code_fence(std::string_view text) {
  text = util::utf8::trim(text);
  // The longer fence is tested first, since "```" matches it too and would leave "json" in the
  // answer.
  if (text.starts_with("```json")) {
    text.remove_prefix(7);
  } else if (text.starts_with("```")) {
    text.remove_prefix(3);
  }
  if (text.size() >= 3 && text.ends_with("```")) text.remove_suffix(3);
  // Drops the line breaks the fences leave: "```json\n{}\n```" is "\n{}\n" by now and returns as
  // "{}".
  return util::utf8::trim(text);
}

}  // namespace ai::tasks
