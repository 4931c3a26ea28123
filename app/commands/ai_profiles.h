// AI profiles (add, edit, list, delete, the stored model lists and their fetch from the
// provider), the feature assignments, and the connection tests of a saved profile and
// of an unsaved configuration. Every command is a task on the store's pool; a provider
// call blocks its worker for the one request. Keys go in and are stored sealed; no
// reply carries one back: a profile reaches the interface as an AiProfileView.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/command_context.h"
#include "core/ai/config.h"
#include "core/json/record.h"
#include "core/store/ai.h"

namespace commands {

// A profile as the interface sees it: the key replaced by whether one is stored.
struct AiProfileView {
  std::int64_t id = 0;
  std::string name;
  std::string protocol;
  std::string base_url;
  bool has_api_key = false;
  // A key is stored but does not open here (sealed by another installation):
  // it must be entered again.
  bool api_key_unreadable = false;
  std::vector<std::string> models;
  std::int64_t created_at = 0;
};

// A value, or the complete text a command replies with in its place.
template <class T>
struct TextOr {
  std::optional<T> value;
  std::string failure;
  bool ok() const { return value.has_value(); }
};

// The features an assignment may name.
inline constexpr std::string_view kAiFeatures[] = {"summarize", "translate", "selection_translate",
                                                   "interpret", "classify",  "speech"};

namespace privacy {
inline constexpr std::string_view kProfileNotFoundText = "找不到 AI 配置 / AI profile not found";

// The profile with `id`, read through store::ai::list_profiles; otherwise
// kProfileNotFoundText, or the text of the store's error.
TextOr<store::AiProfile> load_profile(const store::Pool& pool, const secret::Sealer& sealer,
                                      std::int64_t id);
// The views in the same order. A key that no longer opens still counts as stored,
// and is marked unreadable.
std::vector<AiProfileView> to_profile_views(const std::vector<store::AiProfile>& profiles);
}  // namespace privacy

// Sends the fixed probe ("Reply with exactly: ok" / "ping", 8 tokens) with `config` and
// gives the trimmed answer, whatever it says; otherwise the text of the first error
// (configuration, HTTP client, provider).
TextOr<std::string> test_ai_connectivity(ai::AiConfig config);

void register_ai_profile_commands(lib::CommandTable& table);

}  // namespace commands

template <>
struct json::Record<commands::AiProfileView> {
  using V = commands::AiProfileView;
  static constexpr std::string_view name = "AiProfileView";
  static constexpr auto members = std::make_tuple(
      json::required("id", &V::id), json::required("name", &V::name),
      json::required("protocol", &V::protocol), json::required("base_url", &V::base_url),
      json::required("has_api_key", &V::has_api_key),
      json::required("api_key_unreadable", &V::api_key_unreadable),
      json::required("models", &V::models), json::required("created_at", &V::created_at));
};
