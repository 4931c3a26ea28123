/*
 * Runs one-time corrections of stored data, each guarded by its own marker row in settings. run
 * calls them in a fixed order: the move of the old AI settings into a profile, the filling in of
 * missing article images, and the reset of full-text marks for one news site. A store failure ends
 * the run at that point, and a repair whose marker was not written is tried again at the next run.
 * step wraps run as a callback for opening the store.
 */
#include "core/repairs/repairs.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ai/config.h"
#include "core/feed/parse.h"
#include "core/secret/secret.h"
#include "core/store/ai.h"
#include "core/store/db.h"
#include "core/store/row_fields.h"
#include "core/store/settings.h"
#include "core/url/url.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace repairs {

namespace settings = store::settings;
namespace db = store::db;
namespace pool = store::pool;

namespace {

constexpr std::string_view kLegacyFeatures[] = {"summarize", "translate", "selection_translate",
                                                "interpret", "classify"};

// Blank means empty after trimming, but a value that is kept is returned untrimmed, just as
// stored.
std::string non_blank_or(const std::optional<std::string>& stored, std::string_view fallback) {
  if (stored && !util::utf8::trim(*stored).empty()) return *stored;
  return std::string(fallback);
}

// True when the legacy key row is absent or some profile's key opens to it.
Result<bool> legacy_key_is_in_a_profile(const store::Pool& pool, const secret::Sealer& sealer) {
  const std::optional<std::string> legacy = TRY(settings::get(pool, settings::kAiApiKey));
  if (!legacy) return true;
  const std::vector<std::string> keys =
      TRY(pool::query_all(pool, "SELECT api_key FROM ai_profiles", [](const db::Row& row) {
        return store::row_fields::text(row, "api_key");
      }));
  // Profiles hold sealed text while the legacy row is in clear, so each stored value is opened
  // before comparing. With no match the caller keeps the legacy row.
  return std::any_of(keys.begin(), keys.end(),
                     [&](const std::string& stored) { return sealer.open(stored) == *legacy; });
}

// The legacy key row is the only copy of a key in clear: once a profile holds
// the key sealed, the row goes, and the marker keeps the move from repeating.
Result<void> finish_legacy_move(pool::PooledTransaction& tx) {
  // Both statements run in the caller's transaction, so the key row disappears only together with
  // the marker being set.
  TRY(db::execute(*tx, "DELETE FROM settings WHERE key = ?", settings::kAiApiKey));
  TRY(db::execute(*tx, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, 'done')",
                  settings::kLegacyAiMovedMarker));
  return tx.commit();
}

}  // namespace

// Without a sealer the AI move is skipped and its marker stays unset, so a later run that has one
// can still do it.
Result<void> run(const store::Pool& pool, const secret::Sealer* sealer) {
  if (sealer != nullptr) TRY(migrate_legacy_ai_settings(pool, *sealer));
  TRY(backfill_article_images(pool));
  return retry_news_site_fulltext(pool);
}

// The callback captures the bare pointer, so the sealer must outlive it.
store::OpenStep step(const secret::Sealer* sealer) {
  return [sealer](const store::Pool& pool) { return run(pool, sealer); };
}

