// AI store: the provider-result cache, AI profiles and their model lists, feature
// assignments and the endpoint a feature resolves to, and the per-article archive of
// AI results. Each operation is one statement on a pooled connection; any thread.
// Profile API keys are stored sealed; reads open them with the installation's Sealer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/json/record.h"
#include "core/store/db.h"
#include "core/store/pool.h"

namespace secret {
class Sealer;
}

namespace store::ai {

// One row of `ai_profiles`.
struct AiProfile {
  std::int64_t id = 0;
  std::string name;
  std::string protocol;  // as stored
  std::string base_url;
  // The clear key ("" when none). Absent when the stored key is sealed under a key
  // this installation no longer has: the user must enter it again.
  std::optional<std::string> api_key;
  std::vector<std::string> models;
  std::int64_t created_at = 0;

  bool operator==(const AiProfile&) const = default;
};

// One row of `ai_assignments`.
struct AiAssignment {
  std::string feature;
  std::int64_t profile_id = 0;
  std::string model;

  bool operator==(const AiAssignment&) const = default;
};

// A feature's assignment joined with its profile.
struct FeatureEndpoint {
  std::string protocol;
  std::optional<std::string> api_key;  // as AiProfile::api_key
  std::string base_url;
  std::string model;

  bool operator==(const FeatureEndpoint&) const = default;
};

// Positional decoders: (id, name, protocol, base_url, api_key, models, created_at);
// (feature, profile_id, model); (protocol, api_key, base_url, model). Fail with Db.
Result<AiProfile> decode_profile(const db::Row& row, const secret::Sealer& sealer);
Result<AiAssignment> decode_assignment(const db::Row& row);
Result<FeatureEndpoint> decode_feature_endpoint(const db::Row& row, const secret::Sealer& sealer);

// The `models` column: a JSON array of strings (white space around it allowed), in
// order with duplicates; any other text gives the empty list. Never fails.
std::vector<std::string> parse_models(std::string_view text);
// The compact JSON array that parse_models reads back ("[]" when empty).
std::string models_json(std::span<const std::string> models);

// The cached result for `key`, or nullopt when none (an empty result is a hit).
// Fails with Db.
Result<std::optional<std::string>> cache_get(const Pool& pool, std::string_view key);
// Stores `result` under `key`; an existing key keeps its kind, model and created_at and
// takes the new result. Fails with Db.
Result<void> cache_put(const Pool& pool, std::string_view key, std::string_view kind,
                       std::string_view model, std::string_view result);

// The endpoint assigned to `feature`, or nullopt when it has no assignment. Fails with
// Db.
Result<std::optional<FeatureEndpoint>> feature_assignment(const Pool& pool,
                                                          const secret::Sealer& sealer,
                                                          std::string_view feature);
// The clear key of `endpoint`; fails with Ai asking the user to enter the key again
// when it could not be opened.
Result<std::string> api_key_or_reask(const FeatureEndpoint& endpoint);

// Who reads aloud: the "speech" assignment's profile and model, with the voice and
// speed of the setting `speech_options`.
struct SpeechSettings {
  std::int64_t profile_id = 0;
  std::string model;
  std::string voice = "alloy";
  double speed = 1.0;

