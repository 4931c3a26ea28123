// The feed address to store for what a user typed, pasted or imported. Low in
// the tree so that both the feeds store and the fetching code can use it. Pure;
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace url::feed_address {

// The public RSSHub instance that "rsshub://" addresses point to unless the
// caller names another host.
inline constexpr std::string_view kDefaultRsshubHost = "rsshub.app";

// The feed address to store for `text`; never fails and never validates.
// Trims Unicode white space, then trailing closing quotes and full-width
// punctuation (’ ” ！ ， ； ？ 、 。); then, by case-sensitive prefix:
//   "rsshub://rest" -> "https://{rsshub_host}/rest"
//   "feed://rest"   -> "https://rest"
//   "feed:rest"     -> rest, with "https://" in front when rest holds no "://"
//   anything holding "://" stays as it is; anything else gets "https://".
std::string normalize_url(std::string_view text, std::string_view rsshub_host = kDefaultRsshubHost);

// True when the address normalize_url stores for `text` starts with
// "ebook://" in any ASCII case: such rows are the bookshelf's, made only by
// the book import, and removing one removes the book's files.
bool is_book_address(std::string_view text);

}  // namespace url::feed_address
