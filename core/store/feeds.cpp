/*
 * Runs the SQL behind feed rows and turns the results into records. The decoders build on each
 * other (a feed, then its counts, then a book's author), so a query must select the columns of
 * every layer its decoder covers. Some writes are plain statements on the pool; those of a refresh
 * first wait for a bulk turn at the write gate, and the `_on` variants use the caller's connection
 * so that they can join its transaction. Sort order and icon back-off live in the settings store.
 * Unique violations on insert or address change come back as FeedExists.
 */
#include "core/store/feeds.h"

#include <string>

#include "core/store/official.h"
#include "core/store/row_fields.h"
#include "core/store/settings.h"
#include "core/store/sync_schedule.h"
#include "core/store/write_gate.h"
#include "core/url/feed_address.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace store::feeds {

namespace {

namespace rf = row_fields;

// A macro, because only string literals can be joined at compile time into the whole statements
// below. Its trailing space separates "feeds f" from ORDER BY. The counts are subqueries rather
// than a join, so a feed without articles still gives one row, with both counts 0.
#define TL_FEED_LIST_SELECT                                                                  \
  "SELECT f.*, (SELECT COUNT(*) FROM articles a WHERE a.feed_id = f.id AND a.read = 0) AS "  \
  "unread_count, (SELECT COUNT(*) FROM articles a2 WHERE a2.feed_id = f.id) AS total_count " \
  "FROM feeds f "

// Indexed by [mode][descending]. The direction applies to the third key only.
constexpr std::string_view kListStatements[3][2] = {
    {TL_FEED_LIST_SELECT "ORDER BY f.is_system DESC, f.pinned DESC, f.title COLLATE NOCASE ASC",
     TL_FEED_LIST_SELECT "ORDER BY f.is_system DESC, f.pinned DESC, f.title COLLATE NOCASE DESC"},
    {TL_FEED_LIST_SELECT "ORDER BY f.is_system DESC, f.pinned DESC, f.sort_order ASC, f.id ASC",
     TL_FEED_LIST_SELECT "ORDER BY f.is_system DESC, f.pinned DESC, f.sort_order DESC, f.id ASC"},
    {TL_FEED_LIST_SELECT "ORDER BY f.is_system DESC, f.pinned DESC, f.id ASC",
     TL_FEED_LIST_SELECT "ORDER BY f.is_system DESC, f.pinned DESC, f.id DESC"},
};

#undef TL_FEED_LIST_SELECT

// The numbers must match the row order of kListStatements: Custom gives 1, the pair sorted by
// sort_order. There is no default case, so a compiler can warn about a new enumerator; a value
// outside the three falls through to title order, which keeps the index within the table.
int mode_index(settings::FeedSortMode mode) {
  switch (mode) {
    case settings::FeedSortMode::Alpha:
      return 0;
    case settings::FeedSortMode::Custom:
      return 1;
    case settings::FeedSortMode::Added:
      return 2;
  }
  return 0;
}

// `url` with its authority changed from exactly `from` ("host:port") to `to`, or none
// when its authority is anything else. The authority runs from "://" to the first "/",
// "?" or "#"; user information before an "@" is kept.
std::optional<std::string> with_authority_replaced(std::string_view url, std::string_view from,
                                                   std::string_view to,
                                                   std::string_view path_prefix) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::size_t start = scheme_end + 3;
  std::size_t end = url.find_first_of("/?#", start);
  // A URL that stops after its authority has an empty tail, which passes the prefix check below
  // only when the prefix is empty too.
  if (end == std::string_view::npos) end = url.size();
  std::size_t host_start = start;
  // The search is limited to the authority, so an "@" in the path or query is not taken for the
  // end of user information. The position found is relative to `start`, hence the addition.
  if (const std::size_t at = url.substr(start, end - start).rfind('@');
      at != std::string_view::npos)
    host_start = start + at + 1;
  if (url.substr(host_start, end - host_start) != from) return std::nullopt;
  if (!url.substr(end).starts_with(path_prefix)) return std::nullopt;
  // Everything before the host is copied as it stands, scheme and user information included; the
  // tail after the old port follows unchanged.
  std::string out(url.substr(0, host_start));
  out += to;
  out += url.substr(end);
  return out;
}

}  // namespace

