#include "core/store/search.h"

#include <algorithm>
#include <chrono>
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
// Ids of the articles the index does not hold yet that one statement looks through, so that the
// time budget is checked every few milliseconds.
constexpr std::int64_t kUnindexedChunk = 1000;

#define TL_IMAGE_URL                                                                      \
  "CASE COALESCE(f.image_preview, (SELECT value FROM settings WHERE key = "               \
  "'image_preview'), 'header') WHEN 'header' THEN COALESCE(a.image_header, a.image_url) " \
  "ELSE COALESCE(a.image_url, a.image_header) END AS image_url"
#define TL_HIT_COLUMNS                                                                 \
  "SELECT a.id, a.feed_id, f.title AS feed_title, a.title, a.author, a.published_at, " \
  "a.read, a.starred, " TL_IMAGE_URL ", "
// The scope on ?3..?11 (full-text and title search).
#define TL_SCOPE_FROM_3                                                                      \
  "(?3 IS NULL OR a.feed_id = ?3) AND (?4 = 0 OR a.read = 0) AND (?5 = 0 OR a.starred = 1) " \
  "AND (?6 IS NULL OR a.ai_tag = ?6) AND (?7 IS NULL OR f.folder_id = ?7) "                  \
  "AND (?8 = 0 OR a.last_read_at IS NOT NULL) AND (?9 IS NULL OR f.account_id = ?9) "        \
  "AND (?10 = 0 OR f.account_id IS NULL) AND (?11 IS NULL OR a.published_at >= ?11) "        \
  "AND (f.url NOT LIKE 'ebook://%' OR (?3 IS NOT NULL AND a.feed_id = ?3))"
// Every pattern of the JSON array in `param` must match the title or the plain text; none
// (null) lets every row through. One fixed text for any number of short words.
#define TL_ALL_PATTERNS(param)                                       \
  "(" param " IS NULL OR NOT EXISTS (SELECT 1 FROM json_each(" param \
  ") w WHERE NOT "                                                   \
  "(a.title LIKE w.value ESCAPE '\\' OR a.content_text LIKE w.value ESCAPE '\\')))"

// The hits are ranked from index entries alone (the scope's columns by id; the row only for a
// short word's pattern), and only the page's rows are read: the excerpt of every hit would
// otherwise be made before the ranking drops all but a hundred. The page keeps the scores, so
// that the second pass over the index (which the excerpts need) does not rank again; the unary
// plus makes it probe the page for each hit instead of looking up each page id in the index.
// In the unread scope the hits are looked up among the unread articles' entries alone (that
// index holds no read flag to test).
#define TL_FULLTEXT(index, unread)                                                             \
  "WITH hits AS (SELECT a.id AS id, bm25(articles_fts) AS score FROM articles_fts "            \
  "JOIN articles a INDEXED BY " index                                                          \
  " ON a.id = articles_fts.rowid "                                                             \
  "JOIN feeds f ON f.id = a.feed_id WHERE articles_fts MATCH ?1 AND " unread TL_SCOPE_FROM_3   \
  " AND " TL_ALL_PATTERNS(                                                                     \
      "?12") " ORDER BY score LIMIT ?2) " TL_HIT_COLUMNS                                       \
             "snippet(articles_fts, 1, '<mark>', '</mark>', '…', 24) AS snippet "            \
             "FROM articles_fts CROSS JOIN hits ON hits.id = +articles_fts.rowid "             \
             "CROSS JOIN articles a ON a.id = hits.id CROSS JOIN feeds f ON f.id = a.feed_id " \
             "WHERE articles_fts MATCH ?1 ORDER BY hits.score"
constexpr std::string_view kFulltext = TL_FULLTEXT("idx_articles_search_scope", "");
constexpr std::string_view kFulltextUnread =
    TL_FULLTEXT("idx_articles_search_unread", "a.read = 0 AND ");

// A common word's hits in a wide scope: the index ranks its own rows without a join (the scope
// would let nearly every hit through), a few times the page's number of them, in the order the
// full statement gives (both rank the hits in the index's order, and a tie keeps that order); the
// scope then picks the page from them in that order, and only the page's excerpts are made, each
// looked up by id.
constexpr std::string_view kRankedCandidates =
    "SELECT rowid AS id, bm25(articles_fts) AS score FROM articles_fts WHERE articles_fts MATCH ?1 "
    "ORDER BY score LIMIT ?2";
