// Remote items and subscriptions in one shape for all four services: the
// decoders of the items (articles) and of the subscription lists. They never
// fail: what is missing or of another type reads as empty text, no time or
// false. Pure functions over parsed replies; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"

namespace account {

struct RemoteEntry {
  std::string remote_id;  // also the stored article's guid
  std::string remote_feed_id;
  std::string link;
  std::string title;
  std::string author;
  std::optional<std::int64_t> published;
  std::string content_html;
  std::string content_text;
  std::string summary;  // always empty for remote items
  bool read = false;
  bool starred = false;
};

struct RemoteFeed {
  std::string id;
  std::string url;
  std::string title;
  std::string site_url;
  std::string group;
};

// The text nodes of `html` parsed as a fragment, joined with one space,
// nothing trimmed or collapsed.
std::string fragment_text(std::string_view html);

// The common step: link, title, author and published from the item's "url",
// "title", "author" and "published" members.
RemoteEntry entry_from_json(std::string remote_id, std::string remote_feed_id,
                            const json::Value& item, std::string content_html, bool read,
                            bool starred);

// "2024-01-02T03:04:05.123+08:00" as Unix seconds; none when unreadable.
std::optional<std::int64_t> parse_miniflux_time(std::string_view text);

namespace fever {
RemoteEntry item_from_json(const json::Value& item);
// The "feeds" of `feeds_reply`, groups taken from `groups_reply`.
std::vector<RemoteFeed> feeds_from_json(const json::Value& feeds_reply,
                                        const json::Value& groups_reply);
// Whether a "feeds_groups" element's comma-separated "feed_ids" holds `id`.
bool lists_feed(const json::Value& feeds_group, std::string_view id);
}  // namespace fever

namespace miniflux {
RemoteEntry entry_from_json(const json::Value& item);
std::vector<RemoteFeed> feeds_from_json(const json::Value& list);
}  // namespace miniflux

namespace ttrss {
RemoteEntry headline_from_json(const json::Value& item);
// Only feeds whose "id" is an integer above 0; groups from `categories`.
std::vector<RemoteFeed> feeds_from_json(const json::Value& feeds, const json::Value& categories);
}  // namespace ttrss

namespace greader {
RemoteEntry item_from_json(const json::Value& item);
// The elements of `reply`'s "subscriptions".
std::vector<RemoteFeed> feeds_from_json(const json::Value& reply);
}  // namespace greader

}  // namespace account
