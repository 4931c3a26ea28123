// Opening the store: the database file, the pool over it, the schema
// migrations and the start-up data repairs, in that order. Used by the set-up
// step for the live database and by the backup import for a staged copy, before
// anything else touches that file. Blocks the calling thread until done; call
// it from the set-up step's blocking run or from a blocking-pool task.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error/error.h"
#include "core/store/pool.h"

namespace secret {
class Sealer;
}

namespace store {

// Creates `dir` and its missing parents with mode 0700, as the data directory must be.
// Fails with Io.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// `sealer`, when given, must outlive the call: the legacy AI settings move seals the key it
// carries into the new profile with it. Without one that move is left for a later open
// that has one (it is guarded only by the profile table being empty); the other repairs
// run either way.
//
// Creates the missing parent directories of `path` (mode 0700), builds the pool, opens
// one connection to create or check the file (a new file gets mode 0600), runs
// migrate(), then detail::tune_fulltext_merges(). Returns the pool; the caller keeps it. Fails with Io (a directory could not
// be created), Db (the file cannot be opened or is not a database, which is then left
// untouched; or no connection before the acquire deadline), Migrate, or a repair's error.
// On failure the pool is closed again; migrations committed before a failure stay.
Result<Pool> open(const std::filesystem::path& path, const secret::Sealer* sealer = nullptr);
// The page cache of each connection that open(path) sets, in KiB.
inline constexpr int kPageCacheKib = 32 * 1024;
// The same with the pool's options spelled out (options.path is the file).
Result<Pool> open(pool::Options options, const secret::Sealer* sealer = nullptr);

// Runs the migration runner on one connection of `pool`, then the start-up data repairs.
// Fails with Migrate (see store::migrations::run; a failure to get the runner's
// connection is "while executing migrations: {db error}") or a repair's error.
Result<void> migrate(const Pool& pool, const secret::Sealer* sealer = nullptr);

namespace detail {
// Brings the triggers and indexes that the article queries rely on up to date, outside the
// migrations so that every build of the schema can still open the file: the search-index update
// trigger fires only on title or content_text changes, and each article list and search index
// exists with its current definition (one defined otherwise is built again). Does nothing when
// all is in place. Fails with Db.
Result<void> ensure_query_support(const Pool& pool);

// The one-time data repairs, in their fixed order: the legacy AI settings move (only with
// a sealer), the article image backfill, the news-site full-text retry. Each checks its
// own guard first; the first failure ends the step with its error (Db, or Io when the
// legacy key cannot be sealed).
Result<void> run_repairs(const Pool& pool, const secret::Sealer* sealer);

// The full-text index's merge settings, kept in its own config rows (no schema change):
// merge 16 segments of a level at a time, in steps after each write, and merge a whole
// level at once only when 64 are waiting. SQLite's defaults (4 and 16) rewrite the index
// more often, and their whole-level merges hold the write lock for long. Writes only the
// rows that differ, so opening a tuned database writes nothing. Fails with Db.
inline constexpr int kFulltextAutomerge = 16;
inline constexpr int kFulltextCrisismerge = 64;
Result<void> tune_fulltext_merges(const Pool& pool);
}  // namespace detail

// Articles stored before the list thumbnail existed get their content's first image
// (resolved against the article link) as image_url. Guarded by the image backfill
// marker, which is written even when no image was found. Fails with Db.
Result<void> backfill_article_images(const Pool& pool);

namespace fulltext_repair {
// The news site whose article pages were once stored with a truncated full text.
inline constexpr std::string_view kNewsSiteDomain = "4gamers.com.tw";
// An http(s) link on that domain (or its www. host) whose path starts "/news/detail/".
bool is_retried_news_link(std::string_view link);
// Clears fulltext_fetched of that site's fetched article pages so they are fetched
// again, and writes the marker, in one transaction; nothing when the marker exists.
// Fails with Db, leaving every flag and the marker as they were.
Result<void> retry_news_site_fulltext(const Pool& pool);
}  // namespace fulltext_repair

}  // namespace store