#define TL_CANDIDATES_IN_SCOPE                                                          \
  "SELECT a.id AS id FROM json_each(?12) c CROSS JOIN articles a INDEXED BY "           \
  "idx_articles_search_scope ON a.id = c.value CROSS JOIN feeds f ON f.id = a.feed_id " \
  "WHERE " TL_SCOPE_FROM_3 " AND " TL_ALL_PATTERNS("?1") " ORDER BY c.key LIMIT ?2"
constexpr std::string_view kCandidatesInScope = TL_CANDIDATES_IN_SCOPE;
#undef TL_CANDIDATES_IN_SCOPE
// The page's excerpts in one more walk of the word's index entry, probing the page for each hit
// as the full statement does (a look-up of each page id in the index costs more, the more
// segments the index has).
constexpr std::string_view kPageHits =
    "WITH page AS MATERIALIZED (SELECT value AS id, key AS pos FROM json_each(?2)) " TL_HIT_COLUMNS
    "snippet(articles_fts, 1, '<mark>', '</mark>', '…', 24) AS snippet FROM articles_fts "
    "CROSS JOIN page ON page.id = +articles_fts.rowid CROSS JOIN articles a ON a.id = page.id "
    "CROSS JOIN feeds f ON f.id = a.feed_id WHERE articles_fts MATCH ?1 ORDER BY page.pos";
// Candidates ranked for each row of the page.
constexpr std::int64_t kCandidatesPerHit = 4;

// The short-word excerpt is cut from a window of the text around the first
// hit; lower() folds ASCII case as LIKE does, so the hit is found whatever its
// case.
#define TL_WINDOW_BEFORE "60"
#define TL_WINDOW_CHARS "201"
constexpr std::size_t kWindowBefore = 60;
constexpr std::size_t kWindowChars = 200;  // one more is read to tell whether the text goes on
constexpr std::size_t kContextBefore = 30;
constexpr std::size_t kExcerptChars = 120;

// Newest first along an index that also holds the scope's columns: a common word stops after
// the first rows, and rows outside the scope are never read for their text.
constexpr std::string_view kSubstring = TL_HIT_COLUMNS
    "substr(a.content_text, max(1, instr(lower(a.content_text), lower(?3)) - " TL_WINDOW_BEFORE
    "), " TL_WINDOW_CHARS
    ") AS snippet, instr(lower(a.content_text), lower(?3)) AS hit_at "
    "FROM articles a INDEXED BY idx_articles_search_newest JOIN feeds f ON f.id = a.feed_id "
    "WHERE (?4 IS NULL OR a.feed_id = ?4) AND (?5 = 0 OR a.read = 0) AND (?6 = 0 OR a.starred = 1) "
    "AND (?7 IS NULL OR a.ai_tag = ?7) AND (?8 IS NULL OR f.folder_id = ?8) "
    "AND (?9 = 0 OR a.last_read_at IS NOT NULL) AND (?10 IS NULL OR f.account_id = ?10) "
    "AND (?11 = 0 OR f.account_id IS NULL) AND (?12 IS NULL OR a.published_at >= ?12) "
    "AND (f.url NOT LIKE 'ebook://%' OR (?4 IS NOT NULL AND a.feed_id = ?4)) "
    "AND (a.title LIKE ?1 ESCAPE '\\' OR a.content_text LIKE ?1 ESCAPE '\\') "
    "AND " TL_ALL_PATTERNS("?13") " ORDER BY a.published_at DESC NULLS LAST, a.id DESC LIMIT ?2";

// The articles the index does not hold yet (ids in (?13, ?14]), newest first: the first long
// word's pattern ?15 and every other word's in ?1 (a trigram phrase matches where its text
// occurs, ASCII case folded as LIKE does), the excerpt's window around that word, ?3. The rows
// are walked by id and their text read only once the scope lets them through.
constexpr std::string_view kUnindexed = TL_HIT_COLUMNS
    "substr(a.content_text, max(1, instr(lower(a.content_text), lower(?3)) - " TL_WINDOW_BEFORE
    "), " TL_WINDOW_CHARS
    ") AS snippet, instr(lower(a.content_text), lower(?3)) AS hit_at "
    "FROM articles a NOT INDEXED CROSS JOIN feeds f ON f.id = a.feed_id "
    "WHERE a.id > ?13 AND a.id <= ?14 "
    "AND (?4 IS NULL OR a.feed_id = ?4) AND (?5 = 0 OR a.read = 0) AND (?6 = 0 OR a.starred = 1) "
    "AND (?7 IS NULL OR a.ai_tag = ?7) AND (?8 IS NULL OR f.folder_id = ?8) "
    "AND (?9 = 0 OR a.last_read_at IS NOT NULL) AND (?10 IS NULL OR f.account_id = ?10) "
    "AND (?11 = 0 OR f.account_id IS NULL) AND (?12 IS NULL OR a.published_at >= ?12) "
    "AND (f.url NOT LIKE 'ebook://%' OR (?4 IS NOT NULL AND a.feed_id = ?4)) "
    "AND (a.title LIKE ?15 ESCAPE '\\' OR a.content_text LIKE ?15 ESCAPE '\\') "
    "AND " TL_ALL_PATTERNS("?1") " ORDER BY a.id DESC LIMIT ?2";