// Needs the whole row, so statements that use it select `*` or `f.*`, or end in RETURNING *. The
// first column that fails ends the decoding, and no partly filled feed gets out.
Result<Feed> decode_feed(const db::Row& row) {
  Feed f;
  f.id = TRY(rf::integer(row, "id"));
  f.url = TRY(rf::text(row, "url"));
  f.title = TRY(rf::text(row, "title"));
  f.site_url = TRY(rf::text(row, "site_url"));
  f.etag = TRY(rf::optional_text(row, "etag"));
  f.last_modified = TRY(rf::optional_text(row, "last_modified"));
  f.refresh_interval = TRY(rf::integer(row, "refresh_interval"));
  f.fail_count = TRY(rf::integer(row, "fail_count"));
  f.muted = TRY(rf::flag(row, "muted"));
  f.last_fetched_at = TRY(rf::optional_integer(row, "last_fetched_at"));
  f.created_at = TRY(rf::integer(row, "created_at"));
  f.folder_id = TRY(rf::optional_integer(row, "folder_id"));
  f.icon = TRY(rf::optional_text(row, "icon"));
  f.pinned = TRY(rf::flag(row, "pinned"));
  f.parse_mode = TRY(rf::text(row, "parse_mode"));
  f.image_preview = TRY(rf::optional_text(row, "image_preview"));
  f.media_proxy = TRY(rf::flag(row, "media_proxy"));
  f.sort_order = TRY(rf::integer(row, "sort_order"));
  f.favorite = TRY(rf::flag(row, "favorite"));
  f.account_id = TRY(rf::optional_integer(row, "account_id"));
  f.is_system = TRY(rf::flag(row, "is_system"));
  return f;
}

Result<FeedWithCounts> decode_feed_with_counts(const db::Row& row) {
  FeedWithCounts f;
  // Assigns only the Feed part of the object; the counts keep their defaults until they are read
  // from the two aliased columns below.
  static_cast<Feed&>(f) = TRY(decode_feed(row));
  f.unread_count = TRY(rf::integer(row, "unread_count"));
  f.total_count = TRY(rf::integer(row, "total_count"));
  return f;
}

Result<BookListItem> decode_book_list_item(const db::Row& row) {
  BookListItem b;
  // Fills both base layers at once. The `author` column is not part of `feeds`: the query has to
  // supply it under that alias, as list_books does.
  static_cast<FeedWithCounts&>(b) = TRY(decode_feed_with_counts(row));
  b.author = TRY(rf::text(row, "author"));
  return b;
}

std::string_view detail::list_statement(settings::FeedSortMode mode, bool descending) {
  return kListStatements[mode_index(mode)][descending ? 1 : 0];
}

Result<std::vector<FeedWithCounts>> list_with_counts(const Pool& pool) {
  // The settings only choose among fixed statements; none of their text enters the SQL. The
  // direction reverses the last user-visible key, while system and pinned feeds stay on top either
  // way.
  const auto mode = TRY(settings::feed_sort_mode(pool));
  const bool descending = TRY(settings::feed_sort_descending(pool));
  return pool::query_all(pool, detail::list_statement(mode, descending), decode_feed_with_counts);
}

namespace {

// Shared by both inserts, so they must bind address, time, folder and interval in this order.
// Columns not named here take the table's defaults, and RETURNING * brings those back in the
// decoded feed.
constexpr std::string_view kInsertFeedSql =
    "INSERT INTO feeds (url, created_at, folder_id, refresh_interval) VALUES (?, ?, ?, ?) "
    "RETURNING *";

// Takes the outcome of the insert by value so that the feed can be moved out of it. A unique
// violation becomes FeedExists with the normalised address, and other errors pass through
// unchanged. The double dereference at the end opens the Result and then the optional, both of
// which have been checked by then.
Result<Feed> inserted_feed(Result<std::optional<Feed>> row, const std::string& normalized) {
  if (!row.ok()) {
    if (db::is_unique_violation(row.error())) return Error::feed_exists(normalized);
    return std::move(row).error();
  }
  if (!row->has_value()) return db::no_rows_error();
  return std::move(**row);
}

}  // namespace

