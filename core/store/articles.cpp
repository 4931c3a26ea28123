#include "core/store/articles.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/store/accounts.h"
#include "core/store/official.h"
#include "core/store/row_fields.h"
#include "core/store/search_index.h"
#include "core/store/write_gate.h"
#include "core/util/util.h"

namespace store::articles {

namespace {

namespace fields = store::row_fields;

#define TL_SCOPE_UNREAD_CLAUSES                                                      \
  "AND (?1 IS NULL OR a.feed_id=?1) AND (?2=0 OR a.starred=1) "                      \
  "AND (?3 IS NULL OR a.ai_tag=?3) AND (?4 IS NULL OR f.folder_id=?4) "              \
  "AND (?5=0 OR a.last_read_at IS NOT NULL) AND (?6 IS NULL OR a.published_at>=?6) " \
  "AND (?7 IS NULL OR f.account_id=?7) AND (?8=0 OR f.account_id IS NULL) "          \
  "AND (f.url NOT LIKE 'ebook://%' OR a.feed_id=?1)"
constexpr std::string_view kSelectScopeUnread =
    "SELECT a.id FROM articles a JOIN feeds f ON f.id=a.feed_id WHERE "
    "a.read=0 " TL_SCOPE_UNREAD_CLAUSES;

// The same selection counted feed by feed: the unread entries of the covering index are counted
// per feed in one walk, then each feed's count is kept or left out by the feed's own clauses (the
// e-book clause on f.id, which is a.feed_id). No row of either table is read for an article, and
// the feeds are looked up once each instead of once an article.
#define TL_COUNT_SCOPE_UNREAD(article_clauses)                                               \
  "SELECT coalesce(sum(n),0) FROM (SELECT a.feed_id AS feed, count(*) AS n FROM articles a " \
  "INDEXED BY idx_articles_unread_scope WHERE a.read=0 " article_clauses                     \
  " GROUP BY a.feed_id) u JOIN feeds f ON f.id=u.feed WHERE (?4 IS NULL OR f.folder_id=?4) " \
  "AND (?7 IS NULL OR f.account_id=?7) AND (?8=0 OR f.account_id IS NULL) "                  \
  "AND (f.url NOT LIKE 'ebook://%' OR f.id=?1)"
constexpr std::string_view kCountScopeUnread = TL_COUNT_SCOPE_UNREAD(
    "AND (?1 IS NULL OR a.feed_id=?1) AND (?2=0 OR a.starred=1) AND (?3 IS NULL OR a.ai_tag=?3) "
    "AND (?5=0 OR a.last_read_at IS NOT NULL) AND (?6 IS NULL OR a.published_at>=?6)");
// Where the scope sets none of the article's own fields (everything, a folder, an account, the
// local feeds) the walk tests nothing but the index's condition.
constexpr std::string_view kCountFeedsUnread = TL_COUNT_SCOPE_UNREAD("");
#undef TL_COUNT_SCOPE_UNREAD

// A bulk mark: the scope's feeds first, then two statements over the same selection (the write
// lock is held from the start), the pending states of the remote copies and one update, which
// changes the rows in id order, so each page of the table and of the id-ordered indexes is
// written once. Neither calls a function (the feeds' LIKE is done by then) and the update is OR
// IGNORE (no constraint can fail on read=1): a statement that may abort inside a transaction
// first copies every page it changes into a statement journal, in memory here, which for
// 200,000 articles is a gigabyte and a third of the update's time.
constexpr std::string_view kScopeFeeds =
    "SELECT json_group_array(f.id) FROM feeds f WHERE (?4 IS NULL OR f.folder_id=?4) "
    "AND (?7 IS NULL OR f.account_id=?7) AND (?8=0 OR f.account_id IS NULL) "
    "AND (f.url NOT LIKE 'ebook://%' OR f.id=?1)";
#define TL_MARK_ARTICLE_CLAUSES                                                                 \
  "AND (?1 IS NULL OR a.feed_id=?1) AND (?2=0 OR a.starred=1) AND (?3 IS NULL OR a.ai_tag=?3) " \
  "AND (?5=0 OR a.last_read_at IS NOT NULL) AND (?6 IS NULL OR a.published_at>=?6) "            \
  "AND a.feed_id IN (SELECT value FROM json_each(?9))"
#define TL_MARK_SELECTION                                                   \
  "SELECT a.id FROM articles a INDEXED BY idx_articles_unread_scope WHERE " \
  "a.read=0 " TL_MARK_ARTICLE_CLAUSES
constexpr std::string_view kQueueScopeRead =
    "INSERT INTO account_pending_states(account_id,remote_id,field,value,updated_at) "
    "SELECT account_id,remote_id,'read',1,?10 FROM account_articles WHERE article_id IN "
    "(" TL_MARK_SELECTION
    ") ON CONFLICT(account_id,remote_id,field) DO UPDATE SET "
    "value=excluded.value,updated_at=MAX(excluded.updated_at,account_pending_states.updated_at+1)";
// The scope's ids from the covering unread index.
constexpr std::string_view kMarkScopeReadById =
    "UPDATE OR IGNORE articles SET read=1 WHERE id IN (" TL_MARK_SELECTION ")";
// Where the scope holds nearly every unread article (everything, the local feeds) the update
// walks the unread rows in id order straight away and tests the clauses on the row.
constexpr std::string_view kMarkScopeRead =
    "UPDATE OR IGNORE articles AS a INDEXED BY idx_articles_read SET read=1 WHERE "
    "a.read=0 " TL_MARK_ARTICLE_CLAUSES;
#undef TL_MARK_SELECTION
#undef TL_MARK_ARTICLE_CLAUSES
#undef TL_SCOPE_UNREAD_CLAUSES

// Without RETURNING, which SQLite runs as a trigger of its own: the new id is the connection's last
// insert where the row changed anything.
constexpr std::string_view kInsertFetched =
    "INSERT OR IGNORE INTO articles (feed_id, guid, link, title, author, published_at, "
    "content_html, content_text, summary, image_url, image_header, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The same for local books, whose chapters are stored read (last_read_at stays unset, as for a
// bulk mark).
constexpr std::string_view kInsertRead =
    "INSERT OR IGNORE INTO articles (feed_id, guid, link, title, author, published_at, "
    "content_html, content_text, summary, image_url, image_header, created_at, read) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)";

// Whether no trigger would act on rows inserted now without an id (?4: how many at most). The
// index's insert trigger acts only on an id at or below its watermark, and such a row gets an
// id above the highest stored, which catch_up and the delete trigger keep at or above the
// watermark; the store's three triggers (?1..?3) must be the only ones on articles.
constexpr std::string_view kInsertsNeedNoTrigger =
    "SELECT coalesce((SELECT count(*) FROM (SELECT sql FROM sqlite_schema WHERE type = 'trigger'"
    " AND tbl_name = 'articles' UNION ALL SELECT sql FROM sqlite_temp_schema WHERE type ="
    " 'trigger' AND tbl_name = 'articles') WHERE sql IS NOT ?1 AND sql IS NOT ?2 AND sql IS NOT"
    " ?3) = 0 AND coalesce((SELECT max(id) FROM articles), 0) >= (SELECT CAST(value AS INTEGER)"
    " FROM settings WHERE key = 'fts_indexed_through') AND coalesce((SELECT max(id) FROM"
    " articles), 0) < 9223372036854775807 - ?4, 0)";

// Inside a write transaction that is about to insert `rows` articles: the triggers off where none
// would act on them, so that no insert copies the pages it touches into a statement journal.
Result<std::optional<db::TriggersOff>> maybe_triggers_off(db::Connection& conn, std::size_t rows) {
  if (!TRY(db::query_value<bool>(conn, kInsertsNeedNoTrigger, search_index::detail::kInsertTrigger,
                                 search_index::detail::kDeleteTrigger,
                                 search_index::detail::kUpdateTrigger,
                                 static_cast<std::int64_t>(rows))))
    return std::nullopt;
  return std::optional<db::TriggersOff>(TRY(db::TriggersOff::enter(conn)));
}

constexpr std::string_view kRewriteAnnouncement =
    "UPDATE articles SET title = ?, link = ?, author = ?, published_at = ?, "
    "content_html = ?, content_text = ?, summary = ?, image_url = ?, image_header = ? "
    "WHERE feed_id = ? AND guid = ?";

// The list page. Every scope field is a bound parameter and the texts below are fixed: one is
// picked by which filters are set, so that an index can drive the scan (a feed, the starred or
// the unread articles, the read-once ones) and give the rows already in list order. The inner
// select finds the page's ids from index entries alone; only the rows of the page are read from
// the table, whose rows are large (content), and put in the list order proper.
#define TL_LIST_COLUMNS                                                                   \
  "SELECT a.id, a.feed_id, f.title AS feed_title, a.title, a.author, a.published_at, "    \
  "a.read, a.starred, a.pinned, a.summary, "                                              \
  "CASE COALESCE(f.image_preview, (SELECT value FROM settings WHERE key = "               \
  "'image_preview'), 'header') WHEN 'header' THEN COALESCE(a.image_header, a.image_url) " \
  "ELSE COALESCE(a.image_url, a.image_header) END AS image_url, a.last_read_at "          \
  "FROM articles a JOIN feeds f ON f.id = a.feed_id WHERE "
#define TL_ORDER_ANY                                                         \
  " ORDER BY CASE WHEN ?8 = 1 THEN a.last_read_at END DESC, a.pinned DESC, " \
  "CASE WHEN ?10 = 0 THEN a.published_at END DESC NULLS LAST, "              \
  "CASE WHEN ?10 = 1 THEN a.published_at END ASC NULLS LAST, "               \
  "CASE WHEN ?10 = 0 THEN a.id END DESC, CASE WHEN ?10 = 1 THEN a.id END ASC"
#define TL_ARTICLE_FILTER                                                                    \
  "(?1 IS NULL OR a.feed_id = ?1) AND (?2 = 0 OR a.read = 0) AND (?3 = 0 OR a.starred = 1) " \
  "AND (?6 IS NULL OR a.ai_tag = ?6) AND (?8 = 0 OR a.last_read_at IS NOT NULL) "            \
  "AND (?9 IS NULL OR a.published_at >= ?9)"
#define TL_FEED_FILTER                                                        \
  "(?7 IS NULL OR f.folder_id = ?7) AND (?11 IS NULL OR f.account_id = ?11) " \
  "AND (?12 = 0 OR f.account_id IS NULL) "                                    \
  "AND (f.url NOT LIKE 'ebook://%' OR (?1 IS NOT NULL AND f.id = ?1))"
// Where a page's rows come from: an index walked from the driving condition on, each row joined
// with its feed; or, for a folder or an account (few feeds), the scope's feeds picked first and
// their own entries of the feed index read.
#define TL_FROM_INDEX(index, driver)   \
  " FROM articles a INDEXED BY " index \
  " JOIN feeds f ON f.id = a.feed_id WHERE " driver TL_FEED_FILTER " AND " TL_ARTICLE_FILTER
#define TL_FROM_FEEDS(feeds)                                                                 \
  " FROM articles a INDEXED BY idx_articles_list_feed WHERE a.feed_id IN (SELECT f.id FROM " \
  "feeds f WHERE " feeds TL_FEED_FILTER ") AND " TL_ARTICLE_FILTER
// The list order for each combination of ?8 (recent) and ?10 (sort_asc), written so that an
// index in (pinned, published_at, id) order serves it: a descending NULL sorts last by itself.
#define TL_PAGE_NEWEST(from) \
  "SELECT a.id" from " ORDER BY a.pinned DESC, a.published_at DESC, a.id DESC LIMIT ?4 OFFSET ?5"
#define TL_PAGE_RECENT(from)                                            \
  "SELECT a.id" from                                                    \
  " ORDER BY a.last_read_at DESC, a.pinned DESC, a.published_at DESC, " \
  "a.id DESC LIMIT ?4 OFFSET ?5"
#define TL_PAGE_RECENT_OLDEST(from)                                   \
  "SELECT a.id" from                                                  \
  " ORDER BY a.last_read_at DESC, a.pinned DESC, a.published_at ASC " \
  "NULLS LAST, a.id ASC LIMIT ?4 OFFSET ?5"
// Oldest first, pinned still first, is no single walk of such an index. With `pinned` fixed it
// is: the dated rows in index order, then the undated ones. So each value range of `pinned` is
// read on its own and the sorted parts merged; in practice only 1 and 0 hold any rows.
#define TL_OLDEST_ARM(from, pinned) \
  "SELECT a.pinned AS pinned, a.published_at AS published_at, a.id AS id" from " AND " pinned
#define TL_OLDEST_RUN(from) \
  TL_OLDEST_ARM(from, "a.pinned > 1") " UNION ALL "                                     \
  TL_OLDEST_ARM(from, "a.pinned > 0 AND a.pinned < 1") " UNION ALL "                    \
  TL_OLDEST_ARM(from, "a.pinned < 0") " UNION ALL " TL_OLDEST_ARM(from, "a.pinned = 1") \
  " UNION ALL " TL_OLDEST_ARM(from, "a.pinned = 0")                                     \
  " ORDER BY pinned DESC, published_at ASC NULLS LAST, id ASC"
#define TL_PAGE_OLDEST(from) "SELECT id FROM (" TL_OLDEST_RUN(from) " LIMIT ?4 OFFSET ?5)"
#define TL_LIST(page) TL_LIST_COLUMNS "a.id IN (" page ")" TL_ORDER_ANY
#define TL_ORDERS(from)                                                                          \
  {                                                                                              \
    TL_LIST(TL_PAGE_NEWEST(from)), TL_LIST(TL_PAGE_OLDEST(from)), TL_LIST(TL_PAGE_RECENT(from)), \
        TL_LIST(TL_PAGE_RECENT_OLDEST(from))                                                     \
  }

enum Driver { kAll, kFeed, kFolder, kAccount, kStarred, kUnread, kRecent, kDrivers };
enum Order { kNewest, kOldest, kRecentNewest, kRecentOldest, kOrders };

// The index is named: on a small or unanalysed database the planner would rather take the
// schema's (read) index and sort, which on a large one costs a read of every row it selects.
// clang-format off
constexpr std::string_view kListSql[kDrivers][kOrders] = {
    TL_ORDERS(TL_FROM_INDEX("idx_articles_search_title", "")),
    TL_ORDERS(TL_FROM_INDEX("idx_articles_list_feed", "a.feed_id = ?1 AND ")),
    TL_ORDERS(TL_FROM_FEEDS("f.folder_id = ?7 AND ")),
    TL_ORDERS(TL_FROM_FEEDS("f.account_id = ?11 AND ")),
    TL_ORDERS(TL_FROM_INDEX("idx_articles_list_starred", "a.starred = 1 AND ")),
    TL_ORDERS(TL_FROM_INDEX("idx_articles_list_unread", "a.read = 0 AND ")),
    TL_ORDERS(TL_FROM_INDEX("idx_articles_list_recent", "a.last_read_at IS NOT NULL AND ")),
};
// clang-format on

// A page deep in a folder or an account: sorting every row up to the page's end costs many times
// what reading the row does, and a page at offset 10,000 sorts 10,000 rows. Each feed's entries
// of the feed index are in list order already, so those runs are merged instead, a step per row
// passed: the scope's feeds, one run per feed (?13), then the page's rows by id (?13, a JSON
// array), all on the list's numbered parameters.
constexpr std::string_view kScopeFeedsSql = "SELECT f.id FROM feeds f WHERE " TL_FEED_FILTER;
// A run reads the feed index alone, so it tests only the filters held there: scopes with a tag or
// the recent order are left to the statement.
#define TL_FROM_ONE_FEED                                                                     \
  " FROM articles a INDEXED BY idx_articles_list_feed WHERE a.feed_id = ?13 AND (?2 = 0 OR " \
  "a.read = 0) AND (?3 = 0 OR a.starred = 1) AND (?9 IS NULL OR a.published_at >= ?9)"
constexpr std::string_view kFeedRunSql[] = {
    "SELECT a.pinned AS pinned, a.published_at AS published_at, a.id AS id" TL_FROM_ONE_FEED
    " ORDER BY a.pinned DESC, a.published_at DESC, a.id DESC",
    TL_OLDEST_RUN(TL_FROM_ONE_FEED),
};
constexpr std::string_view kPageByIdsSql =
    TL_LIST_COLUMNS "a.id IN (SELECT value FROM json_each(?13))" TL_ORDER_ANY;
// Shallower pages sort few rows; past this many feeds the runs' statements cost more than the
// sort saves.
constexpr std::int64_t kMergeFromOffset = 1000;
constexpr std::size_t kMaxMergedFeeds = 64;

#undef TL_LIST_COLUMNS
#undef TL_ORDER_ANY
#undef TL_ARTICLE_FILTER
#undef TL_FEED_FILTER
#undef TL_FROM_INDEX
#undef TL_FROM_FEEDS
#undef TL_FROM_ONE_FEED
#undef TL_PAGE_NEWEST
#undef TL_PAGE_RECENT
#undef TL_PAGE_RECENT_OLDEST
#undef TL_OLDEST_ARM
#undef TL_OLDEST_RUN
#undef TL_PAGE_OLDEST
#undef TL_LIST
#undef TL_ORDERS

Driver list_driver(const ArticleScope& scope) {
  return scope.feed_id      ? kFeed
         : scope.folder_id  ? kFolder
         : scope.account_id ? kAccount
         : scope.starred    ? kStarred
         : scope.unread     ? kUnread
         : scope.recent     ? kRecent
                            : kAll;
}

Order list_order(const ArticleScope& scope) {
  if (scope.recent) return scope.sort_asc ? kRecentOldest : kRecentNewest;
  return scope.sort_asc ? kOldest : kNewest;
}

std::string_view list_sql(const ArticleScope& scope) {
  return kListSql[list_driver(scope)][list_order(scope)];
}

// Binds the list's twelve numbered parameters, then `more` from ?13 on.
template <class... More>
Result<void> bind_list_scope(db::Statement& stmt, const ArticleScope& scope, std::int64_t limit,
                             std::int64_t offset, const More&... more) {
  return stmt.bind_all(scope.feed_id, scope.unread, scope.starred, limit, offset, scope.tag,
                       scope.folder_id, scope.recent, scope.since, scope.sort_asc, scope.account_id,
                       scope.local_only, more...);
}

// The list order's key of a run's row, where it holds integers (the only values the program
// stores there); any other value is left to SQLite's own ordering.
struct RunKey {
  std::int64_t pinned = 0;
  std::optional<std::int64_t> published_at;
  std::int64_t id = 0;
};

bool comes_before(const RunKey& x, const RunKey& y, bool oldest) {
  if (x.pinned != y.pinned) return x.pinned > y.pinned;
  if (x.published_at != y.published_at) {
    if (!x.published_at || !y.published_at) return x.published_at.has_value();  // undated last
    return oldest ? *x.published_at < *y.published_at : *x.published_at > *y.published_at;
  }
  return oldest ? x.id < y.id : x.id > y.id;
}

enum class RunStep { kRow, kEnd, kUnordered };

Result<RunStep> next_key(db::Statement& run, RunKey& key) {
  if (!TRY(run.step())) return RunStep::kEnd;
  const db::Row row = run.row();
  auto pinned = row.get_at<std::int64_t>(0);
  auto published_at = row.get_at<std::optional<std::int64_t>>(1);
  auto id = row.get_at<std::int64_t>(2);
  if (!pinned.ok() || !published_at.ok() || !id.ok()) return RunStep::kUnordered;
  key = {*pinned, *published_at, *id};
  return RunStep::kRow;
}

// The page of a folder or account scope by merging its feeds' runs, or nullopt where the
// statement must sort (too many feeds, a key of another storage type).
Result<std::optional<std::vector<ArticleListItem>>> list_merging_feeds(const Pool& pool,
                                                                       const ArticleScope& scope,
                                                                       std::int64_t limit,
                                                                       std::int64_t offset) {
  auto tx = TRY(pool.begin());  // one snapshot for the feeds, their runs and the page
  db::Statement feeds_stmt = TRY(tx->prepare(kScopeFeedsSql));
  TRY(bind_list_scope(feeds_stmt, scope, limit, offset));
  std::vector<std::int64_t> feeds;
  while (TRY(feeds_stmt.step())) feeds.push_back(TRY(feeds_stmt.row().get_at<std::int64_t>(0)));
  if (feeds.size() > kMaxMergedFeeds) return std::nullopt;

  std::string page_ids = "[";
  {
    const bool oldest = scope.sort_asc;
    struct Head {
      RunKey key;
      std::size_t run;
    };
    // A heap whose top is the head that comes first in the list order.
    const auto later = [oldest](const Head& x, const Head& y) {
      return comes_before(y.key, x.key, oldest);
    };
    std::vector<db::Statement> runs;
    std::vector<Head> heads;
    runs.reserve(feeds.size());
    for (const std::int64_t feed : feeds) {
      runs.push_back(TRY(tx->prepare(kFeedRunSql[oldest ? 1 : 0])));
      TRY(bind_list_scope(runs.back(), scope, limit, offset, feed));
      Head head{{}, runs.size() - 1};
      const RunStep step = TRY(next_key(runs.back(), head.key));
      if (step == RunStep::kUnordered) return std::nullopt;
      if (step == RunStep::kRow) heads.push_back(head);
    }
    std::make_heap(heads.begin(), heads.end(), later);
    std::int64_t taken = 0;
    for (std::int64_t passed = 0; !heads.empty() && taken < limit; ++passed) {
      std::pop_heap(heads.begin(), heads.end(), later);
      Head& head = heads.back();
      if (passed >= offset) {
        if (taken++ > 0) page_ids += ',';
        page_ids += std::to_string(head.key.id);
      }
      const RunStep step = TRY(next_key(runs[head.run], head.key));
      if (step == RunStep::kUnordered) return std::nullopt;
      if (step == RunStep::kRow) {
        std::push_heap(heads.begin(), heads.end(), later);
      } else {
        heads.pop_back();
      }
    }
  }  // the runs end before the snapshot does
  page_ids += ']';

  db::Statement page_stmt = TRY(tx->prepare(kPageByIdsSql));
  TRY(bind_list_scope(page_stmt, scope, limit, offset, page_ids));
  std::vector<ArticleListItem> page;
  while (TRY(page_stmt.step())) page.push_back(TRY(decode_article_list_item(page_stmt.row())));
  page_stmt.reset();
  TRY(tx.commit());
  return page;
}

constexpr std::string_view kCountInRange =
    "SELECT COUNT(*) FROM articles a JOIN feeds f ON f.id = a.feed_id WHERE a.read = 0 AND "
    "a.published_at >= ?1 AND (?2 IS NULL OR a.feed_id = ?2) AND "
    "(f.url NOT LIKE 'ebook://%' OR a.feed_id = ?2)";

}  // namespace

namespace detail {
const std::string_view kScopeUnreadSql = kSelectScopeUnread;
const std::string_view kCountScopeUnreadSql = kCountScopeUnread;
const std::string_view kCountFeedsUnreadSql = kCountFeedsUnread;
const std::string_view kMarkScopeReadSql = kMarkScopeRead;
const std::string_view kMarkScopeReadByIdSql = kMarkScopeReadById;
std::string_view list_sql_for(const ArticleScope& scope) { return list_sql(scope); }
}  // namespace detail

Result<Article> decode_article(const db::Row& row) {
  Article a;
  a.id = TRY(fields::integer(row, "id"));
  a.feed_id = TRY(fields::integer(row, "feed_id"));
  a.guid = TRY(fields::text(row, "guid"));
  a.link = TRY(fields::text(row, "link"));
  a.title = TRY(fields::text(row, "title"));
  a.author = TRY(fields::text(row, "author"));
  a.published_at = TRY(fields::optional_integer(row, "published_at"));
  a.content_html = TRY(fields::text(row, "content_html"));
  a.content_text = TRY(fields::text(row, "content_text"));
  a.summary = TRY(fields::text(row, "summary"));
  a.read = TRY(fields::flag(row, "read"));
  a.starred = TRY(fields::flag(row, "starred"));
  a.created_at = TRY(fields::integer(row, "created_at"));
  a.feed_title = TRY(fields::text(row, "feed_title"));
  a.image_url = TRY(fields::optional_text(row, "image_url"));
  a.last_read_at = TRY(fields::optional_integer(row, "last_read_at"));
  a.fulltext_fetched = TRY(fields::flag(row, "fulltext_fetched"));
  return a;
}

Result<ArticleListItem> decode_article_list_item(const db::Row& row) {
  ArticleListItem a;
  a.id = TRY(fields::integer(row, "id"));
  a.feed_id = TRY(fields::integer(row, "feed_id"));
  a.feed_title = TRY(fields::text(row, "feed_title"));
  a.title = TRY(fields::text(row, "title"));
  a.author = TRY(fields::text(row, "author"));
  a.published_at = TRY(fields::optional_integer(row, "published_at"));
  a.read = TRY(fields::flag(row, "read"));
  a.starred = TRY(fields::flag(row, "starred"));
  a.pinned = TRY(fields::flag(row, "pinned"));
  a.summary = TRY(fields::text(row, "summary"));
  a.image_url = TRY(fields::optional_text(row, "image_url"));
  a.last_read_at = TRY(fields::optional_integer(row, "last_read_at"));
  return a;
}

Result<ArticleSearchItem> decode_article_search_item(const db::Row& row) {
  ArticleSearchItem a;
  a.id = TRY(fields::integer(row, "id"));
  a.feed_id = TRY(fields::integer(row, "feed_id"));
  a.feed_title = TRY(fields::text(row, "feed_title"));
  a.title = TRY(fields::text(row, "title"));
  a.author = TRY(fields::text(row, "author"));
  a.published_at = TRY(fields::optional_integer(row, "published_at"));
  a.read = TRY(fields::flag(row, "read"));
  a.starred = TRY(fields::flag(row, "starred"));
  a.snippet = TRY(fields::text(row, "snippet"));
  a.image_url = TRY(fields::optional_text(row, "image_url"));
  return a;
}

Result<std::optional<Article>> get_with_feed_title(const Pool& pool, std::int64_t id) {
  return pool::query_one(pool,
                         "SELECT a.*, f.title AS feed_title FROM articles a"
                         " JOIN feeds f ON f.id = a.feed_id WHERE a.id = ?",
                         decode_article, id);
}

// The flag changes take the write lock first too: preparing a statement whose trigger writes the
// search index reads the index's config on a connection new to it, and a plain BEGIN would then
// hold a snapshot that cannot wait for the lock ("database is locked" at once while a refresh
// writes).
Result<void> set_read(const Pool& pool, std::int64_t id, bool read) {
  const auto turn = write_gate::enter(write_gate::Priority::Interactive);
  auto tx = TRY(pool.begin(db::TxMode::Immediate));
  TRY(db::execute(*tx,
                  "UPDATE articles SET read=?, last_read_at=CASE WHEN ? THEN ? "
                  "ELSE last_read_at"
                  " END WHERE id=?",
                  read, read, util::unix_now(), id));
  const std::int64_t ids[] = {id};
  TRY(accounts::queue_pending_state(*tx, ids, "read", read));
  return tx.commit();
}

Result<void> set_starred(const Pool& pool, std::int64_t id, bool starred) {
  const auto turn = write_gate::enter(write_gate::Priority::Interactive);
  auto tx = TRY(pool.begin(db::TxMode::Immediate));
  TRY(db::execute(*tx, "UPDATE articles SET starred=? WHERE id=?", starred, id));
  const std::int64_t ids[] = {id};
  TRY(accounts::queue_pending_state(*tx, ids, "starred", starred));
  return tx.commit();
}

Result<std::uint64_t> mark_scope_read(const Pool& pool, const ArticleScope& scope) {
  // The write lock comes first: no other writer may slip in between the selection and the last
  // update.
  const auto turn = write_gate::enter(write_gate::Priority::Interactive);
  auto tx = TRY(pool.begin(db::TxMode::Immediate));
  const std::string feeds = TRY(db::query_value<std::string>(
      *tx, kScopeFeeds, scope.feed_id, scope.starred, scope.tag, scope.folder_id, scope.recent,
      scope.since, scope.account_id, scope.local_only));
  // Without any remote copy nothing can be queued.
  if (TRY(db::query_value<bool>(*tx, "SELECT EXISTS(SELECT 1 FROM account_articles)"))) {
    TRY(db::execute(*tx, kQueueScopeRead, scope.feed_id, scope.starred, scope.tag, scope.folder_id,
                    scope.recent, scope.since, scope.account_id, scope.local_only, feeds,
                    util::unix_now()));
  }
  const bool wide = !scope.feed_id && !scope.folder_id && !scope.account_id && !scope.tag &&
                    !scope.starred && !scope.recent && !scope.since;
  const std::int64_t marked = TRY(db::execute(
      *tx, wide ? kMarkScopeRead : kMarkScopeReadById, scope.feed_id, scope.starred, scope.tag,
      scope.folder_id, scope.recent, scope.since, scope.account_id, scope.local_only, feeds));
  TRY(tx.commit());
  return static_cast<std::uint64_t>(marked);
}

namespace {

// Refreshes that finish while another one writes queue their batches, and the writer at the head
// stores every queued batch of the same database in one transaction. Each new row updates
// every article index; one commit for several feeds writes each touched index page once instead
// of once per feed, and a cold pass writes several times fewer pages.
struct PendingWrite {
  const Pool* pool = nullptr;
  std::int64_t feed_id = 0;
  bool is_announcements = false;
  std::vector<const NewArticle*> unseen;
  std::optional<Result<std::vector<std::int64_t>>> result;  // Guarded by WriteQueue::mu
};

struct WriteQueue {
  std::mutex mu;
  std::condition_variable done;
  std::deque<PendingWrite*> waiting;  // Guarded by mu; the head is being written
};

WriteQueue& write_queue() {
  static WriteQueue queue;
  return queue;
}

// Bound one transaction, so an interactive write waits behind at most this many rows, or for
// about this long on a slow disk or a busy machine (then the batches left wait for the next).
constexpr std::size_t kMaxGroupArticles = 500;
constexpr std::chrono::milliseconds kMaxGroupTime{50};

// Inside the group's transaction; the caller rolls the feed's savepoint back on failure.
Result<std::vector<std::int64_t>> store_batch(db::Connection& conn, const PendingWrite& w,
                                              std::int64_t now) {
  std::vector<std::int64_t> inserted;
  db::Statement insert = TRY(conn.prepare(kInsertFetched));
  for (const NewArticle* e : w.unseen) {
    insert.reset();
    TRY(insert.bind_all(w.feed_id, e->guid, e->link, e->title, e->author, e->published_at,
                        e->content_html, e->content_text, e->summary, e->image_url, e->image_header,
                        now));
    if (TRY(insert.run()) > 0) {
      inserted.push_back(conn.last_insert_rowid());
      continue;
    }
    if (w.is_announcements) {
      TRY(db::execute(conn, kRewriteAnnouncement, e->title, e->link, e->author, e->published_at,
                      e->content_html, e->content_text, e->summary, e->image_url, e->image_header,
                      w.feed_id, e->guid));
    }
  }
  return inserted;
}

// One result per member, in order; none for a member left to the next writer once the
// transaction ran kMaxGroupTime (the first member always gets one). A batch that fails takes the
// transaction back and the others are written again without it (a savepoint per batch would copy
// every page it first touches into a sub-journal); a failing transaction fails them all.
std::vector<std::optional<Result<std::vector<std::int64_t>>>> write_group(
    const Pool& pool, std::span<PendingWrite* const> group) {
  std::vector<std::optional<Result<std::vector<std::int64_t>>>> outcome(group.size());
  const auto finish = [&](const Error* fail_rest) {
    if (fail_rest != nullptr) {
      for (auto& o : outcome) {
        if (!o) o.emplace(*fail_rest);
      }
    }
    return std::move(outcome);
  };
  const std::int64_t now = util::unix_now();
  // Take the write lock first: a deferred transaction that reads before it writes fails at once
  // under WAL when another refresh commits in between, whatever the busy time-out.
  const auto turn = write_gate::enter(write_gate::Priority::Bulk);
  auto conn = pool.acquire();
  if (!conn.ok()) return finish(&conn.error());
  // A batch lost to a power cut takes the feed's later success record with it, so the next
  // refresh fetches and stores the same entries again.
  auto relaxed = db::RelaxedSync::enter(**conn);
  if (!relaxed.ok()) return finish(&relaxed.error());
  std::size_t rows = 0;
  bool rewrites = false;
  for (const PendingWrite* w : group) {
    rows += w->unseen.size();
    rewrites = rewrites || w->is_announcements;
  }
  for (;;) {
    auto tx = db::Transaction::begin(**conn, db::TxMode::Immediate);
    if (!tx.ok()) return finish(&tx.error());
    const auto started = std::chrono::steady_clock::now();
    // The announcement feed's rewrites must re-index what they change.
    Result<std::optional<db::TriggersOff>> triggers_off =
        rewrites ? std::optional<db::TriggersOff>() : maybe_triggers_off(**conn, rows);
    if (!triggers_off.ok()) return finish(&triggers_off.error());
    std::vector<std::optional<Result<std::vector<std::int64_t>>>> stored(group.size());
    bool failed = false;
    bool any = false;
    for (std::size_t i = 0; i < group.size() && !failed; ++i) {
      if (outcome[i]) continue;
      if (any && std::chrono::steady_clock::now() - started >= kMaxGroupTime) break;
      any = true;
      Result<std::vector<std::int64_t>> r = store_batch(**conn, *group[i], now);
      failed = !r.ok();
      if (failed) {
        outcome[i].emplace(std::move(r));
      } else {
        stored[i].emplace(std::move(r));
      }
    }
    if (failed) continue;  // the transaction ends unfinished and rolls back
    if (auto committed = tx->commit(); !committed.ok()) return finish(&committed.error());
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (stored[i]) outcome[i] = std::move(stored[i]);
    }
    return finish(nullptr);
  }
}

}  // namespace

