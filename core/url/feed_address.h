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

}  // namespace url::feed_address
