// Full text of stored articles: fetches an article's web page, extracts its
// main readable content and stores that in place of the teaser the feed
// delivered, carrying the feed's audio and video over. Every call records that
// it was tried (`articles.fulltext_fetched`), so automatic callers never try an
// article twice. Any thread; fetch_article_fulltext blocks for one request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/feed/fetch.h"
#include "core/store/pool.h"

namespace feed::fulltext {

// The texts of Error::fulltext this module fails with.
inline constexpr std::string_view kNoLinkText = "文章无原文链接";
inline constexpr std::string_view kNotModifiedText = "响应为空";
inline constexpr std::string_view kEmptyContentText = "正文提取为空";
inline constexpr std::string_view kNothingExtractedText = "原页没有提取到正文，保留订阅源内容";

// The sanitised main content of the page `html`, whose links resolve against
// `url`. Noscript tags are dropped first (their content stays), so images shown
// only without scripts are found. Fails with Error::fulltext carrying
// kEmptyContentText when the main content is empty or white space, or the
// extractor's own message when it refuses the page.
Result<std::string> extract_readable(std::string html, std::string_view url);

// Fetches the article's link (http and https only, no conditional headers,
// the shared client's body cap), extracts it and stores it as the article's
// content_html and content_text, with fulltext_fetched = 1.
// Fails, changing nothing, with Db, or NotFound "article {id}" for an unknown
// id. Every other failure sets fulltext_fetched = 1 first and leaves the content
// as it was: Fulltext (the texts above or the extractor's message), Net (an
// unusable address, transport failures, a body over the cap), HttpStatus for a
// status outside 2xx and 304. A Db failure while setting the flag is returned
// instead of the failure that led to it.
Result<void> fetch_article_fulltext(const store::Pool& pool, const fetch::SharedHttpClient& client,
                                    std::int64_t id);

// How many of a refresh's new articles get their full text.
inline constexpr std::size_t kNewArticleLimit = 10;

// Full texts for the first ten of `ids` (articles a refresh has just inserted), one after
// another. A failure of one article is dropped and the next is taken. Never fails.
void fetch_new_fulltexts(const store::Pool& pool, const fetch::SharedHttpClient& client,
                         std::span<const std::int64_t> ids);

// `html` without noscript start and end tags (any case, attributes and all),
// as sanitize::unwrap_noscript removes them; what they enclosed stays. Never
// fails.
std::string strip_noscript_tags(std::string_view html);

}  // namespace feed::fulltext