Result<Feed> insert(const Pool& pool, std::string_view url, std::optional<std::int64_t> folder_id) {
  // Normalised before the insert because the unique check compares stored text: two spellings of
  // one address collide only if both have been brought to the same form.
  const std::string normalized = url::feed_address::normalize_url(url);
  const auto interval = TRY(sync_schedule::load_refresh_interval(pool));
  return inserted_feed(
      pool::query_one(pool, kInsertFeedSql, decode_feed, normalized, util::unix_now(), folder_id,
                      interval.value_or(kDefaultRefreshInterval)),
      normalized);
}

// The interval is a parameter because reading the setting goes through the pool: an import reads
// it once, and need not borrow a second connection while its own holds a transaction.
Result<Feed> insert_on(db::Connection& conn, std::string_view url,
                       std::optional<std::int64_t> folder_id, std::int64_t refresh_interval) {
  const std::string normalized = url::feed_address::normalize_url(url);
  return inserted_feed(db::query_one(conn, kInsertFeedSql, decode_feed, normalized,
                                     util::unix_now(), folder_id, refresh_interval),
                       normalized);
}

// The comparison is case-sensitive, so "Web" is refused.
bool is_parse_mode(std::string_view mode) {
  return mode == "summary" || mode == "fulltext" || mode == "web";
}

Result<void> set_parse_mode(const Pool& pool, std::int64_t feed_id, std::string_view mode) {
  if (!is_parse_mode(mode)) return Error::invalid_parse_mode(std::string(mode));
  TRY(pool::execute(pool, "UPDATE feeds SET parse_mode = ? WHERE id = ?", mode, feed_id));
  return error::ok();
}

Result<std::uint64_t> rewrite_service_urls(const Pool& pool, std::uint16_t old_port,
                                           std::uint16_t new_port) {
  // Every tail starts with the empty prefix, so the authority alone decides.
  return rewrite_service_urls(pool, old_port, new_port, "");
}

Result<std::uint64_t> rewrite_service_urls(const Pool& pool, std::uint16_t old_port,
                                           std::uint16_t new_port, std::string_view path_prefix) {
  struct Candidate {
    std::int64_t id;
    std::string url;
  };
  auto decode_candidate = [](const db::Row& row) -> Result<Candidate> {
    return Candidate{TRY(rf::integer(row, "id")), TRY(rf::text(row, "url"))};
  };
  // The write lock first: both hosts change together or not at all.
  auto tx = TRY(pool.begin(db::TxMode::Immediate));
  // Sums the row counts of the updates over both hosts. It is handed out only after the commit has
  // succeeded.
  std::uint64_t changed = 0;
  for (const std::string_view host : {"localhost", "127.0.0.1"}) {
    const std::string from = std::string(host) + ":" + std::to_string(old_port);
    const std::string to = std::string(host) + ":" + std::to_string(new_port);
    // instr narrows the rows by plain substring; the authority check decides.
    const auto candidates = TRY(db::query_all(
        *tx, "SELECT id, url FROM feeds WHERE instr(url, ?) > 0", decode_candidate, from));
    // The candidates were read in full before the first update, so no row is rewritten while the
    // SELECT is still stepping through the table.
    for (const Candidate& c : candidates) {
      const auto rewritten = with_authority_replaced(c.url, from, to, path_prefix);
      // Drops what the substring search let through, such as "localhost:12000" when the old port
      // is 1200, or the old address inside another URL's query string.
      if (!rewritten) continue;
      changed += static_cast<std::uint64_t>(
          TRY(db::execute(*tx, "UPDATE feeds SET url = ? WHERE id = ?", *rewritten, c.id)));
    }
  }
  TRY(tx.commit());
  return changed;
}

Result<std::optional<Feed>> get(const Pool& pool, std::int64_t feed_id) {
  return pool::query_one(pool, "SELECT * FROM feeds WHERE id = ?", decode_feed, feed_id);
}

Result<void> delete_feed(const Pool& pool, std::int64_t feed_id) {
  // Ends the call before the DELETE when the feed is a system feed or the check itself fails.
  TRY(official::ensure_not_system_feed(pool, feed_id));
  TRY(pool::execute(pool, "DELETE FROM feeds WHERE id = ?", feed_id));
  return error::ok();
}