Result<std::vector<std::int64_t>> upsert_fetched(const Pool& pool, std::int64_t feed_id,
                                                 std::span<const NewArticle> entries) {
  std::vector<std::int64_t> inserted;
  if (entries.empty()) return inserted;
  PendingWrite mine;
  mine.pool = &pool;
  mine.feed_id = feed_id;
  mine.is_announcements =
      TRY(pool::query_value<bool>(pool,
                                  "SELECT EXISTS(SELECT 1 FROM feeds WHERE id = ? AND"
                                  " is_system = 1 AND url = ?)",
                                  feed_id, official::kAnnouncementsFeedUrl));
  // Most refreshes bring nothing new: finding that out takes neither the write lock nor a commit.
  // A guid stored by another writer after this look is still ignored by the insert below.
  if (mine.is_announcements) {
    for (const NewArticle& e : entries) mine.unseen.push_back(&e);
  } else {
    std::vector<std::string> guids;
    guids.reserve(entries.size());
    for (const NewArticle& e : entries) guids.push_back(e.guid);
    const std::vector<bool> held = TRY(known_guids(pool, feed_id, guids));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!held[i]) mine.unseen.push_back(&entries[i]);
    }
    if (mine.unseen.empty()) return inserted;
  }
  WriteQueue& queue = write_queue();
  std::unique_lock lock(queue.mu);
  queue.waiting.push_back(&mine);
  queue.done.wait(lock, [&] { return mine.result.has_value() || queue.waiting.front() == &mine; });
  if (mine.result) return std::move(*mine.result);
  std::vector<PendingWrite*> group;
  std::size_t rows = 0;
  for (PendingWrite* w : queue.waiting) {
    if (w->pool != &pool) break;
    if (!group.empty() && rows + w->unseen.size() > kMaxGroupArticles) break;
    group.push_back(w);
    rows += w->unseen.size();
  }
  lock.unlock();
  std::vector<std::optional<Result<std::vector<std::int64_t>>>> results = write_group(pool, group);
  lock.lock();
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (results[i]) group[i]->result.emplace(std::move(*results[i]));
  }
  // The members left keep their places at the head; the first of them writes next.
  const auto group_end = queue.waiting.begin() + static_cast<std::ptrdiff_t>(group.size());
  queue.waiting.erase(std::remove_if(queue.waiting.begin(), group_end,
                                     [](const PendingWrite* w) { return w->result.has_value(); }),
                      group_end);
  queue.done.notify_all();
  return std::move(*mine.result);
}

