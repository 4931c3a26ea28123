#include "core/store/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/store/db.h"
#include "core/store/migrations.h"
#include "core/store/search_index.h"
#include "core/store/settings.h"

namespace store {

Result<void> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return error::ok();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return error::ok();
  if (dir.has_parent_path() && dir.parent_path() != dir)
    TRY(create_private_dirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    return Error::io(std::strerror(err)).with_errno(err);
  }
  if (!std::filesystem::is_directory(dir, ec)) return Error::io(std::strerror(ENOTDIR));
  return error::ok();
}

Result<Pool> open(const std::filesystem::path& path, const OpenStep& after_migrate) {
  pool::Options options;
  options.path = path.string();
  // A full-text query of a common word walks several MiB of the index (the doclists of its
  // trigrams, the lengths of the hits); with SQLite's 2 MiB each query read them all again.
  options.open.cache_size_kib = kPageCacheKib;
  // Each stored article's insert journals the ~20 pages it first changes (the row, a dozen and
  // a half indexes); in a temporary file that was four of every five writes of a cold refresh.
  options.open.temp_store_memory = true;
  // A new file gets 4 KiB pages: an article (some 5 KB of columns) keeps a part of it in the
  // table's page and the rest on overflow pages, which an update of its flags leaves unwritten.
  // With pages that held whole rows, marking 200,000 articles read logged every row again
  // (1,066 MiB of log, 4.1 s; 122 MiB and 2.2 s here). The price: a scan of every text reads a
  // page more a row. A file made with other pages keeps them.
  options.open.new_page_size = kNewPageSize;
  options.open.journal_size_limit = kLogLimitBytes;
  return open(std::move(options), after_migrate);
}

Result<Pool> open(pool::Options options, const OpenStep& after_migrate) {
  TRY(create_private_dirs(std::filesystem::path(options.path).parent_path()));
  Pool pool(std::move(options));
  {
    // Opens or creates the file and runs the pragmas now, so a bad file fails here.
    pool::PooledConnection first = TRY(pool.acquire());
  }
  Result<void> ready = migrate(pool, after_migrate);
  if (ready.ok()) ready = detail::tune_fulltext_merges(pool);
  if (!ready.ok()) {
    pool.close();
    return std::move(ready).error();
  }
  return pool;
}

Result<void> migrate(const Pool& pool, const OpenStep& after_migrate) {
  {
    auto conn = pool.acquire();
    if (!conn.ok()) {
      return Error::migrate("while executing migrations: " + conn.error().text())
          .caused_by(conn.error());
    }
    TRY(migrations::run(**conn));
  }
  TRY(detail::ensure_query_support(pool));
  if (after_migrate) return after_migrate(pool);
  return error::ok();
}

