/*
 * Picks a batch of unread article ids with one query, then walks them in order, fetching full
 * texts one at a time and tallying the outcomes. Settings and article state are read from the
 * store again for each id, because both may change while earlier requests block.
 */
#include "core/preload/preload.h"

#include <vector>

#include "core/feed/fulltext.h"
#include "core/store/articles.h"
#include "core/store/settings.h"

namespace preload {

Result<PreloadProgress> preload_unread(const store::Pool& pool,
                                       const feed::fetch::SharedHttpClient& client) {
  PreloadProgress progress;
  if (!TRY(store::settings::startup_preload_enabled(pool))) return progress;
  const std::int64_t count = TRY(store::settings::startup_preload_count(pool));
  // The query does not filter on fulltext_fetched, so articles already tried use up places in the
  // limit: with a count of 10 and 4 of them tried, at most 6 are requested.
  const std::vector<std::int64_t> candidates = TRY(store::pool::query_all(
      pool,
      "SELECT a.*, f.title AS feed_title FROM articles a JOIN feeds f ON f.id = a.feed_id"
      " WHERE a.read = 0 AND f.is_system = 0 AND f.url NOT LIKE 'ebook://%'"
      " ORDER BY a.published_at DESC NULLS LAST, a.id DESC LIMIT ?",
      store::db::column<std::int64_t>("id"), count));
  progress.total = candidates.size();

  for (const std::int64_t id : candidates) {
    // The switch may be turned off while the run goes on.
    if (!TRY(store::settings::startup_preload_enabled(pool))) break;
    const auto article = TRY(store::articles::get_with_feed_title(pool, id));
    if (!article || article->read) continue;
    if (article->fulltext_fetched) {
      ++progress.cached;
      continue;
    }
    if (feed::fulltext::fetch_article_fulltext(pool, client, id).ok()) {
      ++progress.downloaded;
      continue;
    }
    TRY(store::pool::execute(pool, "UPDATE articles SET fulltext_fetched = 0 WHERE id = ?", id));
    ++progress.failed;
  }
  return progress;
}

}  // namespace preload