// The index holds the title too, so titles are matched without reading the rows.
constexpr std::string_view kTitles =
    "SELECT a.id, a.feed_id, f.title AS feed_title, a.title, a.author, a.published_at, "
    "a.read, a.starred, a.pinned, a.summary, " TL_IMAGE_URL
    ", a.last_read_at "
    "FROM articles a INDEXED BY idx_articles_search_title JOIN feeds f ON f.id = a.feed_id "
    "WHERE a.title LIKE ?1 ESCAPE '\\' AND " TL_SCOPE_FROM_3
    " ORDER BY a.pinned DESC, a.published_at DESC NULLS LAST, a.id DESC LIMIT ?2";

#undef TL_IMAGE_URL
#undef TL_HIT_COLUMNS
#undef TL_SCOPE_FROM_3
#undef TL_ALL_PATTERNS
#undef TL_FULLTEXT
#undef TL_WINDOW_BEFORE
#undef TL_WINDOW_CHARS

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

std::string ascii_folded(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Wraps each occurrence of a term (ASCII case folded, as LIKE matches) outside
// the marks `text` already holds in "<mark>" and "</mark>".
std::string mark_terms(std::string_view text, const std::vector<std::string>& terms) {
  constexpr std::string_view kOpen = "<mark>";
  constexpr std::string_view kClose = "</mark>";
  const std::string folded = ascii_folded(text);
  std::vector<std::string> folded_terms;
  for (const std::string& term : terms)
    if (!term.empty()) folded_terms.push_back(ascii_folded(term));
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text.substr(pos).starts_with(kOpen)) {
      const std::size_t close = text.find(kClose, pos);
      const std::size_t end = close == std::string_view::npos ? text.size() : close + kClose.size();
      out.append(text.substr(pos, end - pos));
      pos = end;
      continue;
    }
    std::size_t longest = 0;
    for (const std::string& term : folded_terms)
      if (term.size() > longest && folded.compare(pos, term.size(), term) == 0)
        longest = term.size();
    if (longest > 0) {
      out.append(kOpen);
      out.append(text.substr(pos, longest));
      out.append(kClose);
      pos += longest;
      continue;
    }
    // Whole characters only, so a term never starts inside one.
    std::size_t next = pos;
    util::utf8::decode(text, next);
    out.append(text.substr(pos, next - pos));
    pos = next;
  }
  return out;
}

bool is_space_at(std::string_view text, std::size_t pos) {
  std::size_t next = pos;
  return util::utf8::is_white_space(util::utf8::decode(text, next));
}

// The excerpt of a short-word hit: about kExcerptChars characters of
// `window` with the hit kContextBefore characters in, cut at word boundaries
// where the text has them, "…" where it was cut. `hit` counts characters into
// `window` (nullopt: the words were only in the title); `at_start` says the
// window begins the text.
std::string short_word_excerpt(std::string_view window, std::optional<std::size_t> hit,
                               bool at_start) {
  std::vector<std::size_t> starts;  // the byte offset of each character, then the end
  std::size_t pos = 0;
  while (pos < window.size() && starts.size() < kWindowChars) {
    starts.push_back(pos);
    util::utf8::decode(window, pos);
  }
  const bool goes_on = pos < window.size();
  const std::size_t chars = starts.size();
  starts.push_back(pos);
  const auto space = [&](std::size_t i) { return is_space_at(window, starts[i]); };

  const std::size_t hit_at = hit ? std::min(*hit, chars) : 0;
  std::size_t first = hit_at > kContextBefore ? hit_at - kContextBefore : 0;
  std::size_t last = std::min(chars, first + kExcerptChars);
  const bool cut_before = first > 0 || !at_start;
  const bool cut_after = last < chars || goes_on;
  // Not from inside a word, unless the word is long (or the text has no spaces).
  if (cut_before && !(first > 0 && space(first - 1))) {
    for (std::size_t i = first; i < std::min(hit_at, first + kContextBefore / 2); ++i) {
      if (space(i)) {
        first = i + 1;
        break;
      }
    }
  }
  if (last < chars && !space(last)) {
    for (std::size_t i = last; i > hit_at + 1; --i) {
      if (space(i - 1)) {
        last = i - 1;
        break;
      }
    }
  }
  std::string out;
  if (cut_before) out += "…";
  out.append(window.substr(starts[first], starts[last] - starts[first]));
  if (cut_after) out += "…";
  return out;
}

