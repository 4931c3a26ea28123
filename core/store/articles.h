// Article store: the operations on `articles` that several subsystems share (one article with its
// feed title, the read and starred flags, marking a scope read, storing a fetched batch, the
// full-text note) plus the article list page, with the article records. Every function borrows one
// pooled connection for its whole run; call from any thread but the event loop. Flag changes queue
// pending states for remote copies (docs/pending_states.md). The writers take their turn through
// store::write_gate first: flag changes as interactive, fetched batches as bulk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error/error.h"
#include "core/json/record.h"
#include "core/records/article.h"
#include "core/store/db.h"
#include "core/store/pool.h"

namespace store::articles {

using records::NewArticle;

// A row of `articles` with its feed's title (without pinned, ai_tag, image_header).
struct Article {
  std::int64_t id = 0;
  std::int64_t feed_id = 0;
  std::string guid;
  std::string link;
  std::string title;
  std::string author;
  std::optional<std::int64_t> published_at;
  std::string content_html;
  std::string content_text;
  std::string summary;
  bool read = false;
  bool starred = false;
  std::int64_t created_at = 0;
  std::string feed_title;
  std::optional<std::string> image_url;
  std::optional<std::int64_t> last_read_at;
  bool fulltext_fetched = false;
  bool operator==(const Article&) const = default;
};

// The article of the reading view: the row and its sanitised HTML.
struct ArticleDetail : Article {
  std::string sanitized_html;
  bool operator==(const ArticleDetail&) const = default;
};

// One entry of an article list, without the content. `image_url` is the list image the query chose
// by the feed's or the global `image_preview` mode.
struct ArticleListItem {
  std::int64_t id = 0;
  std::int64_t feed_id = 0;
  std::string feed_title;
  std::string title;
  std::string author;
  std::optional<std::int64_t> published_at;
  bool read = false;
  bool starred = false;
  bool pinned = false;
  std::string summary;
  std::optional<std::string> image_url;
  std::optional<std::int64_t> last_read_at;
  bool operator==(const ArticleListItem&) const = default;
};

// One hit of the full-text search, with the excerpt the search computed.
struct ArticleSearchItem {
  std::int64_t id = 0;
  std::int64_t feed_id = 0;
  std::string feed_title;
  std::string title;
  std::string author;
  std::optional<std::int64_t> published_at;
  bool read = false;
  bool starred = false;
  std::string snippet;
  std::optional<std::string> image_url;
  bool operator==(const ArticleSearchItem&) const = default;
};

// The article filter the interface sends. Absent optionals set no filter; flags are false when
// absent. Articles of e-book feeds are reached only through `feed_id`.
struct ArticleScope {
  std::optional<std::int64_t> account_id;
  bool local_only = false;
  std::optional<std::int64_t> feed_id;
  std::optional<std::int64_t> folder_id;
  std::optional<std::string> tag;
  bool unread = false;
  bool starred = false;
  bool recent = false;  // only articles read at some time (`last_read_at` set)
  std::optional<std::int64_t> since;
  bool sort_asc = false;
  bool operator==(const ArticleScope&) const = default;
};

// Row decoders, by column name. Fail with Db naming the column.
Result<Article> decode_article(const db::Row& row);
Result<ArticleListItem> decode_article_list_item(const db::Row& row);
Result<ArticleSearchItem> decode_article_search_item(const db::Row& row);

// The article with its feed title, or nullopt for an unknown id. Fails with Db.
Result<std::optional<Article>> get_with_feed_title(const Pool& pool, std::int64_t id);

// Sets the read flag; setting read stamps `last_read_at` with now (also when already read), setting
// unread keeps it. Queues a pending state for the article's remote item in the same transaction. An
// unknown id changes nothing. Fails with Db, changing nothing.
Result<void> set_read(const Pool& pool, std::int64_t id, bool read);

// Sets the starred flag and queues its pending state likewise. Fails with Db.
Result<void> set_starred(const Pool& pool, std::int64_t id, bool starred);

// Marks every unread article of the scope read (its `unread` and `sort_asc` do not matter;
// `last_read_at` is not stamped) and queues their pending states, all under the write lock taken at
// the start. Returns how many were marked. Fails with Db, changing nothing.
Result<std::uint64_t> mark_scope_read(const Pool& pool, const ArticleScope& scope);

// Stores one fetch of a feed: new guids are inserted unread with created_at now; known guids are
// left as they are, except in the announcement feed, where their content columns are rewritten and
// their flags kept. Returns the ids of the inserted articles in input order; an empty batch returns
// at once. Fails with Db (also when the feed no longer exists), storing nothing of the batch.
Result<std::vector<std::int64_t>> upsert_fetched(const Pool& pool, std::int64_t feed_id,
                                                 std::span<const NewArticle> entries);

// How insert_new_on stores its rows: unread, or read (for local feeds only: no
// pending state is queued, and last_read_at stays unset).
enum class Inserted { kUnread, kRead };

// On a connection that may hold a transaction: inserts the entries in order with
// created_at now, skipping guids the feed already has, and returns the new ids in
// input order. Fails with Db at the first failing insert; earlier ones stay unless
// the caller rolls back.
Result<std::vector<std::int64_t>> insert_new_on(db::Connection& conn, std::int64_t feed_id,
                                                std::span<const NewArticle> entries,
                                                Inserted state = Inserted::kUnread);

// For each guid, whether the feed holds an article with it. Fails with Db.
Result<std::vector<bool>> known_guids(const Pool& pool, std::int64_t feed_id,
                                      std::span<const std::string> guids);

// The title and publication time of the article the feed holds under `guid`; nullopt when it
// holds none. Fails with Db.
Result<std::optional<std::pair<std::string, std::optional<std::int64_t>>>> title_and_time(
    const Pool& pool, std::int64_t feed_id, const std::string& guid);

// Notes that the article's full text was fetched (or tried). Fails with Db.
Result<void> set_fulltext_fetched(const Pool& pool, std::int64_t id);

// One page of the scope's article list: recently read first in the recent scope, then pinned, then
// by publication time (newest first unless sort_asc; undated last), then by id. `limit` and
// `offset` follow SQLite's LIMIT/OFFSET (negative limit: no limit). Fails with Db.
Result<std::vector<ArticleListItem>> list_articles(const Pool& pool, const ArticleScope& scope,
                                                   std::int64_t limit, std::int64_t offset);

// How many unread articles the scope holds: exactly the ones mark_scope_read would mark (its
// `unread` and `sort_asc` do not matter). Fails with Db.
Result<std::uint64_t> count_scope_unread(const Pool& pool, const ArticleScope& scope);

// How many unread articles were published at or after `cutoff`, of one feed or of all; undated
// articles never count, e-book chapters only when `feed_id` names their book. Fails with Db.
Result<std::int64_t> count_unread_in_range(const Pool& pool, std::int64_t cutoff,
                                           std::optional<std::int64_t> feed_id);

// Which articles an export takes: one feed's, the starred ones, or every article (e-book chapters
// and remote copies included).
struct ExportScope {
  enum class Kind { All, Starred, Feed };
  Kind kind = Kind::All;
  std::int64_t feed_id = 0;  // for Kind::Feed
};

// The ids of the scope's articles in export order: feed title (binary comparison), newest
// published first with undated ones after the dated ones of the same title, then highest id
// first. Only ids, so a large export never holds its contents at once. Fails with Db.
Result<std::vector<std::int64_t>> export_ids(const Pool& pool, const ExportScope& scope);

namespace detail {
// Statement texts, for query-plan checks.
extern const std::string_view kScopeUnreadSql;
extern const std::string_view kCountScopeUnreadSql;
extern const std::string_view kCountFeedsUnreadSql;
extern const std::string_view kMarkScopeReadSql;
extern const std::string_view kMarkScopeReadByIdSql;
std::string_view list_sql_for(const ArticleScope& scope);
}  // namespace detail

}  // namespace store::articles

