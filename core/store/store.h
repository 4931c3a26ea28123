// Opening the store: the database file, the pool over it, the schema
// migrations and a step the caller hands in (the start-up data repairs, which
// live above the store in core/repairs), in that order. Used by the set-up
// step for the live database and by the backup import for a staged copy, before
// anything else touches that file. Blocks the calling thread until done; call
// it from the set-up step's blocking run or from a blocking-pool task.
#pragma once

#include <filesystem>
#include <functional>

#include "core/error/error.h"
#include "core/store/pool.h"

namespace store {

// Creates `dir` and its missing parents with mode 0700, as the data directory must be.
// Fails with Io.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// Work run on every open right after the migrations, with the migrated pool; its error
// ends the open. Empty: nothing runs.
using OpenStep = std::function<Result<void>(const Pool&)>;

// Creates the missing parent directories of `path` (mode 0700), builds the pool, opens
// one connection to create or check the file (a new file gets mode 0600), runs
// migrate() with `after_migrate`, then detail::tune_fulltext_merges(). Returns the pool;
// the caller keeps it. Fails with Io (a directory could not be created), Db (the file
// cannot be opened or is not a database, which is then left untouched; or no connection
// before the acquire deadline), Migrate, or the step's error. On failure the pool is
// closed again; migrations committed before a failure stay.
Result<Pool> open(const std::filesystem::path& path, const OpenStep& after_migrate = {});
// The page cache of each connection that open(path) sets, in KiB.
inline constexpr int kPageCacheKib = 32 * 1024;
// The page size of a database file store::open creates.
inline constexpr int kNewPageSize = 4 * 1024;
// The write-ahead log's size at rest: a larger log (a bulk mark's or a restore's) is emptied
// once it has been copied back.
inline constexpr std::int64_t kLogLimitBytes = 64 * 1024 * 1024;
// The same with the pool's options spelled out (options.path is the file).
Result<Pool> open(pool::Options options, const OpenStep& after_migrate = {});

// Runs the migration runner on one connection of `pool`, brings the query support up to
// date, then runs `after_migrate`. Fails with Migrate (see store::migrations::run; a
// failure to get the runner's connection is "while executing migrations: {db error}"),
// Db, or the step's error.
Result<void> migrate(const Pool& pool, const OpenStep& after_migrate = {});

namespace detail {
// Brings the triggers and indexes that the article queries rely on up to date, outside the
// migrations so that every build of the schema can still open the file: the search-index update
// trigger fires only on title or content_text changes, and each article list and search index
// exists with its current definition (one defined otherwise is built again). Does nothing when
// all is in place. Fails with Db.
Result<void> ensure_query_support(const Pool& pool);

// The full-text index's merge settings, kept in its own config rows (no schema change):
// while it grows, merge 64 segments of a level at a time, in steps after each write, and a whole
// level at once only when 128 are waiting. Every merge rewrites the entries of its segments, and
// the trigram index's small segments (one of each catch-up batch) were rewritten about three
// times at 16 (SQLite's defaults, 4 and 16, more often still, and their whole-level merges hold
// the write lock for long); at 64 a catch-up of 200,000 articles takes a sixth less time. The
// index's own merge steps at idle (search_index::merge_step) then merge every level of at least
// kFulltextUsermerge segments, so that a search looks through a few segments again. Also the term
// buffer's size (kFulltextHashsize). Writes only the rows that differ, so opening a tuned
// database writes nothing. Fails with Db.
// The terms gathered in memory before they go to a segment: SQLite's 1 MiB makes several small
// segments of each 500-row batch (the trigram index holds a term for every character), each then
// merged again; 4 MiB makes one, and indexes a third faster.
inline constexpr int kFulltextAutomerge = 64;
inline constexpr int kFulltextCrisismerge = 128;
inline constexpr int kFulltextUsermerge = 16;
inline constexpr int kFulltextHashsize = 4 * 1024 * 1024;
Result<void> tune_fulltext_merges(const Pool& pool);
}  // namespace detail

}  // namespace store
