// What the store benchmarks share: the farm's articles as a refresh stores
// them, and the plain substring scan their searches stand beside.
#pragma once

#include <cstdint>
#include <string>

#include "bench/check.h"
#include "bench/farm_server.h"
#include "core/store/articles.h"
#include "core/store/search.h"
#include "core/store/store.h"

namespace bench_support {

// Item `i` of feed `feed` with the farm's text (about 2 KB), linked below
// `link_base`; a publication time an hour apart within a feed, newest first.
inline store::articles::NewArticle farm_article(std::int64_t feed, std::int64_t i,
                                                const std::string& link_base) {
  const auto seed = (static_cast<std::uint64_t>(feed) << 32) | static_cast<std::uint64_t>(i);
  const std::string id = std::to_string(feed) + "-" + std::to_string(i);
  store::articles::NewArticle e;
  e.guid = "farm-" + id;
  e.link = link_base + id;
  e.title = "Item " + id + ": " + bench_farm::farm_words(seed, 40);
  e.published_at = 1'765'000'000 - i * 3600;
  e.content_text = bench_farm::farm_words(seed + 1, 2000);
  e.content_html = "<p>" + e.content_text + "</p>";
  e.summary = e.content_text.substr(0, 240);
  return e;
}

// The peer of a search: how many articles hold `query` in their title or
// text, by one plain substring scan of every row, no index.
inline std::int64_t like_scan_count(const store::Pool& pool, const char* query) {
  const std::string pattern = "%" + store::articles::escape_like(query) + "%";
  return check(store::pool::query_value<std::int64_t>(
                   pool,
                   "SELECT COUNT(*) FROM articles WHERE title LIKE ?1 ESCAPE '\\'"
                   " OR content_text LIKE ?1 ESCAPE '\\'",
                   pattern),
               "scan");
}

}  // namespace bench_support
