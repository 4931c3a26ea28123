/*
 * Checks how the announcements feed is set up and protected, on a migrated store in a temporary
 * directory. Ensuring the feed is tried from three states: no row, a row from an earlier call that
 * was changed since, and a row with the same URL that belongs to a folder and an account. The last
 * test then checks that the guard and the delete operation refuse this feed and let others
 * through.
 */
#include "core/store/official.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/store/feeds.h"
#include "tests/core/store/open_store.h"

namespace core_store_official_test {

namespace {

namespace official = store::official;

class AnnouncementFeedTest : public testing_support::OpenStore {
 protected:
  // On failure the test is marked as failed and goes on with a default Feed, so later expectations
  // may fail as a consequence.
  store::Feed ensure() {
    auto feed = official::ensure_announcements_feed(pool_);
    EXPECT_TRUE(feed.ok()) << feed.error().text();
    return feed.ok() ? *feed : store::Feed{};
  }
};

TEST_F(AnnouncementFeedTest, FirstEnsureCreatesThePinnedSystemFeedAndLaterOnesKeepIt) {
  const auto first = ensure();
  EXPECT_EQ(first.url, official::kAnnouncementsFeedUrl);
  EXPECT_EQ(first.title, "Tessaloom 公告");
  EXPECT_TRUE(first.is_system);
  EXPECT_TRUE(first.pinned);
  EXPECT_FALSE(first.folder_id || first.account_id);
  EXPECT_EQ(first.refresh_interval, 1800);
  EXPECT_EQ(first.parse_mode, "summary");

  // Edits made between two calls must survive: the second call finds the existing row and does not
  // write its defaults over it.
  sql("UPDATE feeds SET muted = 1, title = 'Renamed' WHERE id = ?", first.id);
  const auto second = ensure();
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_TRUE(second.muted);
  EXPECT_EQ(second.title, "Renamed");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM feeds"), 1);
}

TEST_F(AnnouncementFeedTest, UserFeedWithTheUrlBecomesTheSystemFeedOutsideFolders) {
  sql("INSERT INTO folders (id, name, created_at) VALUES (3, 'News', 0)");
  sql("INSERT INTO accounts (id, kind, name, endpoint, created_at) VALUES (4, 'fever', 'f', 'x', "
      "0)");
  // Taking over row 9 keeps its id, title, creation time and sort order, sets the system and
  // pinned flags, and clears folder 3 and account 4.
  sql("INSERT INTO feeds (id, url, title, created_at, folder_id, account_id, sort_order)"
      " VALUES (9, ?, 'Mine', 5, 3, 4, 7)",
      official::kAnnouncementsFeedUrl);
  const auto feed = ensure();
  EXPECT_EQ(feed.id, 9);
  EXPECT_EQ(feed.title, "Mine");
  EXPECT_EQ(feed.created_at, 5);
  EXPECT_EQ(feed.sort_order, 7);
  EXPECT_TRUE(feed.is_system && feed.pinned);
  EXPECT_FALSE(feed.folder_id || feed.account_id);
}

TEST_F(AnnouncementFeedTest, SystemFeedIsGuardedAndCannotBeDeleted) {
  const auto system = ensure().id;
  sql("INSERT INTO feeds (id, url, created_at) VALUES (20, 'https://example.com/rss', 0)");
  EXPECT_TRUE(official::ensure_not_system_feed(pool_, 20).ok());
  // An id without a row passes the guard, which refuses only the system feed and does not check
  // existence.
  EXPECT_TRUE(official::ensure_not_system_feed(pool_, 999).ok());

  // Both calls run while the list is built, before the first check, and must give the same error
  // kind and message.
  for (auto r : {official::ensure_not_system_feed(pool_, system),
                 store::feeds::delete_feed(pool_, system)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(error::Kind::SystemFeed));
    EXPECT_EQ(error::error_message(r.error()), "官方公告订阅源不可删除、取消置顶或移动");
  }
  EXPECT_TRUE(store::feeds::get(pool_, system)->has_value());
  EXPECT_TRUE(store::feeds::delete_feed(pool_, 20).ok());
}

}  // namespace

}  // namespace core_store_official_test
