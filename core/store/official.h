// The announcement feed: the one built-in subscription every installation
// carries, a system feed (`is_system` = 1) kept pinned and outside folders and
// accounts. The set-up step ensures it once per start; feed commands guard it.
// Any thread; each call borrows one pooled connection per statement.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error/error.h"
#include "core/store/feeds.h"
#include "core/store/pool.h"

namespace store::official {

// Where the maker publishes the announcement RSS document. The article upsert
// recognises the announcement feed by this URL together with `is_system`.
inline constexpr std::string_view kAnnouncementsFeedUrl =
    "https://tessaloom.app/announcements/rss.xml";
inline constexpr std::string_view kAnnouncementsFeedTitle = "Tessaloom 公告";

// Creates the announcement feed (pinned, system) or turns the existing row with its URL
// into it: pinned, system, outside folders and accounts, every other column kept.
// Returns the row. Fails with Db.
Result<feeds::Feed> ensure_announcements_feed(const Pool& pool);

// Succeeds unless `feed_id` names a system feed (SystemFeed); an unknown id succeeds.
// Fails with Db when the feed cannot be read.
Result<void> ensure_not_system_feed(const Pool& pool, std::int64_t feed_id);

}  // namespace store::official
