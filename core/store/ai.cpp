/*
 * Stores AI profiles, the assignment of features to them, cached and per-article results and the
 * speech options, and picks the unread articles for a digest. A feature first calls
 * feature_assignment, which joins its assignment to the profile, and then api_key_or_reask, which
 * turns a key that did not open into an error the user can act on. Keys are sealed before each
 * write and opened in the row decoders. Those decoders go by position, so every column list in a
 * SELECT or RETURNING has to match the indexes its decoder uses. Speech settings span two tables
 * and are therefore saved in one transaction.
 */
#include "core/store/ai.h"

#include <algorithm>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/secret/secret.h"
#include "core/store/row_fields.h"
#include "core/store/settings.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace store::ai {

namespace {

// These records are read by position; each column is read through its name so that
// the record rules (NULL, storage type, UTF-8) are the same as for named records.
Result<std::string_view> name_at(const db::Row& row, int index) {
  // Only the upper bound is tested, as the callers pass constant indexes from 0 up. The value is
  // then looked up by the name found here, so a SELECT read this way needs distinct column names.
  if (index >= row.column_count()) return Error::db("no column at index " + std::to_string(index));
  return row.column_name(index);
}
Result<std::string> text_at(const db::Row& row, int index) {
  return row_fields::text(row, TRY(name_at(row, index)));
}
Result<std::int64_t> integer_at(const db::Row& row, int index) {
  return row_fields::integer(row, TRY(name_at(row, index)));
}

}  // namespace

Result<AiProfile> decode_profile(const db::Row& row, const secret::Sealer& sealer) {
  AiProfile p;
  p.id = TRY(integer_at(row, 0));
  p.name = TRY(text_at(row, 1));
  p.protocol = TRY(text_at(row, 2));
  p.base_url = TRY(text_at(row, 3));
  // Neither the key nor the model list can fail the row by its content: open answers with an empty
  // optional and parse_models with an empty list. TRY covers only the reading of the columns.
  p.api_key = sealer.open(TRY(text_at(row, 4)));
  p.models = parse_models(TRY(text_at(row, 5)));
  p.created_at = TRY(integer_at(row, 6));
  return p;
}

Result<AiAssignment> decode_assignment(const db::Row& row) {
  AiAssignment a;
  a.feature = TRY(text_at(row, 0));
  a.profile_id = TRY(integer_at(row, 1));
  a.model = TRY(text_at(row, 2));
  return a;
}

// All four columns are text, so a SELECT that swapped two of them would decode without an error
// and put, say, the base URL where the key belongs. Note that the key comes before the base URL
// here, unlike in a profile row.
Result<FeatureEndpoint> decode_feature_endpoint(const db::Row& row, const secret::Sealer& sealer) {
  FeatureEndpoint e;
  e.protocol = TRY(text_at(row, 0));
  e.api_key = sealer.open(TRY(text_at(row, 1)));
  e.base_url = TRY(text_at(row, 2));
  e.model = TRY(text_at(row, 3));
  return e;
}

std::vector<std::string> parse_models(std::string_view text) {
  auto doc = json::reader::parse(text);
  if (!doc.ok() || !doc->is_array()) return {};
  std::vector<std::string> models;
  models.reserve(doc->as_array().size());
  for (const json::Value& element : doc->as_array()) {
    // One element of another type discards the whole list, not just itself: ["a", 1] gives no
    // models, not "a" alone.
    if (!element.is_string()) return {};
    models.push_back(element.as_string());
  }
  return models;
}

std::string models_json(std::span<const std::string> models) {
  std::string out = "[";
  for (std::size_t i = 0; i < models.size(); ++i) {
    // The comma goes before each element but the first, so the names a and b become ["a","b"] and
    // an empty span leaves plain []. write_text adds the quotes.
    if (i > 0) out += ',';
    json::writer::write_text(out, models[i]);
  }
  out += ']';
  return out;
}

Result<std::optional<std::string>> cache_get(const Pool& pool, std::string_view key) {
  // Only the key decides a hit; kind and model are stored but not compared. Whatever sets two
  // requests apart therefore has to be part of the key.
  return pool::query_one(
      pool, "SELECT result FROM ai_cache WHERE key = ?",
      [](const db::Row& row) { return text_at(row, 0); }, key);
}