Result<std::vector<std::int64_t>> insert_new_on(db::Connection& conn, std::int64_t feed_id,
                                                std::span<const NewArticle> entries,
                                                Inserted state) {
  std::vector<std::int64_t> inserted;
  if (entries.empty()) return inserted;
  const std::int64_t now = util::unix_now();
  // Outside a transaction another writer may come between the check and an insert.
  const std::optional<db::TriggersOff> triggers_off =
      conn.in_transaction() ? TRY(maybe_triggers_off(conn, entries.size())) : std::nullopt;
  db::Statement insert = TRY(conn.prepare(state == Inserted::kRead ? kInsertRead : kInsertFetched));
  for (const NewArticle& e : entries) {
    insert.reset();
    // A book's chapter may hold hundreds of megabytes: its bodies are read where they lie.
    TRY(insert.bind_all(feed_id, e.guid, e.link, e.title, e.author, e.published_at,
                        db::LentText{e.content_html}, db::LentText{e.content_text}, e.summary,
                        e.image_url, e.image_header, now));
    if (TRY(insert.run()) > 0) inserted.push_back(conn.last_insert_rowid());
  }
  return inserted;
}

Result<std::vector<bool>> known_guids(const Pool& pool, std::int64_t feed_id,
                                      std::span<const std::string> guids) {
  std::vector<bool> held(guids.size(), false);
  if (guids.empty()) return held;
  auto conn = TRY(pool.acquire());
  db::Statement lookup =
      TRY(conn->prepare("SELECT 1 FROM articles WHERE feed_id = ? AND guid = ?"));
  for (std::size_t i = 0; i < guids.size(); ++i) {
    lookup.reset();
    TRY(lookup.bind_all(feed_id, guids[i]));
    held[i] = TRY(lookup.step());
  }
  return held;
}