// The refresh's own writes queue with its article batches (store::write_gate), so that a
// command's write goes first and the lock passes on without SQLite's sleeping retries.
Result<void> set_icon(const Pool& pool, std::int64_t feed_id, std::string_view icon) {
  // The turn comes before the connection, so a write waiting in the queue does not keep a pooled
  // connection from others. The locals end in reverse order: the connection is given up first,
  // then the turn.
  const auto turn = write_gate::enter(write_gate::Priority::Bulk);
  auto conn = TRY(pool.acquire());
  return set_icon_on(*conn, feed_id, icon);
}

Result<void> set_title_and_site(const Pool& pool, std::int64_t feed_id, std::string_view title,
                                std::string_view site_url) {
  const auto turn = write_gate::enter(write_gate::Priority::Bulk);
  auto conn = TRY(pool.acquire());
  // Only a refresh names the feed here, and one lost to a power cut names it again: a cold pass
  // of new feeds would otherwise wait for a disk sync per feed behind the write lock.
  const db::RelaxedSync relaxed = TRY(db::RelaxedSync::enter(*conn));
  // Runs while all three locals are alive. The relaxed mode then ends before the connection it was
  // entered on, and the turn passes on last.
  return set_title_and_site_on(*conn, feed_id, title, site_url);
}

namespace {
// One settings row per feed: id 42 gives "icon_retry_42". Reading, writing and clearing all build
// the key here, so they cannot drift apart.
std::string icon_retry_key(std::int64_t feed_id) { return "icon_retry_" + std::to_string(feed_id); }
}  // namespace

Result<std::optional<IconRetry>> icon_retry(const Pool& pool, std::int64_t feed_id,
                                            std::string_view feed_url) {
  const std::optional<std::string> text = TRY(settings::get(pool, icon_retry_key(feed_id)));
  if (!text) return std::optional<IconRetry>();
  const std::string_view value = *text;
  // Only the first two spaces split the value, so the address may contain spaces itself. For "3
  // 5000 feed:x" they are at 1 and 6: misses is "3", retry_at is the four characters from 2, and
  // the address starts at 7.
  const std::size_t first = value.find(' ');
  // When the first space is missing, `second` becomes npos as well, so the single test below
  // covers both cases.
  const std::size_t second = first == std::string_view::npos ? first : value.find(' ', first + 1);
  if (second == std::string_view::npos || value.substr(second + 1) != feed_url)
    return std::optional<IconRetry>();
  const auto misses = settings::parse_decimal(value.substr(0, first));
  const auto retry_at = settings::parse_decimal(value.substr(first + 1, second - first - 1));
  // Both numbers must parse; a half-readable row gives no back-off rather than one with a made-up
  // zero.
  if (!misses || !retry_at) return std::optional<IconRetry>();
  return std::optional<IconRetry>(IconRetry{*misses, *retry_at});
}

Result<void> set_icon_retry(const Pool& pool, std::int64_t feed_id, std::string_view feed_url,
                            const IconRetry& retry) {
  const auto turn = write_gate::enter(write_gate::Priority::Bulk);
  // The order and the single spaces are what icon_retry splits on. The address goes last because
  // it is the one part that may itself contain a space.
  return settings::set(pool, icon_retry_key(feed_id),
                       std::to_string(retry.misses) + " " + std::to_string(retry.retry_at) + " " +
                           std::string(feed_url));
}

Result<void> clear_icon_retry(const Pool& pool, std::int64_t feed_id) {
  const auto turn = write_gate::enter(write_gate::Priority::Bulk);
  // Removes the row instead of storing zeros, so icon_retry then finds nothing. Clearing a feed
  // that has no such row succeeds too.
  TRY(pool::execute(pool, "DELETE FROM settings WHERE key = ?", icon_retry_key(feed_id)));
  return error::ok();
}

// Takes no turn at the gate: set_icon already holds one when it calls this, and a caller with its
// own transaction does its waiting before it begins.
Result<void> set_icon_on(db::Connection& conn, std::int64_t feed_id, std::string_view icon) {
  TRY(db::execute(conn, "UPDATE feeds SET icon = ? WHERE id = ?", icon, feed_id));
  return error::ok();
}

