// Settings store: the program's global options as one text value per key in
// the `settings` table, the key table, and typed readers that turn a stored
// text into a value with its default. Rows are never deleted: clearing writes
// "" or "0". Nothing is cached; every reader queries the table. Any thread;
// each call borrows one pooled connection per statement.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.h"
#include "core/store/pool.h"

namespace store::settings {

// ---- Key table ----
inline constexpr std::string_view kFeedRefreshInterval = "feed_refresh_interval";
inline constexpr std::string_view kFeedSortMode = "feed_sort_mode";
inline constexpr std::string_view kFeedSortDir = "feed_sort_dir";
inline constexpr std::string_view kLabIntegrations = "lab_integrations";
inline constexpr std::string_view kStartupPreloadEnabled = "startup_preload_enabled";
inline constexpr std::string_view kStartupPreloadCount = "startup_preload_count";
inline constexpr std::string_view kImagePreview = "image_preview";
inline constexpr std::string_view kProxyMode = "proxy_mode";
inline constexpr std::string_view kProxyUrl = "proxy_url";
// Where the proxy test sends its request; a deployment may point it elsewhere.
inline constexpr std::string_view kProxyCheckUrl = "proxy_check_url";
inline constexpr std::string_view kClassifyAuto = "classify_auto";
inline constexpr std::string_view kClassifyLabels = "classify_labels";
inline constexpr std::string_view kPromptPrefix = "prompt_";  // + task name
inline constexpr std::string_view kSpeechOptions = "speech_options";
inline constexpr std::string_view kXAuthToken = "x_auth_token";
inline constexpr std::string_view kXCt0 = "x_ct0";
inline constexpr std::string_view kCloseToTray = "close_to_tray";
// Legacy single-provider AI settings: read once by the start-up repair, never written.
inline constexpr std::string_view kAiProvider = "ai_provider";
inline constexpr std::string_view kAiBaseUrl = "ai_base_url";
inline constexpr std::string_view kAiModel = "ai_model";
inline constexpr std::string_view kAiApiKey = "ai_api_key";
// One-time repair markers: a row with any value means the repair has run.
inline constexpr std::string_view kImageBackfillMarker = "image_backfill_v1";
// Set once the legacy AI settings have become a profile: deleting every
// profile later must not bring the legacy one back.
inline constexpr std::string_view kLegacyAiMovedMarker = "ai_legacy_moved_v1";
inline constexpr std::string_view kFulltextRetryMarker = "fulltext_4gamers_retry_v2";

inline constexpr std::int64_t kMinRefreshInterval = 60;
inline constexpr std::int64_t kMaxRefreshInterval = 604800;
inline constexpr std::int64_t kDefaultPreloadCount = 20;
inline constexpr std::int64_t kMaxPreloadCount = 1000;
inline constexpr std::string_view kDefaultImagePreview = "header";
// A public endpoint that answers 204 No Content.
inline constexpr std::string_view kDefaultProxyCheckUrl = "https://www.gstatic.com/generate_204";

// The six keys that the generic get/set commands accept.
inline constexpr std::string_view kGenericKeys[] = {
    kFeedRefreshInterval, kFeedSortMode,          kFeedSortDir,
    kLabIntegrations,     kStartupPreloadEnabled, kStartupPreloadCount,
};
bool is_generic_key(std::string_view key);
// True when `value` is one the key table allows for the generic key `key` (false for
// any other key).
bool is_accepted_generic_value(std::string_view key, std::string_view value);

// ---- Value rules (pure) ----
// A signed 64-bit decimal: one optional "+" or "-", then ASCII digits, nothing else.
std::optional<std::int64_t> parse_decimal(std::string_view text);
// On only for exactly "1".
bool is_flag_on(std::string_view text);
// Empty once Unicode white space is trimmed from both ends.
bool is_blank(std::string_view text);

// ---- Primitives. Both fail with Db. ----
// The stored text, or none when the key was never written.
Result<std::optional<std::string>> get(const Pool& pool, std::string_view key);
// Inserts the row or replaces its value.
Result<void> set(const Pool& pool, std::string_view key, std::string_view value);

// ---- Typed readers and writers. Each fails with Db only; malformed stored values
// read as the key's default. ----
enum class ProxyMode { Auto, Manual, Off };
std::string_view proxy_mode_text(ProxyMode mode);  // "auto", "manual", "off"

// The stored mode when it is exactly one of the three texts; otherwise Manual when
// proxy_url() gives a URL, else Auto (two statements).
Result<ProxyMode> proxy_mode(const Pool& pool);
Result<void> set_proxy_mode(const Pool& pool, ProxyMode mode);
// The stored URL unchanged, or none for no row or a blank text.
Result<std::optional<std::string>> proxy_url(const Pool& pool);
// Stores the text, or "" for none.
Result<void> set_proxy_url(const Pool& pool, const std::optional<std::string>& url);
// The stored check URL trimmed, or kDefaultProxyCheckUrl for no row or a blank text.
Result<std::string> proxy_check_url(const Pool& pool);

Result<bool> classify_auto(const Pool& pool);
Result<void> set_classify_auto(const Pool& pool, bool on);
// The stored JSON array of strings; no row or any other text gives an empty list.
Result<std::vector<std::string>> classify_labels(const Pool& pool);
// Writes a compact JSON array. Fails with Json (a label is not valid UTF-8; the row is
// then unchanged) or Db.
Result<void> set_classify_labels(const Pool& pool, std::span<const std::string> labels);

// The user's prompt under "prompt_{task}" unchanged, or none when missing or blank.
Result<std::optional<std::string>> task_prompt(const Pool& pool, std::string_view task);

// Both X cookies trimmed (auth token, ct0), or none unless both are present and non-blank.
Result<std::optional<std::pair<std::string, std::string>>> x_auth(const Pool& pool);
// Turns a trimmed, non-empty cookie into its stored form (the program's sealer);
// handed down so the store needs nothing above it.
using ProtectValue = std::function<Result<std::string>(std::string_view)>;
// Stores both cookies, trimmed and protected (an empty one stays ""), in one
// transaction: either both keys change or neither does. Fails with what
// `protect` fails with (nothing written) or Db.
Result<void> set_x_auth(const Pool& pool, std::string_view auth_token, std::string_view ct0,
                        const ProtectValue& protect);

enum class FeedSortMode { Alpha, Custom, Added };
// Exactly "custom" or "added"; anything else, or no row, is Alpha.
Result<FeedSortMode> feed_sort_mode(const Pool& pool);
// Descending only for exactly "desc".
Result<bool> feed_sort_descending(const Pool& pool);

Result<bool> startup_preload_enabled(const Pool& pool);
// 1 to 1000; otherwise 20.
Result<std::int64_t> startup_preload_count(const Pool& pool);
// The stored text unchanged, or "header" when there is no row.
Result<std::string> image_preview_default(const Pool& pool);
Result<bool> close_to_tray(const Pool& pool);
Result<void> set_close_to_tray(const Pool& pool, bool on);

struct SpeechOptions {
  std::string voice = "alloy";
  double speed = 1.0;
};
// Each member missing or of another JSON type (or no row, or unreadable text) reads as
// its default.
Result<SpeechOptions> speech_options(const Pool& pool);

}  // namespace store::settings

namespace store {
using settings::ProxyMode;
}  // namespace store
