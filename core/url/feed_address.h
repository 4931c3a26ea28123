// The feed address to store for what a user typed, pasted or imported. Low in
// the tree so that both the feeds store and the fetching code can use it. Pure;
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace url::feed_address {

// The public RSSHub instance that "rsshub://" addresses point to unless the
// caller names another host.
inline constexpr std::string_view kDefaultRsshubHost = "rsshub.app";

// The feed address to store for `text`; never fails and never validates.
// Trims Unicode white space, then trailing closing quotes and full-width
// punctuation (’ ” ！ ， ； ？ 、 。); then, by case-sensitive prefix:
//   "rsshub://rest" -> "https://{rsshub_host}/rest"
//   "feed://rest"   -> "https://rest"
//   "feed:rest"     -> rest, with "https://" in front unless it starts "scheme://"
//   anything starting "scheme://" stays as it is; anything else (a "://" later
//   on, in a query say, included) gets "https://".
std::string normalize_url(std::string_view text, std::string_view rsshub_host = kDefaultRsshubHost);

// True when the address normalize_url stores for `text` starts with
// "ebook://" in any ASCII case: such rows are the bookshelf's, made only by
// the book import, and removing one removes the book's files.
bool is_book_address(std::string_view text);

// Why an address is refused as a subscription.
inline constexpr std::string_view kEmptyText = "订阅地址为空";
inline constexpr std::string_view kUnfetchableText = "只能订阅 http 或 https 地址";
// Far longer than any feed's address; every feed list carries each one.
inline constexpr std::size_t kMaxAddressBytes = 8 * 1024;
inline constexpr std::string_view kAddressTooLongText = "订阅地址超过 8192 字节上限";
// An address whose host no resolver would look up (none written, a label
// of more than 63 bytes, a name of more than 253).
inline constexpr std::string_view kNoHostText = "订阅地址的主机名无效";

// The address to store for `text` (normalize_url's), checked as it will be
// stored, since the refresh fetches exactly that text: it must be an http or
// https URL whose host is written after "//" and is one a resolver takes.
// A scheme written in `text` other than those (and "feed:", "rsshub:") is
// refused before normalize_url would put "https://" in front of it; a
// "host:port" start is no scheme. Fails with Url carrying kEmptyText,
// kAddressTooLongText, kUnfetchableText or kNoHostText.
Result<std::string> checked_address(std::string_view text,
                                    std::string_view rsshub_host = kDefaultRsshubHost);

}  // namespace url::feed_address