Result<void> set_title_and_site_on(db::Connection& conn, std::int64_t feed_id,
                                   std::string_view title, std::string_view site_url) {
  // One statement sets both columns, so a title is not stored without the site address that came
  // with it.
  TRY(db::execute(conn, "UPDATE feeds SET title = ?, site_url = ? WHERE id = ?", title, site_url,
                  feed_id));
  return error::ok();
}

Result<bool> is_book_hash_used(const Pool& pool, std::string_view hash) {
  // Exact comparisons (substr, not LIKE): LIKE folds ASCII case, and directory
  // names do not.
  return pool::query_value<bool>(
      pool,
      "SELECT EXISTS(SELECT 1 FROM feeds WHERE substr(url, 1, 8) = 'ebook://'"
      " AND length(url) > length(?1) + 9 AND substr(url, -length(?1) - 1) = '/' || ?1)",
      hash);
}

Result<void> record_fetch_failure(const Pool& pool, std::int64_t feed_id) {
  const auto turn = write_gate::enter(write_gate::Priority::Bulk);
  // The time stamp moves on failure as well, so last_fetched_at tells when the feed was last
  // tried, not when it last succeeded.
  TRY(pool::execute(pool,
                    "UPDATE feeds SET fail_count = fail_count + 1, last_fetched_at = ?"
                    " WHERE id = ?",
                    util::unix_now(), feed_id));
  return error::ok();
}

Result<void> record_fetch_success(const Pool& pool, std::int64_t feed_id,
                                  const std::optional<std::string>& etag,
                                  const std::optional<std::string>& last_modified) {
  const auto turn = write_gate::enter(write_gate::Priority::Bulk);
  auto conn = TRY(pool.acquire());
  // Losing this record to a power cut only brings the feed's next fetch forward, with the
  // validators it had before, so its commit does not wait for the disk: eight refreshes at a
  // time would otherwise queue a disk sync each behind the write lock. The next full commit or
  // checkpoint syncs it with the rest of the log.
  const db::RelaxedSync relaxed = TRY(db::RelaxedSync::enter(*conn));
  // An absent validator is bound as NULL, and COALESCE then picks the column's own value: with
  // "a1" stored and no new etag, "a1" stays while fail_count still drops to 0.
  TRY(db::execute(*conn,
                  "UPDATE feeds SET etag = COALESCE(?, etag),"
                  " last_modified = COALESCE(?, last_modified), fail_count = 0,"
                  " last_fetched_at = ? WHERE id = ?",
                  etag, last_modified, util::unix_now(), feed_id));
  return error::ok();
}

// The account test has to be IS NULL, since `= NULL` is true for no row in SQL. Rows come back
// whole, so the caller also has each feed's validators and failure count.
Result<std::vector<Feed>> list_refreshable_feeds(const Pool& pool) {
  return pool::query_all(pool,
                         "SELECT * FROM feeds WHERE muted = 0 AND account_id IS NULL"
                         " AND url NOT LIKE 'ebook://%'",
                         decode_feed);
}

Result<void> update_feed_url(const Pool& pool, std::int64_t feed_id, std::string_view feed_url,
                             std::string_view final_url) {
  // The feed itself is left out, so giving it the address it already has passes the check.
  // `final_url` is only compared, not stored. If two other feeds hold one address each, LIMIT 1
  // reports just one of them.
  auto taken = TRY(pool::query_one(
      pool,
      "SELECT url FROM feeds WHERE account_id IS NULL AND id != ? AND (url = ? OR url = ?)"
      " LIMIT 1",
      db::column<std::string>("url"), feed_id, feed_url, final_url));
  if (taken) return Error::feed_exists(std::move(*taken));
  // The validators describe the document at the old address. Sent to the new one, they could draw
  // a "not modified" answer for content that was not fetched from there.
  auto updated = pool::execute(
      pool, "UPDATE feeds SET url = ?, etag = NULL, last_modified = NULL WHERE id = ?", feed_url,
      feed_id);
  // The check and the update are separate statements, so a feed that takes the address between
  // them also ends up here, as a unique violation.
  if (!updated.ok()) {
    // An account feed, which the check above leaves out, may hold the address.
    if (db::is_unique_violation(updated.error())) return Error::feed_exists(std::string(feed_url));
    return std::move(updated).error();
  }
  return error::ok();
}

