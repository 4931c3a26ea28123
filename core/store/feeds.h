// Feed store: the typed queries on the `feeds` table (the sidebar list with
// unread and total counts in the user's order, insert, look-up, delete and the
// small updates of refresh, e-book import, feed commands and local services),
// and the feed row records. Any thread; each call borrows pooled connections
// for its statements.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/json/record.h"
#include "core/store/db.h"
#include "core/store/pool.h"
#include "core/store/settings.h"

namespace store::feeds {

// One row of `feeds`.
struct Feed {
  std::int64_t id = 0;
  std::string url;
  std::string title;
  std::string site_url;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::int64_t refresh_interval = 0;  // seconds
  std::int64_t fail_count = 0;
  bool muted = false;
  std::optional<std::int64_t> last_fetched_at;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> folder_id;
  std::optional<std::string> icon;  // data URL
  bool pinned = false;
  std::string parse_mode;                    // "summary", "fulltext" or "web"
  std::optional<std::string> image_preview;  // none: the global setting applies
  bool media_proxy = false;
  std::int64_t sort_order = 0;
  bool favorite = false;
  std::optional<std::int64_t> account_id;
  bool is_system = false;

  bool operator==(const Feed&) const = default;
};

// The sidebar entry: a Feed with its article counts.
struct FeedWithCounts : Feed {
  std::int64_t unread_count = 0;
  std::int64_t total_count = 0;

  bool operator==(const FeedWithCounts&) const = default;
};

// The bookshelf entry: an e-book feed with its counts and the book's author.
struct BookListItem : FeedWithCounts {
  std::string author;

  bool operator==(const BookListItem&) const = default;
};

// Row decoders, by column name; extra columns are ignored. Fail with Db naming the
// column when one is missing or of another storage type.
Result<Feed> decode_feed(const db::Row& row);
Result<FeedWithCounts> decode_feed_with_counts(const db::Row& row);
Result<BookListItem> decode_book_list_item(const db::Row& row);

inline constexpr std::int64_t kDefaultRefreshInterval = 1800;

// Every feed (local, remote-account, e-book and system) with its unread and total
// article counts, system feeds first, then pinned feeds, then by the `feed_sort_mode`
// and `feed_sort_dir` settings. Fails with Db (a settings read failure ends it before
// the list is queried).
Result<std::vector<FeedWithCounts>> list_with_counts(const Pool& pool);

// Subscribes to `url` after feed::fetch::normalize_url, with the refresh interval
// setting (or 1800 when unset). Returns the new row. Fails with FeedExists carrying the
// normalised URL when it is already subscribed, or Db (also for an unknown folder).
Result<Feed> insert(const Pool& pool, std::string_view url, std::optional<std::int64_t> folder_id);
// The same insert on a connection that may hold a transaction, with the
// refresh interval already read: for imports that add many feeds at once.
Result<Feed> insert_on(db::Connection& conn, std::string_view url,
                       std::optional<std::int64_t> folder_id, std::int64_t refresh_interval);

// Whether `mode` is exactly "summary", "fulltext" or "web".
bool is_parse_mode(std::string_view mode);

// Fails with InvalidParseMode carrying `mode` unless it is exactly "summary",
// "fulltext" or "web" (nothing is run then), or with Db.
Result<void> set_parse_mode(const Pool& pool, std::int64_t feed_id, std::string_view mode);

// Moves feeds of a local service from `old_port` to `new_port`: a URL whose authority is
// exactly "localhost:{old}" or "127.0.0.1:{old}" gets the new port; other URLs, and
// other ports that merely start with the same digits, are left alone. Both hosts change
// in one transaction. Returns the number of feeds changed. Fails with Db (nothing is
// changed then, e.g. when a rewritten URL is already subscribed).
Result<std::uint64_t> rewrite_service_urls(const Pool& pool, std::uint16_t old_port,
                                           std::uint16_t new_port);
// The same, limited to one service's own feed forms: only URLs whose path
// (with query) after the authority begins with `path_prefix` ("/rss/" for the
// official-account service) change.
Result<std::uint64_t> rewrite_service_urls(const Pool& pool, std::uint16_t old_port,
                                           std::uint16_t new_port, std::string_view path_prefix);

// The feed, or none when no row has the id. Fails with Db.
Result<std::optional<Feed>> get(const Pool& pool, std::int64_t feed_id);

// Deletes the feed with its articles (schema cascades). Fails with SystemFeed for the
// announcement feed (nothing is deleted), or Db. An unknown id is a silent success.
Result<void> delete_feed(const Pool& pool, std::int64_t feed_id);

// Updates by id; an unknown id is a silent success. Each fails with Db.
Result<void> set_icon(const Pool& pool, std::int64_t feed_id, std::string_view icon);
Result<void> set_title_and_site(const Pool& pool, std::int64_t feed_id, std::string_view title,
                                std::string_view site_url);
// The icon search's back-off after searches that found nothing, kept in the settings
// row "icon_retry_{feed_id}" as "{misses} {retry_at} {feed url}" so that the schema
// stays as it is. A row written for another address (a reused id, a moved feed) or
// one that does not read counts as none.
struct IconRetry {
  std::int64_t misses = 0;    // searches in a row that found nothing
  std::int64_t retry_at = 0;  // Unix seconds; no search before then
  bool operator==(const IconRetry&) const = default;
};
// Each fails with Db.
Result<std::optional<IconRetry>> icon_retry(const Pool& pool, std::int64_t feed_id,
                                            std::string_view feed_url);
Result<void> set_icon_retry(const Pool& pool, std::int64_t feed_id, std::string_view feed_url,
                            const IconRetry& retry);
Result<void> clear_icon_retry(const Pool& pool, std::int64_t feed_id);

// The same two updates on a connection that may hold a transaction (the e-book
// import writes a book's row, title, icon and chapters in one).
Result<void> set_icon_on(db::Connection& conn, std::int64_t feed_id, std::string_view icon);
Result<void> set_title_and_site_on(db::Connection& conn, std::int64_t feed_id,
                                   std::string_view title, std::string_view site_url);
// Counts one failed fetch now (atomically, so concurrent failures all count).
Result<void> record_fetch_failure(const Pool& pool, std::int64_t feed_id);
// Resets the failure count and stamps the fetch; an absent validator keeps the stored one.
Result<void> record_fetch_success(const Pool& pool, std::int64_t feed_id,
                                  const std::optional<std::string>& etag,
                                  const std::optional<std::string>& last_modified);

// The feeds a refresh pass may take: not muted, not of a remote account, and not an e-book
// (url not LIKE 'ebook://%', so the prefix in any ASCII case), in the order the store returns
// them. Fails with Db.
Result<std::vector<Feed>> list_refreshable_feeds(const Pool& pool);

// Moves the feed to `feed_url` and clears its validators, unless another local feed already
// has `feed_url` or `final_url`: that fails with FeedExists carrying the other feed's url and
// writes nothing. Also FeedExists carrying `feed_url` when a feed the check leaves out (a
// remote-account feed) has it; Db for any other store failure.
Result<void> update_feed_url(const Pool& pool, std::int64_t feed_id, std::string_view feed_url,
                             std::string_view final_url);
// The per-feed options, one statement each by id; an unknown id is a silent success.
// Each fails with Db.
Result<void> set_muted(const Pool& pool, std::int64_t feed_id, bool muted);
Result<void> set_media_proxy(const Pool& pool, std::int64_t feed_id, bool on);
Result<void> set_favorite(const Pool& pool, std::int64_t feed_id, bool favorite);
// Also fails with SystemFeed (pinning and unpinning) for the announcement feed.
Result<void> set_pinned(const Pool& pool, std::int64_t feed_id, bool pinned);
// Stores `seconds`, or 60 when it is below 61; no upper bound.
Result<void> set_refresh_interval(const Pool& pool, std::int64_t feed_id, std::int64_t seconds);
// None: the feed follows the global list-image default.
Result<void> set_image_preview(const Pool& pool, std::int64_t feed_id,
                               const std::optional<std::string>& mode);
// Each listed id takes its 0-based position as `sort_order` (system feeds keep theirs,
// a repeated id keeps its last position), one statement per id without a transaction.
// Fails with Db at the first failing statement; earlier positions stay.
Result<void> set_sort_order(const Pool& pool, std::span<const std::int64_t> ids);

// Whether any e-book feed's URL ends in "/{hash}" (compared exactly), that is
// whether a feed still needs the book directory named `hash`. Fails with Db.
Result<bool> is_book_hash_used(const Pool& pool, std::string_view hash);

// The e-book feeds with their counts and the first non-empty chapter author, by title
// (ASCII case folded). Fails with Db.
Result<std::vector<BookListItem>> list_books(const Pool& pool);
// A title that trims to nothing is left as it is; the trimmed author is set on every
// chapter, even when empty. Two statements: a failed title update stops before the
// author. Fails with Db.
Result<void> update_book_meta(const Pool& pool, std::int64_t feed_id, std::string_view title,
                              std::string_view author);

namespace detail {
// The list statement for a sort mode and direction (for query-plan checks).
std::string_view list_statement(settings::FeedSortMode mode, bool descending);
}  // namespace detail

}  // namespace store::feeds

