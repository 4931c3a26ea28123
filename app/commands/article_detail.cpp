/*
 * Builds the reading view's reply: the stored article together with a cleaned copy of its HTML.
 * Both commands end in open_article, which reads the row by id and passes it to article_detail;
 * that looks up the feed to decide whether media addresses in the copy are rewritten.
 */
#include "app/commands/article_detail.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "core/feed/fulltext.h"
#include "core/feed/proxy.h"
#include "core/feed/sanitize.h"
#include "core/store/feeds.h"
#include "shell/shell.h"

namespace commands::article_detail {

using lib::Invocation;
using lib::Outcome;
using lib::dispatch::Mode;

namespace {

constexpr std::string_view kProxyScheme = "viruvi";

// The reading view's answer for `id` as it is stored now.
Outcome open_article(Invocation& inv, std::int64_t id) {
  const store::Pool& pool = inv.context().state->store;
  auto article = store::articles::get_with_feed_title(pool, id);
  if (!article.ok()) return Outcome::error(article.error());
  // The lookup can succeed and still find no row; that case gets the plain text, while a failed
  // lookup keeps its Error.
  if (!*article) return Outcome::failure(missing_article_text(id));
  return Outcome::from(
      article_detail(std::move(**article), pool, inv.context().app.scheme_origin(kProxyScheme)));
}

}  // namespace

std::string missing_article_text(std::int64_t id) { return "文章不存在: " + std::to_string(id); }

Result<store::ArticleDetail> article_detail(store::Article article, const store::Pool& pool,
                                            std::string_view proxy_origin) {
  const std::optional<store::feeds::Feed> feed = TRY(store::feeds::get(pool, article.feed_id));
  // Only the sanitised copy is proxied: the raw content goes back as stored.
  std::string sanitized = feed::sanitize::sanitize_html(
      article.content_html, article.link,
      feed && feed->media_proxy ? std::optional<std::string_view>(proxy_origin) : std::nullopt);
  store::ArticleDetail detail;
  // Fills the inherited article fields and leaves sanitized_html to the next line. The move gives
  // up `article`, so the sanitised copy has to be made from its content and link before this
  // point.
  static_cast<store::Article&>(detail) = std::move(article);
  detail.sanitized_html = std::move(sanitized);
  return detail;
}

void register_article_detail_commands(lib::CommandTable& table) {
  table.add("get_article", Mode::Task, [](Invocation& inv) {
    const auto id = ARG(inv.arg<std::int64_t>("articleId"));
    return open_article(inv, id);
  });

  table.add("fetch_fulltext", Mode::Task, [](Invocation& inv) {
    const auto id = ARG(inv.arg<std::int64_t>("articleId"));
    const auto& state = *inv.context().state;
    // Fetched again even when fetched before; a failure is the whole answer.
    auto fetched = feed::fulltext::fetch_article_fulltext(state.store, state.http, id);
    if (!fetched.ok()) return Outcome::error(fetched.error());
    // Reads the row again, so the reply shows what the store holds after the fetch, or the
    // missing-article text if the row has gone meanwhile.
    return open_article(inv, id);
  });
}

}  // namespace commands::article_detail
