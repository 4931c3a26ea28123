// Opening an article for reading: get_article and fetch_fulltext, both answering the stored
// article with a display copy of its content. Tasks; fetch_fulltext blocks on the article's page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/lib/command_context.h"
#include "core/store/articles.h"
#include "core/store/pool.h"

namespace commands::article_detail {

// The reply of "文章不存在: {id}", a plain text rather than an Error.
std::string missing_article_text(std::int64_t id);

// `article` with `sanitized_html`: its content_html sanitised against its link, then, when its
// feed routes media through the image proxy, with the media addresses rewritten to `proxy_origin`.
// A feed that no longer exists gets no rewrite. Fails with the feed lookup's Db error.
Result<store::ArticleDetail> article_detail(store::Article article, const store::Pool& pool,
                                            std::string_view proxy_origin);

void register_article_detail_commands(lib::CommandTable& table);

}  // namespace commands::article_detail