Result<void> migrate_legacy_ai_settings(const store::Pool& pool, const secret::Sealer& sealer) {
  if (TRY(settings::get(pool, settings::kLegacyAiMovedMarker))) return error::ok();
  auto provider = TRY(settings::get(pool, settings::kAiProvider));
  // Returns without setting the marker, so the check is repeated at the next run; the same holds
  // for a provider that does not parse below.
  if (!provider) return error::ok();
  if (TRY(pool::query_value<std::int64_t>(pool, "SELECT COUNT(*) FROM ai_profiles")) > 0) {
    // Moved by an earlier version, which left the key row in clear, or never
    // moved (a provider no protocol takes) and the profiles made by hand: the
    // row goes only when a profile holds the same key.
    if (!TRY(legacy_key_is_in_a_profile(pool, sealer))) return error::ok();
    auto tx = TRY(pool.begin(db::TxMode::Immediate));
    return finish_legacy_move(tx);
  }
  const std::optional<ai::AiProtocol> protocol = ai::Protocol::parse(*provider);
  if (!protocol) return error::ok();
  const std::string base_url = non_blank_or(TRY(settings::get(pool, settings::kAiBaseUrl)),
                                            ai::Protocol::default_base_url(*protocol));
  const std::string model = non_blank_or(TRY(settings::get(pool, settings::kAiModel)),
                                         ai::Protocol::default_model(*protocol));
  // A missing key row is sealed as an empty string, so the profile is created either way. Sealing
  // and the settings reads come before the Immediate transaction, which takes SQLite's write lock
  // as soon as it begins.
  const std::string api_key =
      TRY(sealer.seal(TRY(settings::get(pool, settings::kAiApiKey)).value_or("")));
  const std::string models[] = {model};

  auto tx = TRY(pool.begin(db::TxMode::Immediate));
  const std::int64_t id = TRY(db::query_value<std::int64_t>(
      *tx,
      "INSERT INTO ai_profiles (name, protocol, base_url, api_key, models, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?) RETURNING id",
      ai::Protocol::display_name(*protocol), ai::Protocol::id(*protocol), base_url, api_key,
      store::ai::models_json(models), util::unix_now()));
  // Every listed feature is assigned to the new profile with the same model, using the id that
  // RETURNING gave back.
  for (std::string_view feature : kLegacyFeatures) {
    TRY(db::execute(*tx, "INSERT INTO ai_assignments (feature, profile_id, model) VALUES (?, ?, ?)",
                    feature, id, model));
  }
  return finish_legacy_move(tx);
}

// Updates are separate statements and the marker comes last. If one fails midway, the next run
// selects only the rows whose image_url is still NULL and carries on from there.
Result<void> backfill_article_images(const store::Pool& pool) {
  if (TRY(settings::get(pool, settings::kImageBackfillMarker))) return error::ok();
  struct Candidate {
    std::int64_t id = 0;
    std::string link;
    std::string html;
  };
  auto rows = TRY(pool::query_all(
      pool,
      "SELECT id, link, content_html FROM articles WHERE image_url IS NULL AND content_html "
      "LIKE '%<img%'",
      [](const db::Row& row) -> Result<Candidate> {
        return Candidate{TRY(row.get<std::int64_t>("id")), TRY(row.get<std::string>("link")),
                         TRY(row.get<std::string>("content_html"))};
      }));
  for (const Candidate& c : rows) {
    auto base = url::parse(c.link);
    // A link that does not parse only means there is no base; the content is still searched.
    auto image = feed::parse::first_image_url(c.html, base.ok() ? &*base : nullptr);
    if (!image) continue;
    TRY(pool::execute(pool, "UPDATE articles SET image_url = ? WHERE id = ?", *image, c.id));
  }
  return settings::set(pool, settings::kImageBackfillMarker, "done");
}

// Matches on the parsed host, so the domain appearing elsewhere in a link does not count. The bare
// domain and its www form pass, other subdomains do not, and the path must begin with the news
// detail prefix.
bool is_retried_news_link(std::string_view link) {
  auto parsed = url::parse(link);
  if (!parsed.ok() || !parsed->has_host()) return false;
  const std::string_view host = parsed->hostname();
  if (host != kNewsSiteDomain && host != "www." + std::string(kNewsSiteDomain)) return false;
  return parsed->pathname().starts_with("/news/detail/");
}

Result<void> retry_news_site_fulltext(const store::Pool& pool) {
  if (TRY(settings::get(pool, settings::kFulltextRetryMarker))) return error::ok();
  struct Fetched {
    std::int64_t id = 0;
    std::string link;
  };
  auto rows = TRY(pool::query_all(
      pool, "SELECT id, link FROM articles WHERE fulltext_fetched = 1",
      [](const db::Row& row) -> Result<Fetched> {
        return Fetched{TRY(row.get<std::int64_t>("id")), TRY(row.get<std::string>("link"))};
      }));
  // Resets and marker commit together. Repeating the resets after a commit would also clear marks
  // set by fetches made since then, so they must not be stored without the marker.
  auto tx = TRY(pool.begin());
  for (const Fetched& f : rows) {
    if (!is_retried_news_link(f.link)) continue;
    TRY(db::execute(*tx, "UPDATE articles SET fulltext_fetched = 0 WHERE id = ?", f.id));
  }
  TRY(db::execute(*tx, "INSERT INTO settings (key,value) VALUES (?, 'done')",
                  settings::kFulltextRetryMarker));
  return tx.commit();
}

}  // namespace repairs