// The excerpt of a window the statement cut around `hit_at`, the 1-based character position of
// the first hit in the text (0: the words were only in the title).
std::string window_excerpt(std::string_view window, std::int64_t hit_at) {
  // The window starts kWindowBefore characters before the hit, or at the text's start.
  const std::int64_t window_start =
      std::max<std::int64_t>(1, hit_at - static_cast<std::int64_t>(kWindowBefore));
  std::optional<std::size_t> hit;
  if (hit_at > 0) hit = static_cast<std::size_t>(hit_at - window_start);
  return short_word_excerpt(window, hit, window_start == 1);
}

// Whether the scope lets nearly every article through, so that the index's best hits are
// nearly all the scope's.
bool is_wide(const ArticleScope& scope) {
  return !scope.feed_id && !scope.folder_id && !scope.account_id && !scope.tag && !scope.unread &&
         !scope.starred && !scope.recent && !scope.since;
}

// The best `room` hits of the scope from the index's best candidates, or nullopt where the
// candidates may not hold them all (the scope left too few of them).
Result<std::optional<std::vector<ArticleSearchItem>>> rank_from_candidates(
    db::Connection& tx, const detail::SearchPlan& plan, const ArticleScope& scope,
    std::int64_t room) {
  const std::int64_t wanted = room * kCandidatesPerHit;
  const std::vector<std::int64_t> candidates =
      TRY(db::query_all(tx, kRankedCandidates, db::column<std::int64_t>("id"), plan.match, wanted));
  nlohmann::json ids = candidates;
  const std::vector<std::int64_t> page =
      TRY(db::query_all(tx, kCandidatesInScope, db::column<std::int64_t>("id"), plan.others, room,
                        scope.feed_id, scope.unread, scope.starred, scope.tag, scope.folder_id,
                        scope.recent, scope.account_id, scope.local_only, scope.since, ids.dump()));
  const bool complete = static_cast<std::int64_t>(candidates.size()) < wanted;
  if (static_cast<std::int64_t>(page.size()) < room && !complete) return std::nullopt;
  return std::optional<std::vector<ArticleSearchItem>>(TRY(db::query_all(
      tx, kPageHits, decode_article_search_item, plan.match, nlohmann::json(page).dump())));
}

}  // namespace

