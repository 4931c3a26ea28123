// Article search: the full-text and substring search of titles and plain text, the title
// search, and the two ways user text is made literal (LIKE patterns, full-text phrases). Part
// of store::articles, kept in a file of its own. Each search borrows one pooled connection for
// one statement; call from any thread but the event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/store/articles.h"
#include "core/store/pool.h"

namespace store::articles {

// How long a full-text search looks through the articles the index does not hold yet; what it
// leaves is found once the index has taken it in.
inline constexpr std::chrono::milliseconds kUnindexedScanBudget{500};

// The text with "\", "%" and "_" escaped by "\" (backslashes first), for LIKE ... ESCAPE '\'.
std::string escape_like(std::string_view text);

// The White_Space-separated words of the query, each as one quoted full-text phrase (inner
// double quotes doubled), in query order. No word can act as an operator. Never fails.
std::vector<std::string> quote_fts_terms(std::string_view query);

// Searches titles and plain text for every word of the trimmed query within the scope, at most
// `limit` hits. Words of three or more characters go to the trigram index, shorter words (which
// the index cannot match) are matched as substrings beside them: with a long word the hits are
// by relevance, best first, with the index's excerpt, after the hits among the articles the
// index does not hold yet, which are looked at newest first as substrings (excerpt as below)
// for at most kUnindexedScanBudget, so that a search never waits for the index to catch up
// and writes nothing; with short words only, newest first
// (undated last) with about 120 characters around the first word's first occurrence (ASCII
// case folded), about 30 before it, cut at word boundaries, "…" where cut. Short words are
// marked in every excerpt as the index marks its own. An empty query answers no hits without
// a statement. `sort_asc` is ignored. Fails with Db.
Result<std::vector<ArticleSearchItem>> search_articles(const Pool& pool, std::string_view query,
                                                       const ArticleScope& scope,
                                                       std::int64_t limit);

// The scope's articles whose title contains the query as it is (not trimmed; empty matches
// every title), pinned first, then newest first, at most `limit`. Fails with Db.
Result<std::vector<ArticleListItem>> search_titles(const Pool& pool, std::string_view query,
                                                   const ArticleScope& scope, std::int64_t limit);

namespace detail {
// Statement texts and what search_articles binds to them, for checks against the shell.
extern const std::string_view kFulltextSearchSql;
extern const std::string_view kFulltextUnreadSearchSql;
extern const std::string_view kSubstringSearchSql;
extern const std::string_view kUnindexedSearchSql;
extern const std::string_view kTitleSearchSql;
struct SearchPlan {
  bool fulltext = false;
  std::string match;                     // fulltext: the quoted long words
  std::string pattern;                   // the first word's pattern (fulltext: first long word)
  std::string first_word;                // substring: the first word, for the excerpt
  std::optional<std::string> others;     // JSON array of the other short words' patterns, or none
  std::vector<std::string> short_words;  // every short word, to mark in the excerpts
  std::vector<std::string> long_words;   // fulltext: the index's words, in query order
  std::optional<std::string> rest;       // fulltext: JSON array of the other words' patterns
};
// nullopt for a query without words.
std::optional<SearchPlan> plan_search(std::string_view query);
}  // namespace detail

}  // namespace store::articles