Result<std::optional<std::pair<std::string, std::optional<std::int64_t>>>> title_and_time(
    const Pool& pool, std::int64_t feed_id, const std::string& guid) {
  return pool::query_one(
      pool, "SELECT title, published_at FROM articles WHERE feed_id = ? AND guid = ?",
      [](const db::Row& row) -> Result<std::pair<std::string, std::optional<std::int64_t>>> {
        return std::pair(TRY(row.get<std::string>("title")),
                         TRY(row.get<std::optional<std::int64_t>>("published_at")));
      },
      feed_id, guid);
}

Result<void> set_fulltext_fetched(const Pool& pool, std::int64_t id) {
  TRY(pool::execute(pool, "UPDATE articles SET fulltext_fetched = 1 WHERE id = ?", id));
  return error::ok();
}

Result<std::vector<ArticleListItem>> list_articles(const Pool& pool, const ArticleScope& scope,
                                                   std::int64_t limit, std::int64_t offset) {
  const Driver driver = list_driver(scope);
  if ((driver == kFolder || driver == kAccount) && !scope.recent && !scope.tag && limit > 0 &&
      offset >= kMergeFromOffset) {
    if (auto page = TRY(list_merging_feeds(pool, scope, limit, offset))) return std::move(*page);
  }
  return pool::query_all(pool, list_sql(scope), decode_article_list_item, scope.feed_id,
                         scope.unread, scope.starred, limit, offset, scope.tag, scope.folder_id,
                         scope.recent, scope.since, scope.sort_asc, scope.account_id,
                         scope.local_only);
}

