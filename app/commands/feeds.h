// The subscription, per-feed option and bookshelf commands: list, add and
// remove feeds, the eleven option commands, and the book list, metadata and
// cover commands. Tasks; each store call borrows a pooled connection and no
// command holds a lock or a transaction across its statements.
#pragma once

#include <string>
#include <string_view>

#include "app/lib/command_context.h"
#include "core/error/error.h"

namespace commands::feeds {

// Why add_feed and the OPML import refuse a bookshelf address.
inline constexpr std::string_view kBookAddressText =
    "ebook:// 是书架上的书的地址，不能作为订阅添加；请用「导入电子书」";

// What a failed fetch of a feed says about its address: the family's lead
// and the status or the parser's words, with what they mean for the address
// (nothing there, refused, a file that is no feed); other failures as
// error::error_message words them. The subscribe dialog shows it after its
// first fetch.
std::string fetch_failure_text(const Error& e);

// list_feeds, add_feed, remove_feed, set_feed_muted, set_feed_media_proxy,
// set_feed_favorite, set_feed_pinned, set_feed_folder, set_feed_order,
// set_feed_interval, set_feed_parse_mode, set_feed_image_preview,
// set_image_preview_default, get_image_preview_default, list_books,
// update_book_meta, set_book_cover.
void register_feed_commands(lib::CommandTable& table);

}  // namespace commands::feeds