namespace detail {

const std::string_view kFulltextSearchSql = kFulltext;
const std::string_view kFulltextUnreadSearchSql = kFulltextUnread;
const std::string_view kSubstringSearchSql = kSubstring;
const std::string_view kUnindexedSearchSql = kUnindexed;
const std::string_view kTitleSearchSql = kTitles;

std::optional<SearchPlan> plan_search(std::string_view query) {
  std::string storage;
  std::vector<std::string_view> short_words;
  SearchPlan plan;
  for (const std::string_view word : words(query, storage)) {
    if (util::utf8::count_scalars(word) < kShortestIndexed) {
      short_words.push_back(word);
      plan.short_words.emplace_back(word);
      continue;
    }
    if (plan.fulltext) plan.match += ' ';
    plan.match += quote_term(word);
    plan.fulltext = true;
    plan.long_words.emplace_back(word);
  }
  if (!plan.fulltext && short_words.empty()) return std::nullopt;
  auto others = short_words.begin();
  if (!plan.fulltext) {
    // The excerpt is cut around the first word; the scan tests the longest word first, as it is
    // the one most rows lack (a CJK word's three bytes a character before a Latin one's), so the
    // other words are tested on few rows.
    plan.first_word = std::string(*others);
    std::stable_sort(short_words.begin(), short_words.end(),
                     [](std::string_view x, std::string_view y) { return x.size() > y.size(); });
    plan.pattern = like_pattern(*others);
    ++others;
  }
  if (plan.fulltext) {
    plan.pattern = like_pattern(plan.long_words.front());
    nlohmann::json patterns = nlohmann::json::array();
    for (std::size_t i = 1; i < plan.long_words.size(); ++i)
      patterns.push_back(like_pattern(plan.long_words[i]));
    for (const std::string_view word : short_words) patterns.push_back(like_pattern(word));
    if (!patterns.empty())
      plan.rest = patterns.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
    // One snapshot for both parts, so that a row the indexer takes in meanwhile is found once.
    auto tx = TRY(pool.begin(db::TxMode::Deferred));
    const std::int64_t watermark = TRY(db::query_value<std::int64_t>(
        *tx,
        "SELECT coalesce((SELECT CAST(value AS INTEGER) FROM settings WHERE key = ?),"
        " 9223372036854775807)",
        search_index::kWatermarkKey));
    const std::int64_t newest =
        TRY(db::query_value<std::int64_t>(*tx, "SELECT coalesce(max(id), 0) FROM articles"));
    std::vector<std::string> marked = plan->long_words;
    marked.insert(marked.end(), plan->short_words.begin(), plan->short_words.end());
    const auto decode_unindexed = [&](const db::Row& row) -> Result<ArticleSearchItem> {
      ArticleSearchItem item = TRY(decode_article_search_item(row));
      item.snippet =
          mark_terms(window_excerpt(item.snippet, TRY(row.get<std::int64_t>("hit_at"))), marked);
      return item;
    };
    std::vector<ArticleSearchItem> hits;
    const auto deadline = std::chrono::steady_clock::now() + kUnindexedScanBudget;
    for (std::int64_t high = newest;
         high > watermark && static_cast<std::int64_t>(hits.size()) < limit;) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      const std::int64_t low =
          high - watermark > kUnindexedChunk ? high - kUnindexedChunk : watermark;
      auto found = TRY(db::query_all(
          *tx, kUnindexed, decode_unindexed, plan->rest,
          limit - static_cast<std::int64_t>(hits.size()), plan->long_words.front(), scope.feed_id,
          scope.unread, scope.starred, scope.tag, scope.folder_id, scope.recent, scope.account_id,
          scope.local_only, scope.since, low, high, plan->pattern));
      for (ArticleSearchItem& hit : found) hits.push_back(std::move(hit));
      high = low;
    }
    const std::int64_t room = limit - static_cast<std::int64_t>(hits.size());
    if (room <= 0) return hits;
    std::optional<std::vector<ArticleSearchItem>> best;
    if (is_wide(scope)) best = TRY(rank_from_candidates(*tx, *plan, scope, room));
    auto ranked = best ? std::move(*best)
                       : TRY(db::query_all(*tx, scope.unread ? kFulltextUnread : kFulltext,
                                           decode_article_search_item, plan->match, room,
                                           scope.feed_id, scope.unread, scope.starred, scope.tag,
                                           scope.folder_id, scope.recent, scope.account_id,
                                           scope.local_only, scope.since, plan->others));
    // The index marks only its own words; the short ones beside them get theirs here.
    for (ArticleSearchItem& hit : ranked) {
      if (!plan->short_words.empty()) hit.snippet = mark_terms(hit.snippet, plan->short_words);
      hits.push_back(std::move(hit));
    }
    return hits;
  }
  return pool::query_all(
      pool, kSubstring,
      [&](const db::Row& row) -> Result<ArticleSearchItem> {
        ArticleSearchItem item = TRY(decode_article_search_item(row));
        item.snippet = mark_terms(
            window_excerpt(item.snippet, TRY(row.get<std::int64_t>("hit_at"))), plan->short_words);
        return item;
      },
      plan->pattern, limit, plan->first_word, scope.feed_id, scope.unread, scope.starred, scope.tag,
      scope.folder_id, scope.recent, scope.account_id, scope.local_only, scope.since, plan->others);
}

Result<std::vector<ArticleListItem>> search_titles(const Pool& pool, std::string_view query,
                                                   const ArticleScope& scope, std::int64_t limit) {
  return pool::query_all(pool, kTitles, decode_article_list_item, like_pattern(query), limit,
                         scope.feed_id, scope.unread, scope.starred, scope.tag, scope.folder_id,
                         scope.recent, scope.account_id, scope.local_only, scope.since);
}

}  // namespace store::articles