// JSON forms: every member always written, absent optionals as null; the list forms are
// flat objects with the Feed members first.
template <>
struct json::Record<store::feeds::Feed> {
  using F = store::feeds::Feed;
  static constexpr std::string_view name = "Feed";
  static constexpr auto members = std::make_tuple(
      json::required("id", &F::id), json::required("url", &F::url),
      json::required("title", &F::title), json::required("site_url", &F::site_url),
      json::optional("etag", &F::etag), json::optional("last_modified", &F::last_modified),
      json::required("refresh_interval", &F::refresh_interval),
      json::required("fail_count", &F::fail_count), json::required("muted", &F::muted),
      json::optional("last_fetched_at", &F::last_fetched_at),
      json::required("created_at", &F::created_at), json::optional("folder_id", &F::folder_id),
      json::optional("icon", &F::icon), json::required("pinned", &F::pinned),
      json::required("parse_mode", &F::parse_mode),
      json::optional("image_preview", &F::image_preview),
      json::required("media_proxy", &F::media_proxy), json::required("sort_order", &F::sort_order),
      json::required("favorite", &F::favorite), json::optional("account_id", &F::account_id),
      json::required("is_system", &F::is_system));
};

template <>
struct json::Record<store::feeds::FeedWithCounts> {
  using F = store::feeds::FeedWithCounts;
  static constexpr std::string_view name = "FeedWithCounts";
  static constexpr auto members =
      json::extend<store::feeds::Feed>(json::required("unread_count", &F::unread_count),
                                       json::required("total_count", &F::total_count));
};

template <>
struct json::Record<store::feeds::BookListItem> {
  static constexpr std::string_view name = "BookWithCounts";
  static constexpr auto members = json::extend<store::feeds::FeedWithCounts>(
      json::required("author", &store::feeds::BookListItem::author));
};

namespace store {
using feeds::BookListItem;
using feeds::Feed;
using feeds::FeedWithCounts;
}  // namespace store
