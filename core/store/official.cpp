/*
 * Upserts the built-in feed in a single statement and offers the check that turns away operations
 * on system feeds.
 */
#include "core/store/official.h"

#include "core/util/util.h"

namespace store::official {

Result<feeds::Feed> ensure_announcements_feed(const Pool& pool) {
  // DO UPDATE makes RETURNING yield the row on a conflict too; with DO NOTHING a second start
  // would get none.
  auto feed = TRY(pool::query_one(
      pool,
      "INSERT INTO feeds(url,title,created_at,is_system,pinned) VALUES(?,'Tessaloom 公告',?,1,1)"
      " ON CONFLICT(url) DO UPDATE SET is_system=1,pinned=1,folder_id=NULL,account_id=NULL"
      " RETURNING *",
      feeds::decode_feed, kAnnouncementsFeedUrl, util::unix_now()));
  if (!feed) return db::no_rows_error();
  return std::move(*feed);
}

Result<void> ensure_not_system_feed(const Pool& pool, std::int64_t feed_id) {
  const auto feed = TRY(feeds::get(pool, feed_id));
  if (feed && feed->is_system) return Error::system_feed();
  return error::ok();
}

}  // namespace store::official