  bool operator==(const SpeechSettings&) const = default;
};
// None without a "speech" assignment (`speech_options` is then not read). A voice
// that is not a JSON string reads as "alloy", a speed that is not a JSON number as
// 1.0, and so does anything but an object. Fails with Json when `speech_options` is
// not JSON at all, or Db.
Result<std::optional<SpeechSettings>> speech_settings(const Pool& pool);
// Upserts the assignment and writes `speech_options` ({"speed":..,"voice":..}) in one
// transaction; the caller has checked and trimmed the values. Fails with Db, writing
// nothing.
Result<void> save_speech_settings(const Pool& pool, const SpeechSettings& settings);
// Removes the "speech" assignment (none is no error); `speech_options` stays. Fails
// with Db.
Result<void> clear_speech_assignment(const Pool& pool);

// Every profile in ascending id order; a key that no longer opens, or a models text
// that does not parse, does not fail the list. Fails with Db.
Result<std::vector<AiProfile>> list_profiles(const Pool& pool, const secret::Sealer& sealer);
// Replaces profile `id`'s model list. Fails with NotFound (the id in decimal) when no
// profile has the id, or Db; nothing is written then.
Result<void> set_profile_models(const Pool& pool, std::int64_t id,
                                std::span<const std::string> models);
// Seals `api_key` and stores it as profile `id`'s key. Fails with NotFound as above, Io
// when sealing is impossible, or Db; nothing is written then.
Result<void> set_profile_api_key(const Pool& pool, const secret::Sealer& sealer, std::int64_t id,
                                 std::string_view api_key);
// Every assignment, in the database's order. Fails with Db.
Result<std::vector<AiAssignment>> list_assignments(const Pool& pool);

// Inserts a profile with an empty model list and `api_key` sealed (name, protocol, base
// URL and key stored as given). Returns the row as stored, with the clear key. Fails
// with Io when sealing is impossible, or Db; nothing is written then.
Result<AiProfile> add_profile(const Pool& pool, const secret::Sealer& sealer, std::string_view name,
                              std::string_view protocol, std::string_view base_url,
                              std::string_view api_key);
// Replaces profile `id`'s name and base URL, and its key (sealed) when `api_key` is
// given; without one the stored text is left as it is, so a key that no longer opens is
// kept. Fails with NotFound (the id in decimal) when no profile has the id, Io, or Db;
// nothing is written then.
Result<void> update_profile(const Pool& pool, const secret::Sealer& sealer, std::int64_t id,
                            std::string_view name, std::string_view base_url,
                            const std::optional<std::string>& api_key);
// Deletes profile `id` and, through the schema, its assignments; an unknown id is no
// failure. Fails with Db.
Result<void> delete_profile(const Pool& pool, std::int64_t id);
// Whether a profile has the id. Fails with Db.
Result<bool> profile_exists(const Pool& pool, std::int64_t id);
// Creates or replaces the assignment of `feature`. Fails with Db (also for a profile
// that does not exist).
Result<void> set_assignment(const Pool& pool, std::string_view feature, std::int64_t profile_id,
                            std::string_view model);

// Stores the article's result for (kind, lang), replacing an earlier one and its time.
// Fails with Db (also for an unknown article).
Result<void> save_article_result(const Pool& pool, std::int64_t article_id, std::string_view kind,
                                 std::string_view lang, std::string_view result);

// One stored result of an article: the task's kind, the language asked for ("" when
// none) and the text.
struct ArticleResult {
  std::string kind;
  std::string lang;
  std::string result;

  bool operator==(const ArticleResult&) const = default;
};
// The article's stored results, latest update first; empty for an unknown article.
// Fails with Db.
Result<std::vector<ArticleResult>> article_results(const Pool& pool, std::int64_t article_id);

// One unread article as the digest of unread articles sends it to the model.
struct DigestArticle {
  std::string title;
  std::string summary;
  std::string content_text;
};
// The 40 newest unread articles published at or after `cutoff` (Unix seconds), of
// `feed_id` when given, never e-book chapters. Fails with Db.
Result<std::vector<DigestArticle>> unread_digest_articles(const Pool& pool, std::int64_t cutoff,
                                                          std::optional<std::int64_t> feed_id);

}  // namespace store::ai

template <>
struct json::Record<store::ai::AiAssignment> {
  static constexpr std::string_view name = "AiAssignment";
  static constexpr auto members =
      std::make_tuple(json::required("feature", &store::ai::AiAssignment::feature),
                      json::required("profile_id", &store::ai::AiAssignment::profile_id),
                      json::required("model", &store::ai::AiAssignment::model));
};

namespace store {
using ai::AiAssignment;
using ai::AiProfile;
using ai::FeatureEndpoint;
}  // namespace store