Result<void> cache_put(const Pool& pool, std::string_view key, std::string_view kind,
                       std::string_view model, std::string_view result) {
  TRY(pool::execute(
      pool,
      "INSERT INTO ai_cache (key, kind, model, result, created_at) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT(key) DO UPDATE SET result = excluded.result",
      key, kind, model, result, util::unix_now()));
  return error::ok();
}

Result<std::optional<FeatureEndpoint>> feature_assignment(const Pool& pool,
                                                          const secret::Sealer& sealer,
                                                          std::string_view feature) {
  auto decode = [&sealer](const db::Row& row) { return decode_feature_endpoint(row, sealer); };
  // The inner join gives no row when the profile is missing, which reads the same as a feature
  // without an assignment. The model comes from the assignment; the profile's own model list plays
  // no part.
  return pool::query_one(pool,
                         "SELECT p.protocol, p.api_key, p.base_url, a.model FROM ai_assignments a "
                         "JOIN ai_profiles p ON p.id = a.profile_id WHERE a.feature = ?",
                         decode, feature);
}

Result<std::string> api_key_or_reask(const FeatureEndpoint& endpoint) {
  // A key saved as "" is present and is returned as a success, so a profile without a key passes;
  // only an absent one asks the user again.
  if (!endpoint.api_key) return Error::ai(std::string(secret::kReenterText));
  return *endpoint.api_key;
}

Result<std::optional<SpeechSettings>> speech_settings(const Pool& pool) {
  const auto assignments = TRY(list_assignments(pool));
  const auto assigned = std::find_if(assignments.begin(), assignments.end(),
                                     [](const AiAssignment& a) { return a.feature == "speech"; });
  if (assigned == assignments.end()) return std::nullopt;
  // The defaults are filled in first, so the early returns below and each option that is skipped
  // leave a complete result.
  SpeechSettings result{assigned->profile_id, assigned->model, "alloy", 1.0};
  const auto stored = TRY(settings::get(pool, settings::kSpeechOptions));
  if (!stored) return result;
  const json::Value options = TRY(json::reader::parse(*stored));
  if (!options.is_object()) return result;
  // Each option is judged on its own: {"speed":2,"voice":5} gives speed 2.0 and keeps the voice
  // "alloy".
  if (const json::Value* voice = options.find("voice"); voice && voice->is_string())
    result.voice = voice->as_string();
  if (const json::Value* speed = options.find("speed")) {
    // The parser keeps whole numbers apart from fractions. Without the two integer cases a speed
    // of 2 would land in the default branch and silently stay 1.0.
    switch (speed->type()) {
      case json::Value::Type::kUnsigned:
        result.speed = static_cast<double>(speed->as_unsigned());
        break;
      case json::Value::Type::kSigned:
        result.speed = static_cast<double>(speed->as_signed());
        break;
      case json::Value::Type::kFloat:
        result.speed = speed->as_float();
        break;
      default:
        break;
    }
  }
  return result;
}

Result<void> save_speech_settings(const Pool& pool, const SpeechSettings& s) {
  // The text is built before the transaction begins, so the write lock is held only for the two
  // statements. Speed 1.25 with voice "alloy" gives {"speed":1.25,"voice":"alloy"}.
  std::string options = "{\"speed\":";
  json::writer::write_decimal(options, s.speed);
  options += ",\"voice\":";
  json::writer::write_text(options, s.voice);
  options += "}";
  // Immediate takes SQLite's write lock at the start, so the transaction cannot get halfway and
  // then fail to upgrade from reading to writing. Both statements must run on tx; through the pool
  // they would fall outside it.
  auto tx = TRY(pool.begin(db::TxMode::Immediate));
  TRY(db::execute(*tx,
                  "INSERT INTO ai_assignments (feature, profile_id, model) VALUES ('speech', ?, ?) "
                  "ON CONFLICT(feature) DO UPDATE SET profile_id = excluded.profile_id, "
                  "model = excluded.model",
                  s.profile_id, s.model));
  // The literal key has to stay equal to settings::kSpeechOptions, by which speech_settings finds
  // this row again.
  TRY(db::execute(*tx,
                  "INSERT INTO settings (key, value) VALUES ('speech_options', ?) "
                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                  options));
  return tx.commit();
}

