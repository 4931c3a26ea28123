/*
 * Reads and writes application settings as text rows of one key/value table, turning them into
 * flags, numbers, enums, label lists and option structs. The typed readers go through get and the
 * setters for one key through set; only the X login writes two rows in a transaction of its own.
 * Most readers answer a missing or unusable value with a default or an empty result, so an error
 * from them means the store failed, not that a setting is malformed. The setters check no ranges;
 * is_accepted_generic_value is the separate check for the generic keys.
 */
#include "core/store/settings.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "core/util/utf8.h"

namespace store::settings {

namespace {

// Both bounds are included. Text that parse_decimal refuses counts as out of range, so "", "5 "
// and "1.5" all fail.
bool in_range(std::string_view text, std::int64_t low, std::int64_t high) {
  const auto value = parse_decimal(text);
  return value && *value >= low && *value <= high;
}

// A missing row reads as off, the same as any text other than exactly "1".
Result<bool> read_flag(const Pool& pool, std::string_view key) {
  const auto value = TRY(get(pool, key));
  return value && is_flag_on(*value);
}

}  // namespace

bool is_generic_key(std::string_view key) {
  return std::find(std::begin(kGenericKeys), std::end(kGenericKeys), key) != std::end(kGenericKeys);
}

// Matching is exact for words and flags ("01" is no flag), while numbers may carry a sign or
// leading zeros, as parse_decimal allows. A key without a branch here has every value refused, so
// a new entry in kGenericKeys needs a rule here too.
bool is_accepted_generic_value(std::string_view key, std::string_view value) {
  if (key == kFeedRefreshInterval) return in_range(value, kMinRefreshInterval, kMaxRefreshInterval);
  if (key == kFeedSortMode) return value == "alpha" || value == "custom" || value == "added";
  if (key == kFeedSortDir) return value == "asc" || value == "desc";
  if (key == kLabIntegrations || key == kStartupPreloadEnabled) return value == "0" || value == "1";
  if (key == kStartupPreloadCount) return in_range(value, 1, kMaxPreloadCount);
  return false;
}

// Accepts one optional sign followed by ASCII digits and nothing else: "+7" and "007" give 7,
// while "+-7", " 7" and "-" give nullopt. A number too large for 64 bits is nullopt as well, not
// clamped.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars reads a leading "-" (so the most negative value fits) but not a "+".
  const std::string_view number = text.front() == '-' ? text : digits;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

bool is_flag_on(std::string_view text) { return text == "1"; }

bool is_blank(std::string_view text) { return util::utf8::trim(text).empty(); }

// The outer Result carries a store failure, the inner nullopt a key without a row. A row holding
// empty text is still a value, which the callers that care test with is_blank.
Result<std::optional<std::string>> get(const Pool& pool, std::string_view key) {
  return pool::query_one(pool, "SELECT value FROM settings WHERE key = ?",
                         db::column<std::string>("value"), key);
}

Result<void> set(const Pool& pool, std::string_view key, std::string_view value) {
  TRY(pool::execute(pool,
                    "INSERT INTO settings (key, value) VALUES (?, ?)"
                    " ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                    key, value));
  return error::ok();
}

std::string_view proxy_mode_text(ProxyMode mode) {
  switch (mode) {
    case ProxyMode::Auto:
      return "auto";
    case ProxyMode::Manual:
      return "manual";
    case ProxyMode::Off:
      return "off";
  }
  return "auto";
}

// Without a recognised mode the stored address decides: a non-blank proxy URL means Manual, none
// means Auto. An explicit "off" or "auto" therefore wins even while a URL is kept.
Result<ProxyMode> proxy_mode(const Pool& pool) {
  const auto stored = TRY(get(pool, kProxyMode));
  if (stored == "auto") return ProxyMode::Auto;
  if (stored == "manual") return ProxyMode::Manual;
  if (stored == "off") return ProxyMode::Off;
  return TRY(proxy_url(pool)).has_value() ? ProxyMode::Manual : ProxyMode::Auto;
}

Result<void> set_proxy_mode(const Pool& pool, ProxyMode mode) {
  return set(pool, kProxyMode, proxy_mode_text(mode));
}

Result<std::optional<std::string>> proxy_url(const Pool& pool) {
  auto stored = TRY(get(pool, kProxyUrl));
  if (stored && is_blank(*stored)) stored.reset();
  return stored;
}

// Clearing keeps the row with empty text, which proxy_url reads back as nullopt.
Result<void> set_proxy_url(const Pool& pool, const std::optional<std::string>& url) {
  return set(pool, kProxyUrl, url.value_or(std::string()));
}

Result<std::string> proxy_check_url(const Pool& pool) {
  const auto stored = TRY(get(pool, kProxyCheckUrl));
  if (!stored || is_blank(*stored)) return std::string(kDefaultProxyCheckUrl);
  return std::string(util::utf8::trim(*stored));
}

Result<bool> classify_auto(const Pool& pool) { return read_flag(pool, kClassifyAuto); }

Result<void> set_classify_auto(const Pool& pool, bool on) {
  return set(pool, kClassifyAuto, on ? "1" : "0");
}

Result<std::vector<std::string>> classify_labels(const Pool& pool) {
  const auto stored = TRY(get(pool, kClassifyLabels));
  std::vector<std::string> labels;
  if (!stored) return labels;
  const auto parsed = nlohmann::json::parse(*stored, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return labels;
  for (const auto& element : parsed) {
    // One element of another type voids the whole list: ["a", 1] gives no labels, not just "a".
    if (!element.is_string()) return std::vector<std::string>();
    labels.push_back(element.get<std::string>());
  }
  return labels;
}

Result<void> set_classify_labels(const Pool& pool, std::span<const std::string> labels) {
  std::string text;
  try {
    // dump() throws on a string that is not valid UTF-8; that becomes a Json error before anything
    // is written, so the stored list stays as it was.
    text = nlohmann::json(std::vector<std::string>(labels.begin(), labels.end())).dump();
  } catch (const nlohmann::json::exception& e) {
    return Error::json(e.what());
  }
  return set(pool, kClassifyLabels, text);
}

Result<std::optional<std::string>> task_prompt(const Pool& pool, std::string_view task) {
  auto stored = TRY(get(pool, std::string(kPromptPrefix) + std::string(task)));
  if (stored && is_blank(*stored)) stored.reset();
  return stored;
}

// Answers a pair only when both halves are non-blank. The values come back in their stored form,
// as the `protect` of set_x_auth left them; nothing here reverses it.
Result<std::optional<std::pair<std::string, std::string>>> x_auth(const Pool& pool) {
  using Pair = std::pair<std::string, std::string>;
  const auto token = TRY(get(pool, kXAuthToken));
  const auto ct0 = TRY(get(pool, kXCt0));
  if (!token || !ct0 || is_blank(*token) || is_blank(*ct0)) return std::optional<Pair>();
  return std::optional<Pair>(Pair(util::utf8::trim(*token), util::utf8::trim(*ct0)));
}

Result<void> set_x_auth(const Pool& pool, std::string_view auth_token, std::string_view ct0,
                        const ProtectValue& protect) {
  auto stored_form = [&](std::string_view value) -> Result<std::string> {
    const std::string_view trimmed = util::utf8::trim(value);
    // Empty input skips `protect` and is stored as empty text, since a protected empty string
    // might not be blank and x_auth would then report a login.
    if (trimmed.empty()) return std::string();
    return protect(trimmed);
  };
  // Both values are protected before the transaction begins, so a failure there writes neither row
  // and the write lock is not held meanwhile.
  const std::string token_text = TRY(stored_form(auth_token));
  const std::string ct0_text = TRY(stored_form(ct0));
  // One transaction: a new auth_token beside an old ct0 is a broken login.
  auto tx = TRY(pool.begin(db::TxMode::Immediate));
  constexpr std::string_view kUpsert =
      "INSERT INTO settings (key, value) VALUES (?, ?)"
      " ON CONFLICT(key) DO UPDATE SET value = excluded.value";
  TRY(db::execute(*tx, kUpsert, kXAuthToken, token_text));
  TRY(db::execute(*tx, kUpsert, kXCt0, ct0_text));
  return tx.commit();
}

Result<FeedSortMode> feed_sort_mode(const Pool& pool) {
  const auto stored = TRY(get(pool, kFeedSortMode));
  if (stored == "custom") return FeedSortMode::Custom;
  if (stored == "added") return FeedSortMode::Added;
  return FeedSortMode::Alpha;
}

Result<bool> feed_sort_descending(const Pool& pool) {
  return TRY(get(pool, kFeedSortDir)) == "desc";
}

Result<bool> startup_preload_enabled(const Pool& pool) {
  return read_flag(pool, kStartupPreloadEnabled);
}

Result<std::int64_t> startup_preload_count(const Pool& pool) {
  const auto stored = TRY(get(pool, kStartupPreloadCount));
  // Out-of-range text gives the default instead of the nearest bound. Past this line the text is
  // known to parse, which the dereference below relies on.
  if (!stored || !in_range(*stored, 1, kMaxPreloadCount)) return kDefaultPreloadCount;
  return *parse_decimal(*stored);
}

// Only a missing row gives the default; stored empty text is returned as it is.
Result<std::string> image_preview_default(const Pool& pool) {
  return TRY(get(pool, kImagePreview)).value_or(std::string(kDefaultImagePreview));
}

Result<bool> close_to_tray(const Pool& pool) { return read_flag(pool, kCloseToTray); }

Result<void> set_close_to_tray(const Pool& pool, bool on) {
  return set(pool, kCloseToTray, on ? "1" : "0");
}

// Each field is taken on its own: a missing or wrongly typed "voice" keeps its default and a valid
// "speed" beside it still applies.
Result<SpeechOptions> speech_options(const Pool& pool) {
  const auto stored = TRY(get(pool, kSpeechOptions));
  SpeechOptions options;
  if (!stored) return options;
  const auto parsed = nlohmann::json::parse(*stored, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return options;
  if (auto it = parsed.find("voice"); it != parsed.end() && it->is_string())
    options.voice = it->get<std::string>();
  if (auto it = parsed.find("speed"); it != parsed.end() && it->is_number())
    options.speed = it->get<double>();
  return options;
}

}  // namespace store::settings