// A muted feed drops out of list_refreshable_feeds but stays in the sidebar list, which does not
// filter on the flag.
Result<void> set_muted(const Pool& pool, std::int64_t feed_id, bool muted) {
  TRY(pool::execute(pool, "UPDATE feeds SET muted = ? WHERE id = ?", muted, feed_id));
  return error::ok();
}

Result<void> set_media_proxy(const Pool& pool, std::int64_t feed_id, bool on) {
  TRY(pool::execute(pool, "UPDATE feeds SET media_proxy = ? WHERE id = ?", on, feed_id));
  return error::ok();
}

Result<void> set_favorite(const Pool& pool, std::int64_t feed_id, bool favorite) {
  TRY(pool::execute(pool, "UPDATE feeds SET favorite = ? WHERE id = ?", favorite, feed_id));
  return error::ok();
}

Result<void> set_pinned(const Pool& pool, std::int64_t feed_id, bool pinned) {
  // The check comes first for both values of `pinned`. The list sorts by is_system before pinned,
  // so a system feed stands above pinned ones without the flag.
  TRY(official::ensure_not_system_feed(pool, feed_id));
  TRY(pool::execute(pool, "UPDATE feeds SET pinned = ? WHERE id = ?", pinned, feed_id));
  return error::ok();
}

Result<void> set_refresh_interval(const Pool& pool, std::int64_t feed_id, std::int64_t seconds) {
  // The same as the larger of `seconds` and 60: 61 stays 61, 60 gives 60, and 10, 0 or a negative
  // value becomes 60.
  const std::int64_t stored = seconds >= 61 ? seconds : 60;
  TRY(pool::execute(pool, "UPDATE feeds SET refresh_interval = ? WHERE id = ?", stored, feed_id));
  return error::ok();
}

Result<void> set_image_preview(const Pool& pool, std::int64_t feed_id,
                               const std::optional<std::string>& mode) {
  TRY(pool::execute(pool, "UPDATE feeds SET image_preview = ? WHERE id = ?", mode, feed_id));
  return error::ok();
}

Result<void> set_sort_order(const Pool& pool, std::span<const std::int64_t> ids) {
  // For the ids 7, 3, 7 the writes are 7 at 0, 3 at 1 and 7 at 2, so 3 ends up before 7. Feeds not
  // listed keep their old position and may share a number with a listed one; an empty list writes
  // nothing.
  for (std::size_t position = 0; position < ids.size(); ++position) {
    TRY(pool::execute(pool, "UPDATE feeds SET sort_order = ?1 WHERE id = ?2 AND is_system = 0",
                      static_cast<std::int64_t>(position), ids[position]));
  }
  return error::ok();
}

// The author is that of the article with the lowest id that has one. COALESCE turns "no such
// article" into an empty text, because the decoder reads `author` as plain text and not as an
// optional.
Result<std::vector<BookListItem>> list_books(const Pool& pool) {
  return pool::query_all(
      pool,
      "SELECT f.*, (SELECT COUNT(*) FROM articles a WHERE a.feed_id = f.id AND a.read = 0) AS "
      "unread_count, (SELECT COUNT(*) FROM articles a2 WHERE a2.feed_id = f.id) AS total_count, "
      "COALESCE((SELECT a3.author FROM articles a3 WHERE a3.feed_id = f.id AND a3.author != '' "
      "ORDER BY a3.id ASC LIMIT 1), '') AS author FROM feeds f WHERE f.url LIKE 'ebook://%' "
      "ORDER BY f.title COLLATE NOCASE ASC",
      decode_book_list_item);
}

Result<void> update_book_meta(const Pool& pool, std::int64_t feed_id, std::string_view title,
                              std::string_view author) {
  const std::string_view trimmed_title = util::utf8::trim(title);
  // The condition covers the title update alone; the author below is written either way.
  if (!trimmed_title.empty())
    TRY(pool::execute(pool, "UPDATE feeds SET title = ? WHERE id = ?", trimmed_title, feed_id));
  // The author lives on the book's articles, not on its feed row, and list_books reads it back
  // from there. A book without articles has no row to take it, and the call still succeeds.
  TRY(pool::execute(pool, "UPDATE articles SET author = ? WHERE feed_id = ?",
                    util::utf8::trim(author), feed_id));
  return error::ok();
}

}  // namespace store::feeds