Result<void> clear_speech_assignment(const Pool& pool) {
  // The saved voice and speed survive, so a later set_assignment for "speech" picks them up again.
  TRY(pool::execute(pool, "DELETE FROM ai_assignments WHERE feature = 'speech'"));
  return error::ok();
}

Result<std::vector<AiProfile>> list_profiles(const Pool& pool, const secret::Sealer& sealer) {
  auto decode = [&sealer](const db::Row& row) { return decode_profile(row, sealer); };
  // The columns are spelled out because decode_profile reads indexes 0 to 6 in exactly this order,
  // whatever order the table has.
  return pool::query_all(pool,
                         "SELECT id, name, protocol, base_url, api_key, models, created_at "
                         "FROM ai_profiles ORDER BY id",
                         decode);
}

Result<void> set_profile_models(const Pool& pool, std::int64_t id,
                                std::span<const std::string> models) {
  std::int64_t changed = TRY(pool::execute(pool, "UPDATE ai_profiles SET models = ? WHERE id = ?",
                                           models_json(models), id));
  // SQLite counts the rows that the WHERE clause matched, even if the new value equals the old
  // one. Zero therefore means that the id is unknown, not that nothing differed.
  if (changed == 0) return Error::not_found(std::to_string(id));
  return error::ok();
}

Result<void> set_profile_api_key(const Pool& pool, const secret::Sealer& sealer, std::int64_t id,
                                 std::string_view api_key) {
  // A failure to seal returns here, before the UPDATE, and keeps the old key. An empty api_key is
  // stored as "" and so clears the key.
  std::string sealed = TRY(sealer.seal(api_key));
  std::int64_t changed =
      TRY(pool::execute(pool, "UPDATE ai_profiles SET api_key = ? WHERE id = ?", sealed, id));
  if (changed == 0) return Error::not_found(std::to_string(id));
  return error::ok();
}

Result<std::vector<AiAssignment>> list_assignments(const Pool& pool) {
  return pool::query_all(pool, "SELECT feature, profile_id, model FROM ai_assignments",
                         decode_assignment);
}

Result<AiProfile> add_profile(const Pool& pool, const secret::Sealer& sealer, std::string_view name,
                              std::string_view protocol, std::string_view base_url,
                              std::string_view api_key) {
  const std::string sealed = TRY(sealer.seal(api_key));
  auto decode = [&sealer](const db::Row& row) { return decode_profile(row, sealer); };
  // The INSERT runs through query_one because RETURNING hands back a row. The key makes a full
  // round trip, sealed on the way in and opened by decode_profile on the way out. The literal '[]'
  // is what models_json writes for an empty list.
  auto row = TRY(pool::query_one(
      pool,
      "INSERT INTO ai_profiles (name, protocol, base_url, api_key, models, created_at) "
      "VALUES (?, ?, ?, ?, '[]', ?) RETURNING id, name, protocol, base_url, api_key, models, "
      "created_at",
      decode, name, protocol, base_url, sealed, util::unix_now()));
  // query_one reports a missing row as a success with an empty optional, so this test has to
  // precede the dereference below.
  if (!row) return Error::db("INSERT ... RETURNING gave no row");
  return std::move(*row);
}

Result<void> update_profile(const Pool& pool, const secret::Sealer& sealer, std::int64_t id,
                            std::string_view name, std::string_view base_url,
                            const std::optional<std::string>& api_key) {
  std::int64_t changed = 0;
  // An absent api_key and an empty one differ: nullopt leaves the stored text alone, while ""
  // overwrites it and clears the key.
  if (api_key) {
    const std::string sealed = TRY(sealer.seal(*api_key));
    changed = TRY(pool::execute(
        pool, "UPDATE ai_profiles SET name = ?, base_url = ?, api_key = ? WHERE id = ?", name,
        base_url, sealed, id));
  } else {
    changed = TRY(pool::execute(pool, "UPDATE ai_profiles SET name = ?, base_url = ? WHERE id = ?",
                                name, base_url, id));
  }
  if (changed == 0) return Error::not_found(std::to_string(id));
  return error::ok();
}

