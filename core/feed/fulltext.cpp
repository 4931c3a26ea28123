/*
 * Replaces an article's stored content with the main text of its web page. The path runs from the
 * stored link through fetch, decoding to UTF-8, noscript removal, extraction and sanitising to a
 * single UPDATE. Once the article has been loaded, failures on the way to that UPDATE pass through
 * flag_and_fail, which marks the attempt and leaves the content alone. The batch function repeats
 * this for a limited number of ids, one after another.
 */
#include "core/feed/fulltext.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/feed/clean.h"
#include "core/feed/media.h"
#include "core/feed/parse.h"
#include "core/feed/readability.h"
#include "core/feed/sanitize.h"
#include "core/store/articles.h"
#include "core/url/url.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace feed::fulltext {
namespace {

// Works on decoded characters, so white space outside ASCII is dropped too. Used only to compare
// texts regardless of spacing.
std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = util::utf8::decode(text, pos);
    if (!util::utf8::is_white_space(c)) out.append(text.substr(start, pos - start));
  }
  return out;
}

Result<std::string> fetch_and_extract(const fetch::SharedHttpClient& client,
                                      const std::string& link) {
  auto address = url::parse(link);
  if (!address.ok() || (address->scheme() != "http" && address->scheme() != "https")) {
    return Error::net("only http and https addresses are fetched: " + link);
  }
  // Empty validators make the request unconditional, because the page itself is needed; a 304 has
  // no body to extract and becomes an error.
  fetch::FetchOutcome outcome = TRY(fetch::fetch(client, link, {}));
  auto* fetched = std::get_if<fetch::Fetched>(&outcome);
  if (fetched == nullptr) return Error::fulltext(std::string(kNotModifiedText));
  std::optional<std::string_view> content_type;
  if (fetched->content_type) content_type = *fetched->content_type;
  std::string page = clean::decode_to_utf8(fetched->body, content_type);
  fetched->body = std::string();  // the decoded copy is all that is needed now
  return extract_readable(std::move(page), link);
}

// Records the attempt, then hands back `failure`, or the store's failure.
Error flag_and_fail(const store::Pool& pool, std::int64_t id, Error failure) {
  auto flagged = store::articles::set_fulltext_fetched(pool, id);
  if (!flagged.ok()) return flagged.error();
  return failure;
}

}  // namespace

std::string strip_noscript_tags(std::string_view html) {
  std::optional<std::string> unwrapped = sanitize::unwrap_noscript(html);
  return unwrapped ? std::move(*unwrapped) : std::string(html);
}

Result<std::string> extract_readable(std::string html, std::string_view url) {
  // Unwrapping comes before extraction so the extractor sees what the tags enclosed. Sanitising
  // comes last, so the returned HTML is the sanitiser's output and not the extractor's.
  html = strip_noscript_tags(html);
  std::string content = TRY(readability::extract_main_content(html, url));
  if (util::utf8::trim(content).empty()) return Error::fulltext(std::string(kEmptyContentText));
  return sanitize::sanitize_html(content, url);
}

Result<void> fetch_article_fulltext(const store::Pool& pool, const fetch::SharedHttpClient& client,
                                    std::int64_t id) {
  std::optional<store::articles::Article> article =
      TRY(store::articles::get_with_feed_title(pool, id));
  if (!article) return Error::not_found("article " + std::to_string(id));
  if (article->link.empty()) {
    return flag_and_fail(pool, id, Error::fulltext(std::string(kNoLinkText)));
  }

  auto extracted = fetch_and_extract(client, article->link);
  if (!extracted.ok()) return flag_and_fail(pool, id, extracted.error());
  std::string html = std::move(extracted).value();

  std::string text = parse::html_to_text(html);
  // A page that yields only the headline counts as nothing extracted: "Big  News" matches the
  // title "Big News" once both are reduced to "BigNews". The test runs before media is added, so
  // the feed's audio or video cannot make an empty page pass.
  if (util::utf8::trim(text).empty() ||
      without_white_space(text) == without_white_space(article->title)) {
    return flag_and_fail(pool, id, Error::fulltext(std::string(kNothingExtractedText)));
  }

  media::append_missing_media(article->content_html, html, article->link);
  // Converted again because `html` may have changed since the first conversion; content_text has
  // to match the HTML stored beside it.
  std::string content_text = parse::html_to_text(html);
  // One statement writes both contents and the flag, so they cannot get out of step.
  TRY(store::pool::execute(pool,
                           "UPDATE articles SET content_html = ?, content_text = ?, "
                           "fulltext_fetched = 1 WHERE id = ?",
                           html, content_text, id));
  return error::ok();
}

void fetch_new_fulltexts(const store::Pool& pool, const fetch::SharedHttpClient& client,
                         std::span<const std::int64_t> ids) {
  // first() requires a count within the span, hence the min: 3 ids give 3 attempts, 25 give 10.
  for (std::int64_t id : ids.first(std::min(ids.size(), kNewArticleLimit))) {
    // Each attempt is recorded in the article itself; one failure must not cost the others.
    (void)fetch_article_fulltext(pool, client, id);
  }
}

}  // namespace feed::fulltext