namespace store {
using articles::Article;
using articles::ArticleDetail;
using articles::ArticleListItem;
using articles::ArticleScope;
using articles::ArticleSearchItem;
using articles::NewArticle;
}  // namespace store

// JSON forms: flags as true/false, absent optionals as null, members in field order.
template <>
struct json::Record<store::articles::Article> {
  using A = store::articles::Article;
  static constexpr std::string_view name = "Article";
  static constexpr auto members = std::make_tuple(
      json::required("id", &A::id), json::required("feed_id", &A::feed_id),
      json::required("guid", &A::guid), json::required("link", &A::link),
      json::required("title", &A::title), json::required("author", &A::author),
      json::optional("published_at", &A::published_at),
      json::required("content_html", &A::content_html),
      json::required("content_text", &A::content_text), json::required("summary", &A::summary),
      json::required("read", &A::read), json::required("starred", &A::starred),
      json::required("created_at", &A::created_at), json::required("feed_title", &A::feed_title),
      json::optional("image_url", &A::image_url), json::optional("last_read_at", &A::last_read_at),
      json::required("fulltext_fetched", &A::fulltext_fetched));
};

template <>
struct json::Record<store::articles::ArticleDetail> {
  static constexpr std::string_view name = "ArticleDetail";
  static constexpr auto members = json::extend<store::articles::Article>(
      json::required("sanitized_html", &store::articles::ArticleDetail::sanitized_html));
};

template <>
struct json::Record<store::articles::ArticleListItem> {
  using A = store::articles::ArticleListItem;
  static constexpr std::string_view name = "ArticleListItem";
  static constexpr auto members = std::make_tuple(
      json::required("id", &A::id), json::required("feed_id", &A::feed_id),
      json::required("feed_title", &A::feed_title), json::required("title", &A::title),
      json::required("author", &A::author), json::optional("published_at", &A::published_at),
      json::required("read", &A::read), json::required("starred", &A::starred),
      json::required("pinned", &A::pinned), json::required("summary", &A::summary),
      json::optional("image_url", &A::image_url), json::optional("last_read_at", &A::last_read_at));
};

template <>
struct json::Record<store::articles::ArticleSearchItem> {
  using A = store::articles::ArticleSearchItem;
  static constexpr std::string_view name = "ArticleSearchHit";
  static constexpr auto members = std::make_tuple(
      json::required("id", &A::id), json::required("feed_id", &A::feed_id),
      json::required("feed_title", &A::feed_title), json::required("title", &A::title),
      json::required("author", &A::author), json::optional("published_at", &A::published_at),
      json::required("read", &A::read), json::required("starred", &A::starred),
      json::required("snippet", &A::snippet), json::optional("image_url", &A::image_url));
};

// Read from the `scope` argument: every member may be left out, also from the end of the
// array form (flags then false, the rest no value); unknown members are skipped.
template <>
struct json::Record<store::articles::ArticleScope> {
  using S = store::articles::ArticleScope;
  static constexpr std::string_view name = "ArticleScope";
  static constexpr auto members = std::make_tuple(
      json::defaulted("account_id", &S::account_id), json::defaulted("local_only", &S::local_only),
      json::defaulted("feed_id", &S::feed_id), json::defaulted("folder_id", &S::folder_id),
      json::defaulted("tag", &S::tag), json::defaulted("unread", &S::unread),
      json::defaulted("starred", &S::starred), json::defaulted("recent", &S::recent),
      json::defaulted("since", &S::since), json::defaulted("sort_asc", &S::sort_asc));
};