Result<void> delete_profile(const Pool& pool, std::int64_t id) {
  // The row count is dropped, unlike in the updates above, so deleting the same id twice succeeds
  // both times.
  TRY(pool::execute(pool, "DELETE FROM ai_profiles WHERE id = ?", id));
  return error::ok();
}

Result<bool> profile_exists(const Pool& pool, std::int64_t id) {
  auto found = TRY(pool::query_one(
      pool, "SELECT id FROM ai_profiles WHERE id = ?",
      [](const db::Row& row) { return integer_at(row, 0); }, id));
  // The answer holds only for the moment of the query: another thread may delete the profile
  // before the caller acts on it.
  return found.has_value();
}

Result<void> set_assignment(const Pool& pool, std::string_view feature, std::int64_t profile_id,
                            std::string_view model) {
  // Profile and model are replaced together, so a feature is not left with its new profile and the
  // model chosen for the old one.
  TRY(pool::execute(pool,
                    "INSERT INTO ai_assignments (feature, profile_id, model) VALUES (?, ?, ?) "
                    "ON CONFLICT(feature) DO UPDATE SET profile_id = excluded.profile_id, "
                    "model = excluded.model",
                    feature, profile_id, model));
  return error::ok();
}

Result<void> save_article_result(const Pool& pool, std::int64_t article_id, std::string_view kind,
                                 std::string_view lang, std::string_view result) {
  // The language is part of the conflict key, so results of one kind for "en" and for "" are
  // separate rows. Replacing a result also renews updated_at, which moves it to the front in
  // article_results.
  TRY(pool::execute(pool,
                    "INSERT INTO article_ai_results (article_id, kind, lang, result, updated_at) "
                    "VALUES (?, ?, ?, ?, ?) ON CONFLICT(article_id, kind, lang) DO UPDATE SET "
                    "result = excluded.result, updated_at = excluded.updated_at",
                    article_id, kind, lang, result, util::unix_now()));
  return error::ok();
}

Result<std::vector<ArticleResult>> article_results(const Pool& pool, std::int64_t article_id) {
  return pool::query_all(
      pool,
      "SELECT kind, lang, result FROM article_ai_results WHERE article_id = ? "
      "ORDER BY updated_at DESC",
      [](const db::Row& row) -> Result<ArticleResult> {
        // The lambda states its return type because it leaves either with an ArticleResult or,
        // through TRY, with an error, and deduction needs a single type.
        return ArticleResult{TRY(row_fields::text(row, "kind")), TRY(row_fields::text(row, "lang")),
                             TRY(row_fields::text(row, "result"))};
      },
      article_id);
}

Result<std::vector<DigestArticle>> unread_digest_articles(const Pool& pool, std::int64_t cutoff,
                                                          std::optional<std::int64_t> feed_id) {
  // The numbered parameters let one bound feed_id serve both places. Without a feed, ?2 is NULL
  // and the first half of the OR is true for every article; with feed 7 only a.feed_id = 7 passes.
  // LIMIT applies after all the filters, so e-book chapters do not use up any of the 40 places.
  return pool::query_all(
      pool,
      "SELECT a.title, a.summary, a.content_text FROM articles a JOIN feeds f ON f.id = "
      "a.feed_id WHERE a.read = 0 AND a.published_at >= ?1 AND (?2 IS NULL OR a.feed_id = ?2) "
      "AND f.url NOT LIKE 'ebook://%' ORDER BY a.published_at DESC LIMIT 40",
      [](const db::Row& row) -> Result<DigestArticle> {
        return DigestArticle{TRY(row_fields::text(row, "title")),
                             TRY(row_fields::text(row, "summary")),
                             TRY(row_fields::text(row, "content_text"))};
      },
      cutoff, feed_id);
}

}  // namespace store::ai
