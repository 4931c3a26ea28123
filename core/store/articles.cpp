#include "core/store/articles.h"

#include <string_view>

#include "core/store/accounts.h"
#include "core/store/official.h"
#include "core/store/row_fields.h"
#include "core/store/write_gate.h"
#include "core/util/util.h"

namespace store::articles {

namespace {

namespace fields = store::row_fields;

constexpr std::string_view kSelectScopeUnread =
    "SELECT a.id FROM articles a JOIN feeds f ON f.id=a.feed_id WHERE a.read=0 "
    "AND (?1 IS NULL OR a.feed_id=?1) AND (?2=0 OR a.starred=1) "
    "AND (?3 IS NULL OR a.ai_tag=?3) AND (?4 IS NULL OR f.folder_id=?4) "
    "AND (?5=0 OR a.last_read_at IS NOT NULL) AND (?6 IS NULL OR a.published_at>=?6) "
    "AND (?7 IS NULL OR f.account_id=?7) AND (?8=0 OR f.account_id IS NULL) "
    "AND (f.url NOT LIKE 'ebook://%' OR a.feed_id=?1)";

constexpr std::string_view kInsertFetched =
    "INSERT OR IGNORE INTO articles (feed_id, guid, link, title, author, published_at, "
    "content_html, content_text, summary, image_url, image_header, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id";

constexpr std::string_view kRewriteAnnouncement =
    "UPDATE articles SET title = ?, link = ?, author = ?, published_at = ?, "
    "content_html = ?, content_text = ?, summary = ?, image_url = ?, image_header = ? "
    "WHERE feed_id = ? AND guid = ?";

// The list page. Every scope field is a bound parameter and the texts below are fixed: one is
// picked by which filters are set, so that an index can drive the scan (a feed, the starred or
// the unread articles, the read-once ones) and, where the list order is the plain one, give the
// rows already in order. The inner select finds the page's ids from index entries alone; only
// the rows of the page are read from the table, whose rows are large (content).
#define TL_LIST_COLUMNS                                                                   \
  "SELECT a.id, a.feed_id, f.title AS feed_title, a.title, a.author, a.published_at, "    \
  "a.read, a.starred, a.pinned, a.summary, "                                              \
  "CASE COALESCE(f.image_preview, (SELECT value FROM settings WHERE key = "               \
  "'image_preview'), 'header') WHEN 'header' THEN COALESCE(a.image_header, a.image_url) " \
  "ELSE COALESCE(a.image_url, a.image_header) END AS image_url, a.last_read_at "          \
  "FROM articles a JOIN feeds f ON f.id = a.feed_id WHERE a.id IN ("                      \
  "SELECT a.id FROM articles a INDEXED BY "
#define TL_LIST_FILTER                                                                    \
  "(?1 IS NULL OR a.feed_id = ?1) AND (?2 = 0 OR a.read = 0) AND (?3 = 0 OR a.starred = 1) " \
  "AND (?6 IS NULL OR a.ai_tag = ?6) AND (?7 IS NULL OR f.folder_id = ?7) "               \
  "AND (?8 = 0 OR a.last_read_at IS NOT NULL) AND (?9 IS NULL OR a.published_at >= ?9) "  \
  "AND (?11 IS NULL OR f.account_id = ?11) AND (?12 = 0 OR f.account_id IS NULL) "        \
  "AND (f.url NOT LIKE 'ebook://%' OR (?1 IS NOT NULL AND a.feed_id = ?1))"
#define TL_ORDER_ANY                                                           \
  " ORDER BY CASE WHEN ?8 = 1 THEN a.last_read_at END DESC, a.pinned DESC, "   \
  "CASE WHEN ?10 = 0 THEN a.published_at END DESC NULLS LAST, "                \
  "CASE WHEN ?10 = 1 THEN a.published_at END ASC NULLS LAST, "                 \
  "CASE WHEN ?10 = 0 THEN a.id END DESC, CASE WHEN ?10 = 1 THEN a.id END ASC"
// The same order when ?8 = 0 and ?10 = 0 (a descending NULL sorts last), and when ?8 = 1 and
// ?10 = 0, written so that an index in this order serves it.
#define TL_ORDER_NEWEST " ORDER BY a.pinned DESC, a.published_at DESC, a.id DESC"
#define TL_ORDER_RECENT \
  " ORDER BY a.last_read_at DESC, a.pinned DESC, a.published_at DESC, a.id DESC"
// The index is named: on a small or unanalysed database the planner would rather take the
// schema's (read) index and sort, which on a large one costs a read of every row it selects.
#define TL_LIST(index, driver, order)                                              \
  TL_LIST_COLUMNS index " JOIN feeds f ON f.id = a.feed_id WHERE " driver TL_LIST_FILTER \
      order " LIMIT ?4 OFFSET ?5)" TL_ORDER_ANY
#define TL_ORDERS(index, driver) \
  {TL_LIST(index, driver, TL_ORDER_ANY), TL_LIST(index, driver, TL_ORDER_NEWEST), \
   TL_LIST(index, driver, TL_ORDER_RECENT)}

enum Driver { kAll, kFeed, kFolder, kAccount, kStarred, kUnread, kRecent, kDrivers };
enum Order { kAny, kNewest, kRecentFirst, kOrders };

// clang-format off
constexpr std::string_view kListSql[kDrivers][kOrders] = {
    TL_ORDERS("idx_articles_list_order", ""),
    TL_ORDERS("idx_articles_list_feed", "a.feed_id = ?1 AND "),
    // A folder or an account holds few feeds: their own index entries, sorted, beat walking the
    // whole list order and skipping the other feeds' articles.
    TL_ORDERS("idx_articles_list_feed",
              "a.feed_id IN (SELECT id FROM feeds WHERE folder_id = ?7) AND "),
    TL_ORDERS("idx_articles_list_feed",
              "a.feed_id IN (SELECT id FROM feeds WHERE account_id = ?11) AND "),
    TL_ORDERS("idx_articles_list_starred", "a.starred = 1 AND "),
    TL_ORDERS("idx_articles_list_unread", "a.read = 0 AND "),
    TL_ORDERS("idx_articles_list_recent", "a.last_read_at IS NOT NULL AND "),
};
// clang-format on

#undef TL_LIST_COLUMNS
#undef TL_LIST_FILTER
#undef TL_ORDER_ANY
#undef TL_ORDER_NEWEST
#undef TL_ORDER_RECENT
#undef TL_LIST
#undef TL_ORDERS

std::string_view list_sql(const ArticleScope& scope) {
  const Driver driver = scope.feed_id      ? kFeed
                        : scope.folder_id  ? kFolder
                        : scope.account_id ? kAccount
                        : scope.starred    ? kStarred
                        : scope.unread     ? kUnread
                        : scope.recent     ? kRecent
                                           : kAll;
  const Order order = scope.sort_asc ? kAny : scope.recent ? kRecentFirst : kNewest;
  return kListSql[driver][order];
}

constexpr std::string_view kCountInRange =
    "SELECT COUNT(*) FROM articles a JOIN feeds f ON f.id = a.feed_id WHERE a.read = 0 AND "
    "a.published_at >= ?1 AND (?2 IS NULL OR a.feed_id = ?2) AND "
    "(f.url NOT LIKE 'ebook://%' OR a.feed_id = ?2)";

}  // namespace

namespace detail {
const std::string_view kScopeUnreadSql = kSelectScopeUnread;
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
  const std::vector<std::int64_t> ids = TRY(db::query_all(
      *tx, kSelectScopeUnread, db::column<std::int64_t>("id"), scope.feed_id, scope.starred,
      scope.tag, scope.folder_id, scope.recent, scope.since, scope.account_id, scope.local_only));
  if (!ids.empty()) {
    db::Statement update = TRY(tx->prepare("UPDATE articles SET read=1 WHERE id=?"));
    for (const std::int64_t id : ids) {
      update.reset();
      TRY(update.bind(1, id));
      TRY(update.run());
    }
  }
  TRY(accounts::queue_pending_state(*tx, ids, "read", true));
  TRY(tx.commit());
  return static_cast<std::uint64_t>(ids.size());
}

Result<std::vector<std::int64_t>> upsert_fetched(const Pool& pool, std::int64_t feed_id,
                                                 std::span<const NewArticle> entries) {
  std::vector<std::int64_t> inserted;
  if (entries.empty()) return inserted;
  const std::int64_t now = util::unix_now();
  // Take the write lock first: a deferred transaction that reads before it writes fails at once
  // under WAL when another refresh commits in between, whatever the busy time-out.
  const auto turn = write_gate::enter(write_gate::Priority::Bulk);
  auto tx = TRY(pool.begin(db::TxMode::Immediate));
  const bool is_announcements =
      TRY(db::query_value<bool>(*tx,
                                "SELECT EXISTS(SELECT 1 FROM feeds WHERE id = ? AND"
                                " is_system = 1 AND url = ?)",
                                feed_id, official::kAnnouncementsFeedUrl));
  db::Statement insert = TRY(tx->prepare(kInsertFetched));
  for (const NewArticle& e : entries) {
    insert.reset();
    TRY(insert.bind_all(feed_id, e.guid, e.link, e.title, e.author, e.published_at, e.content_html,
                        e.content_text, e.summary, e.image_url, e.image_header, now));
    if (TRY(insert.step())) {
      inserted.push_back(TRY(insert.row().get_at<std::int64_t>(0)));
      insert.reset();
      continue;
    }
    if (is_announcements) {
      TRY(db::execute(*tx, kRewriteAnnouncement, e.title, e.link, e.author, e.published_at,
                      e.content_html, e.content_text, e.summary, e.image_url, e.image_header,
                      feed_id, e.guid));
    }
  }
  TRY(tx.commit());
  return inserted;
}

Result<void> set_fulltext_fetched(const Pool& pool, std::int64_t id) {
  TRY(pool::execute(pool, "UPDATE articles SET fulltext_fetched = 1 WHERE id = ?", id));
  return error::ok();
}

Result<std::vector<ArticleListItem>> list_articles(const Pool& pool, const ArticleScope& scope,
                                                   std::int64_t limit, std::int64_t offset) {
  return pool::query_all(pool, list_sql(scope), decode_article_list_item, scope.feed_id,
                         scope.unread, scope.starred, limit, offset, scope.tag, scope.folder_id,
                         scope.recent, scope.since, scope.sort_asc, scope.account_id,
                         scope.local_only);
}

Result<std::uint64_t> count_scope_unread(const Pool& pool, const ArticleScope& scope) {
  const std::vector<std::int64_t> ids = TRY(pool::query_all(
      pool, kSelectScopeUnread, db::column<std::int64_t>("id"), scope.feed_id, scope.starred,
      scope.tag, scope.folder_id, scope.recent, scope.since, scope.account_id, scope.local_only));
  return static_cast<std::uint64_t>(ids.size());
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
    case ExportScope::Kind::Feed: return pool::query_all(pool, kFeed, id, scope.feed_id);
    case ExportScope::Kind::Starred: return pool::query_all(pool, kStarred, id);
    case ExportScope::Kind::All: break;
  }
  return pool::query_all(pool, kAll, id);
}

}  // namespace store::articles