namespace detail {

namespace {

// Indexes the article queries walk, each under a name its statements pick with INDEXED BY.
// List: each ends in the list order (pinned, published_at, id) and carries feed_id for the join
// with feeds, so a page reads only the rows it returns; the partial ones serve the unread and
// starred scopes, and the feed one also carries the flags, as a feed or folder is often listed
// unread only. The list of everything walks the title search's index, which starts with the same
// columns: an index of those alone made no page faster at 200,000 articles and cost every insert.
// Count and mark: the unread articles of a scope.
// Search, each with the columns a scope tests so that a row outside the scope is passed over
// without reading it from the table. By id: the full-text hits, looked up one by one before they
// are ranked, among the unread ones alone in the unread scope. Newest first: the substring
// search, which can stop once it has its rows. In list order with the title: the title search
// reads no row it does not return.
// Only the indexes the unread scope needs carry the read flag: every index that does is
// rewritten for each article a bulk mark reads, and the unread scope's searches are the only
// ones that the flag's absence elsewhere slows (by a table read per candidate in the substring
// and title searches, which read most candidates' rows anyway).
struct QueryIndex {
  std::string_view name;
  std::string_view sql;  // as sqlite_schema keeps it
};
constexpr QueryIndex kQueryIndexes[] = {
    {"idx_articles_list_feed",
     "CREATE INDEX idx_articles_list_feed"
     " ON articles (feed_id, pinned, published_at, id, read, starred)"},
    {"idx_articles_list_unread",
     "CREATE INDEX idx_articles_list_unread"
     " ON articles (pinned, published_at, id, feed_id) WHERE read = 0"},
    {"idx_articles_list_starred",
     "CREATE INDEX idx_articles_list_starred"
     " ON articles (pinned, published_at, id, feed_id) WHERE starred = 1"},
    {"idx_articles_list_recent",
     "CREATE INDEX idx_articles_list_recent"
     " ON articles (last_read_at, pinned, published_at, id, feed_id)"
     " WHERE last_read_at IS NOT NULL"},
    {"idx_articles_unread_scope",
     "CREATE INDEX idx_articles_unread_scope"
     " ON articles (feed_id, published_at, starred, last_read_at, ai_tag, read) WHERE read = 0"},
    {"idx_articles_search_scope",
     "CREATE INDEX idx_articles_search_scope"
     " ON articles (id, feed_id, starred, published_at, last_read_at, ai_tag)"},
    {"idx_articles_search_unread",
     "CREATE INDEX idx_articles_search_unread"
     " ON articles (id, feed_id, starred, published_at, last_read_at, ai_tag) WHERE read = 0"},
    {"idx_articles_search_newest",
     "CREATE INDEX idx_articles_search_newest"
     " ON articles (published_at, id, feed_id, starred, last_read_at, ai_tag)"},
    {"idx_articles_search_title",
     "CREATE INDEX idx_articles_search_title"
     " ON articles (pinned, published_at, id, feed_id, title, starred, last_read_at, ai_tag)"},
};

// Query indexes of earlier builds that no statement names any more, dropped where a file has them.
constexpr std::string_view kRetiredIndexes[] = {"idx_articles_list_order"};

}  // namespace

Result<void> ensure_query_support(const Pool& pool) {
  auto conn = TRY(pool.acquire());
  const bool triggers_current = TRY(search_index::detail::is_installed(*conn));
  // An index whose definition changed between builds is built again under its name.
  std::vector<const QueryIndex*> stale;
  for (const QueryIndex& index : kQueryIndexes) {
    const auto sql =
        TRY(db::query_one(*conn, "SELECT sql FROM sqlite_schema WHERE type = 'index' AND name = ?",
                          db::column<std::string>("sql"), index.name));
    if (!sql || *sql != index.sql) stale.push_back(&index);
  }
  std::vector<std::string_view> retired;
  for (const std::string_view name : kRetiredIndexes) {
    if (TRY(db::query_value<bool>(
            *conn, "SELECT COUNT(*) > 0 FROM sqlite_schema WHERE type = 'index' AND name = ?",
            name)))
      retired.push_back(name);
  }
  if (!triggers_current || !stale.empty() || !retired.empty()) {
    auto tx = TRY(db::Transaction::begin(*conn, db::TxMode::Immediate));
    if (!triggers_current) TRY(search_index::detail::install_triggers(*conn));
    for (const std::string_view name : retired)
      TRY(db::execute(*conn, "DROP INDEX IF EXISTS " + std::string(name)));
    for (const QueryIndex* index : stale) {
      TRY(db::execute(*conn, "DROP INDEX IF EXISTS " + std::string(index->name)));
      TRY(db::execute(*conn, index->sql));
    }
    TRY(tx.commit());
  }
  // Without statistics the planner takes an equality on (read) for selective and reads every
  // unread row from the table (large rows) for the unread count, instead of the covering
  // unread index. Statistics of these two indexes tell it otherwise; they are taken again once
  // the table has grown or shrunk well away from the size they were taken at.
  const std::int64_t rows =
      TRY(db::query_value<std::int64_t>(*conn, "SELECT COUNT(*) FROM articles"));
  std::optional<std::int64_t> recorded;
  if (TRY(db::query_value<bool>(
          *conn, "SELECT COUNT(*) > 0 FROM sqlite_schema WHERE name = 'sqlite_stat1'"))) {
    recorded = TRY(db::query_one(
        *conn,
        "SELECT CAST(stat AS INTEGER) AS n FROM sqlite_stat1 WHERE idx = 'idx_articles_read'",
        db::column<std::int64_t>("n")));
  }
  const bool fresh = recorded && *recorded / 2 <= rows && rows / 2 <= *recorded;
  if (!fresh && rows >= 1000) {
    TRY(conn->exec_script("ANALYZE idx_articles_read; ANALYZE idx_articles_unread_scope;"));
  }
  return error::ok();
}

Result<void> tune_fulltext_merges(const Pool& pool) {
  auto conn = TRY(pool.acquire());
  const std::pair<std::string_view, int> wanted[] = {{"automerge", kFulltextAutomerge},
                                                     {"crisismerge", kFulltextCrisismerge},
                                                     {"usermerge", kFulltextUsermerge},
                                                     {"hashsize", kFulltextHashsize}};
  for (const auto& [key, value] : wanted) {
    const std::optional<std::int64_t> current =
        TRY(db::query_one(*conn, "SELECT v FROM articles_fts_config WHERE k = ?",
                          db::column<std::int64_t>("v"), key));
    if (current == value) continue;
    // The table's own command form, so that open connections reload the setting.
    TRY(db::execute(*conn, "INSERT INTO articles_fts (articles_fts, rank) VALUES (?, ?)", key,
                    value));
  }
  return error::ok();
}

}  // namespace detail

}  // namespace store
