#include "core/store/search.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/search_index.h"
#include "core/util/utf8.h"

namespace store::articles {

namespace {

// The trigram index holds no token shorter than three characters.
constexpr std::size_t kShortestIndexed = 3;

#define TL_IMAGE_URL                                                                      \
  "CASE COALESCE(f.image_preview, (SELECT value FROM settings WHERE key = "               \
  "'image_preview'), 'header') WHEN 'header' THEN COALESCE(a.image_header, a.image_url) " \
  "ELSE COALESCE(a.image_url, a.image_header) END AS image_url"
#define TL_HIT_COLUMNS                                                                     \
  "SELECT a.id, a.feed_id, f.title AS feed_title, a.title, a.author, a.published_at, "     \
  "a.read, a.starred, " TL_IMAGE_URL ", "
// The scope on ?3..?11 (full-text and title search).
#define TL_SCOPE_FROM_3                                                                     \
  "(?3 IS NULL OR a.feed_id = ?3) AND (?4 = 0 OR a.read = 0) AND (?5 = 0 OR a.starred = 1) " \
  "AND (?6 IS NULL OR a.ai_tag = ?6) AND (?7 IS NULL OR f.folder_id = ?7) "                 \
  "AND (?8 = 0 OR a.last_read_at IS NOT NULL) AND (?9 IS NULL OR f.account_id = ?9) "       \
  "AND (?10 = 0 OR f.account_id IS NULL) AND (?11 IS NULL OR a.published_at >= ?11) "       \
  "AND (f.url NOT LIKE 'ebook://%' OR (?3 IS NOT NULL AND a.feed_id = ?3))"
// Every pattern of the JSON array in `param` must match the title or the plain text; none
// (null) lets every row through. One fixed text for any number of short words.
#define TL_ALL_PATTERNS(param)                                                           \
  "(" param " IS NULL OR NOT EXISTS (SELECT 1 FROM json_each(" param ") w WHERE NOT "    \
  "(a.title LIKE w.value ESCAPE '\\' OR a.content_text LIKE w.value ESCAPE '\\')))"

// The hits are ranked from index entries alone (the scope's columns by id; the row only for a
// short word's pattern), and only the page's rows are read: the excerpt of every hit would
// otherwise be made before the ranking drops all but a hundred. The page keeps the scores, so
// that the second pass over the index (which the excerpts need) does not rank again; the unary
// plus makes it probe the page for each hit instead of looking up each page id in the index.
// In the unread scope the hits are looked up among the unread articles' entries alone (that
// index holds no read flag to test).
#define TL_FULLTEXT(index, unread)                                                           \
  "WITH hits AS (SELECT a.id AS id, bm25(articles_fts) AS score FROM articles_fts "          \
  "JOIN articles a INDEXED BY " index " ON a.id = articles_fts.rowid "                       \
  "JOIN feeds f ON f.id = a.feed_id WHERE articles_fts MATCH ?1 AND " unread TL_SCOPE_FROM_3 \
  " AND " TL_ALL_PATTERNS("?12") " ORDER BY score LIMIT ?2) " TL_HIT_COLUMNS                 \
  "snippet(articles_fts, 1, '<mark>', '</mark>', '…', 24) AS snippet "                       \
  "FROM articles_fts CROSS JOIN hits ON hits.id = +articles_fts.rowid "                      \
  "CROSS JOIN articles a ON a.id = hits.id CROSS JOIN feeds f ON f.id = a.feed_id "          \
  "WHERE articles_fts MATCH ?1 ORDER BY hits.score"
constexpr std::string_view kFulltext = TL_FULLTEXT("idx_articles_search_scope", "");
constexpr std::string_view kFulltextUnread =
    TL_FULLTEXT("idx_articles_search_unread", "a.read = 0 AND ");

// Newest first along an index that also holds the scope's columns: a common word stops after
// the first rows, and rows outside the scope are never read for their text.
constexpr std::string_view kSubstring =
    TL_HIT_COLUMNS
    "substr(a.content_text, max(1, instr(a.content_text, ?3) - 40), 120) AS snippet "
    "FROM articles a INDEXED BY idx_articles_search_newest JOIN feeds f ON f.id = a.feed_id "
    "WHERE (?4 IS NULL OR a.feed_id = ?4) AND (?5 = 0 OR a.read = 0) AND (?6 = 0 OR a.starred = 1) "
    "AND (?7 IS NULL OR a.ai_tag = ?7) AND (?8 IS NULL OR f.folder_id = ?8) "
    "AND (?9 = 0 OR a.last_read_at IS NOT NULL) AND (?10 IS NULL OR f.account_id = ?10) "
    "AND (?11 = 0 OR f.account_id IS NULL) AND (?12 IS NULL OR a.published_at >= ?12) "
    "AND (f.url NOT LIKE 'ebook://%' OR (?4 IS NOT NULL AND a.feed_id = ?4)) "
    "AND (a.title LIKE ?1 ESCAPE '\\' OR a.content_text LIKE ?1 ESCAPE '\\') "
    "AND " TL_ALL_PATTERNS("?13") " ORDER BY a.published_at DESC NULLS LAST, a.id DESC LIMIT ?2";

// The index holds the title too, so titles are matched without reading the rows.
constexpr std::string_view kTitles =
    "SELECT a.id, a.feed_id, f.title AS feed_title, a.title, a.author, a.published_at, "
    "a.read, a.starred, a.pinned, a.summary, " TL_IMAGE_URL ", a.last_read_at "
    "FROM articles a INDEXED BY idx_articles_search_title JOIN feeds f ON f.id = a.feed_id "
    "WHERE a.title LIKE ?1 ESCAPE '\\' AND " TL_SCOPE_FROM_3
    " ORDER BY a.pinned DESC, a.published_at DESC NULLS LAST, a.id DESC LIMIT ?2";

#undef TL_IMAGE_URL
#undef TL_HIT_COLUMNS
#undef TL_SCOPE_FROM_3
#undef TL_ALL_PATTERNS
#undef TL_FULLTEXT

std::vector<std::string_view> words(std::string_view text, std::string& storage) {
  storage.clear();
  util::utf8::append_words(storage, text);
  std::vector<std::string_view> out;
  std::string_view rest = storage;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    out.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return out;
}

std::string quote_term(std::string_view word) {
  std::string out = "\"";
  for (const char c : word) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

std::string like_pattern(std::string_view text) { return "%" + escape_like(text) + "%"; }

}  // namespace

namespace detail {

const std::string_view kFulltextSearchSql = kFulltext;
const std::string_view kFulltextUnreadSearchSql = kFulltextUnread;
const std::string_view kSubstringSearchSql = kSubstring;
const std::string_view kTitleSearchSql = kTitles;

std::optional<SearchPlan> plan_search(std::string_view query) {
  std::string storage;
  std::vector<std::string_view> short_words;
  SearchPlan plan;
  for (const std::string_view word : words(query, storage)) {
    if (util::utf8::count_scalars(word) < kShortestIndexed) {
      short_words.push_back(word);
      continue;
    }
    if (plan.fulltext) plan.match += ' ';
    plan.match += quote_term(word);
    plan.fulltext = true;
  }
  if (!plan.fulltext && short_words.empty()) return std::nullopt;
  auto others = short_words.begin();
  if (!plan.fulltext) {
    plan.first_word = std::string(*others);
    plan.pattern = like_pattern(*others);
    ++others;
  }
  if (others != short_words.end()) {
    nlohmann::json patterns = nlohmann::json::array();
    for (; others != short_words.end(); ++others) patterns.push_back(like_pattern(*others));
    plan.others = patterns.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return plan;
}

}  // namespace detail

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> quote_fts_terms(std::string_view query) {
  std::string storage;
  std::vector<std::string> out;
  for (const std::string_view word : words(query, storage)) out.push_back(quote_term(word));
  return out;
}

Result<std::vector<ArticleSearchItem>> search_articles(const Pool& pool, std::string_view query,
                                                       const ArticleScope& scope,
                                                       std::int64_t limit) {
  const std::optional<detail::SearchPlan> plan = detail::plan_search(util::utf8::trim(query));
  if (!plan) return std::vector<ArticleSearchItem>{};
  if (plan->fulltext) {
    // Articles stored since the index last caught up are found too.
    TRY(search_index::catch_up(pool));
    return pool::query_all(pool, scope.unread ? kFulltextUnread : kFulltext,
                           decode_article_search_item, plan->match, limit, scope.feed_id,
                           scope.unread, scope.starred, scope.tag, scope.folder_id, scope.recent,
                           scope.account_id, scope.local_only, scope.since, plan->others);
  }
  return pool::query_all(pool, kSubstring, decode_article_search_item, plan->pattern, limit,
                         plan->first_word, scope.feed_id, scope.unread, scope.starred, scope.tag,
                         scope.folder_id, scope.recent, scope.account_id, scope.local_only,
                         scope.since, plan->others);
}

Result<std::vector<ArticleListItem>> search_titles(const Pool& pool, std::string_view query,
                                                   const ArticleScope& scope, std::int64_t limit) {
  return pool::query_all(pool, kTitles, decode_article_list_item, like_pattern(query), limit,
                         scope.feed_id, scope.unread, scope.starred, scope.tag, scope.folder_id,
                         scope.recent, scope.account_id, scope.local_only, scope.since);
}

}  // namespace store::articles