Result<std::uint64_t> count_scope_unread(const Pool& pool, const ArticleScope& scope) {
  const bool by_feed_only =
      !scope.feed_id && !scope.starred && !scope.tag && !scope.recent && !scope.since;
  const std::int64_t n = TRY(pool::query_value<std::int64_t>(
      pool, by_feed_only ? kCountFeedsUnread : kCountScopeUnread, scope.feed_id, scope.starred,
      scope.tag, scope.folder_id, scope.recent, scope.since, scope.account_id, scope.local_only));
  return static_cast<std::uint64_t>(n);
}

Result<std::int64_t> count_unread_in_range(const Pool& pool, std::int64_t cutoff,
                                           std::optional<std::int64_t> feed_id) {
  return pool::query_value<std::int64_t>(pool, kCountInRange, cutoff, feed_id);
}

Result<std::vector<std::int64_t>> export_ids(const Pool& pool, const ExportScope& scope) {
  static constexpr std::string_view kAll =
      "SELECT a.id FROM articles a JOIN feeds f ON f.id = a.feed_id"
      " ORDER BY f.title, a.published_at DESC NULLS LAST, a.id DESC";
  static constexpr std::string_view kStarred =
      "SELECT a.id FROM articles a JOIN feeds f ON f.id = a.feed_id WHERE a.starred = 1"
      " ORDER BY f.title, a.published_at DESC NULLS LAST, a.id DESC";
  static constexpr std::string_view kFeed =
      "SELECT a.id FROM articles a JOIN feeds f ON f.id = a.feed_id WHERE a.feed_id = ?1"
      " ORDER BY f.title, a.published_at DESC NULLS LAST, a.id DESC";
  const auto id = db::column<std::int64_t>("id");
  switch (scope.kind) {
    case ExportScope::Kind::Feed:
      return pool::query_all(pool, kFeed, id, scope.feed_id);
    case ExportScope::Kind::Starred:
      return pool::query_all(pool, kStarred, id);
    case ExportScope::Kind::All:
      break;
  }
  return pool::query_all(pool, kAll, id);
}

}  // namespace store::articles
