/*
 * Exercises the feed store against a real database: insertion, list order and counts, fetch
 * bookkeeping, address rewriting, row decoding and JSON output. Tests write through the store
 * functions or plant rows with plain SQL where those functions offer no way to reach a state, then
 * read back through get or list_with_counts. The fixture shares one counter for generated
 * addresses and guids, and replaces the clock where a test needs exact times. Sorting and the
 * refresh interval depend on rows in the settings table, so tests that loop over settings empty it
 * before each case.
 */
#include "core/store/feeds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.h"
#include "core/store/official.h"
#include "core/util/util.h"
#include "tests/core/store/open_store.h"

namespace core_store_feeds_test {

namespace {

namespace feeds = store::feeds;
using std::nullopt;
using std::optional;
using std::string;

class FeedStoreTest : public testing_support::OpenStore {
 protected:
  // The clock is replaced through a free function and would outlive the fixture. Clearing it here
  // keeps a frozen time out of the next test, even when a failed ASSERT ends the test body early.
  ~FeedStoreTest() override { util::test_only_set_clock({}); }

  // A failed insert is recorded without stopping the test, and the caller gets a default Feed. The
  // error text is read just on failure, because the streamed part is skipped when the expectation
  // holds.
  store::Feed add(std::string_view url, optional<std::int64_t> folder = nullopt) {
    auto feed = feeds::insert(pool_, url, folder);
    EXPECT_TRUE(feed.ok()) << feed.error().text();
    return feed.ok() ? *feed : store::Feed{};
  }

  // Adds a feed with a title and custom position, and `read_flags.size()` articles.
  std::int64_t add_titled(const string& title, std::int64_t sort_order, bool pinned,
                          const std::vector<int>& read_flags = {}) {
    // insert accepts an address and a folder but no title, position or pin, so those are set by a
    // second statement.
    const auto id = add("https://example.com/" + std::to_string(next_++)).id;
    sql("UPDATE feeds SET title = ?, sort_order = ?, pinned = ? WHERE id = ?", title, sort_order,
        pinned, id);
    for (int read : read_flags) add_article(id, read);
    return id;
  }

  // The guid draws on the same counter as the addresses, so articles of one feed never share a
  // guid within a test.
  void add_article(std::int64_t feed_id, int read) {
    sql("INSERT INTO articles (feed_id, guid, created_at, read) VALUES (?, ?, 0, ?)", feed_id,
        "g" + std::to_string(next_++), read);
  }

  std::vector<string> listed_titles() {
    auto list = feeds::list_with_counts(pool_);
    EXPECT_TRUE(list.ok()) << list.error().text();
    std::vector<string> titles;
    if (list.ok())
      for (const auto& f : *list) titles.push_back(f.title);
    return titles;
  }

  // The clock counts in nanoseconds while stored times are in seconds, hence the factor: 100 here
  // is read back as last_fetched_at 100.
  void freeze_clock(std::int64_t seconds) {
    util::test_only_set_clock([seconds] { return seconds * 1'000'000'000; });
  }

  int next_ = 0;
};

// Creation order gives the ids aaa, Bbb, the empty title, zzz, ccc, which is what the "added"
// cases expect. The pinned zzz has the largest position, 5, yet stays ahead of the other ordinary
// feeds in both directions.
TEST_F(FeedStoreTest, ListOrderFollowsModeAndDirectionAfterSystemAndPinned) {
  add_titled("aaa", 2, false);
  add_titled("Bbb", 1, false);
  add_titled("", 2, false);
  add_titled("zzz", 5, true);
  add_titled("ccc", 3, false);
  // Added last, after every other feed, so its first place in the lists comes from being the
  // system feed and not from its age.
  ASSERT_TRUE(store::official::ensure_announcements_feed(pool_).ok());
  const string sys = "Tessaloom 公告";

  using Titles = std::vector<string>;
  // A missing or unrecognised mode sorts by title ignoring case, and a missing or unrecognised
  // direction ascends. Both are matched exactly: "Custom" with "desc" gives the descending title
  // order, and "custom" with "DESC" gives positions 1, 2, 2, 3 upwards.
  const struct {
    optional<string> mode, dir;
    Titles expected;
  } cases[] = {
      {nullopt, nullopt, {sys, "zzz", "", "aaa", "Bbb", "ccc"}},
      {"alpha", "desc", {sys, "zzz", "ccc", "Bbb", "aaa", ""}},
      {"custom", "asc", {sys, "zzz", "Bbb", "aaa", "", "ccc"}},
      // Equal positions keep ascending id order in both directions.
      {"custom", "desc", {sys, "zzz", "ccc", "aaa", "", "Bbb"}},
      {"added", nullopt, {sys, "zzz", "aaa", "Bbb", "", "ccc"}},
      {"added", "desc", {sys, "zzz", "ccc", "", "Bbb", "aaa"}},
      {"Custom", "desc", {sys, "zzz", "ccc", "Bbb", "aaa", ""}},
      {"custom", "DESC", {sys, "zzz", "Bbb", "aaa", "", "ccc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.value_or("-") + "/" + c.dir.value_or("-"));
    // Without this, a case that stores no mode or direction would inherit the row of the case
    // before it.
    sql("DELETE FROM settings");
    set_setting("feed_sort_mode", c.mode);
    set_setting("feed_sort_dir", c.dir);
    EXPECT_EQ(listed_titles(), c.expected);
  }
}

// The flags 0, 1, 0, 1, 1 hold two zeros, so "busy" has 2 unread of 5. A feed without articles
// must still be listed, with zeros. With no sort setting the list goes by title, which makes the
// indexes below predictable.
TEST_F(FeedStoreTest, ListCountsUnreadAndTotalArticlesPerFeed) {
  add_titled("busy", 0, false, {0, 1, 0, 1, 1});
  add_titled("empty", 0, false);
  add_titled("read", 0, false, {1, 1});
  auto list = *feeds::list_with_counts(pool_);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].title, "busy");
  EXPECT_EQ(list[0].unread_count, 2);
  EXPECT_EQ(list[0].total_count, 5);
  EXPECT_EQ(list[1].unread_count, 0);
  EXPECT_EQ(list[1].total_count, 0);
  EXPECT_EQ(list[2].unread_count, 0);
  EXPECT_EQ(list[2].total_count, 2);
}

// Surrounding blanks and trailing ideographic full stops are removed before the address is stored
// and compared. Both repeats therefore reduce to the same address, and the message quotes that
// reduced form, not the text entered.
TEST_F(FeedStoreTest, InsertNormalisesAndReportsDuplicatesInStoredForm) {
  freeze_clock(1700000000);
  const auto feed = add("  https://example.com/feed。");
  EXPECT_EQ(feed.url, "https://example.com/feed");
  EXPECT_EQ(feed.created_at, 1700000000);
  EXPECT_EQ(feed.parse_mode, "summary");
  EXPECT_FALSE(feed.folder_id.has_value());

  for (const char* again : {"https://example.com/feed", "\thttps://example.com/feed。。"}) {
    SCOPED_TRACE(again);
    auto r = feeds::insert(pool_, again, nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(error::error_message(r.error()), "订阅源已存在: https://example.com/feed");
  }
  EXPECT_EQ(add("example.org/rss").url, "https://example.org/rss");
}

// The setting is read at insertion, so changing the row affects the next feed added. 59 is a
// number but not an accepted interval, and it falls back to 1800 just like text or a missing row.
TEST_F(FeedStoreTest, InsertTakesTheRefreshIntervalSettingWhenValid) {
  const struct {
    optional<string> stored;
    std::int64_t expected;
  } cases[] = {{nullopt, 1800}, {"59", 1800}, {"abc", 1800}, {"3600", 3600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(no row)"));
    sql("DELETE FROM settings");
    set_setting("feed_refresh_interval", c.stored);
    // A fresh address is needed for each case, since a repeated one would be refused as a
    // duplicate.
    EXPECT_EQ(add("https://example.com/" + std::to_string(next_++)).refresh_interval, c.expected);
  }
}

TEST_F(FeedStoreTest, InsertIntoUnknownFolderFailsAsDatabaseError) {
  auto r = feeds::insert(pool_, "https://example.com/a", 999);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_db());
  sql("INSERT INTO folders (id, name, created_at) VALUES (7, 'News', 0)");
  // The same address can be used again because the refused insert above left no row behind.
  EXPECT_EQ(add("https://example.com/a", 7).folder_id, 7);
}

// Names are compared with case, so "Fulltext" is refused although "fulltext" is a stored mode
// elsewhere in these tests. The error carries the rejected text, and the feed keeps its previous
// mode.
TEST_F(FeedStoreTest, ParseModeAcceptsOnlyTheThreeNames) {
  const auto id = add("https://example.com/a").id;
  auto r = feeds::set_parse_mode(pool_, id, "Fulltext");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(error::Kind::InvalidParseMode));
  EXPECT_EQ(r.error().text(), "Fulltext");
  EXPECT_EQ((*feeds::get(pool_, id))->parse_mode, "summary");
  ASSERT_TRUE(feeds::set_parse_mode(pool_, id, "web").ok());
  EXPECT_EQ((*feeds::get(pool_, id))->parse_mode, "web");
}

TEST_F(FeedStoreTest, FetchResultsKeepValidatorsAndCountFailures) {
  const auto id = add("https://example.com/a").id;
  freeze_clock(100);
  ASSERT_TRUE(feeds::record_fetch_failure(pool_, id).ok());
  ASSERT_TRUE(feeds::record_fetch_failure(pool_, id).ok());
  // The first dereference unwraps the result and the second the optional row, so this form is
  // valid just for an id that is known to exist.
  auto feed = **feeds::get(pool_, id);
  EXPECT_EQ(feed.fail_count, 2);
  // A failed fetch also moves the fetch time, not just the failure count.
  EXPECT_EQ(feed.last_fetched_at, 100);

  freeze_clock(200);
  ASSERT_TRUE(feeds::record_fetch_success(pool_, id, "\"v1\"", "Mon").ok());
  freeze_clock(300);
  // The failure raises the count to 1 so that the success after it has something to reset. That
  // success brings no validators, and the ones stored at time 200 must survive it.
  ASSERT_TRUE(feeds::record_fetch_failure(pool_, id).ok());
  ASSERT_TRUE(feeds::record_fetch_success(pool_, id, nullopt, nullopt).ok());
  feed = **feeds::get(pool_, id);
  EXPECT_EQ(feed.etag, "\"v1\"");
  EXPECT_EQ(feed.last_modified, "Mon");
  EXPECT_EQ(feed.fail_count, 0);
  EXPECT_EQ(feed.last_fetched_at, 300);
}

// The fetch record commits without waiting for the disk; every other write must still wait.
TEST_F(FeedStoreTest, TheFetchRecordLeavesEveryConnectionSyncingFully) {
  const auto id = add("https://example.com/a").id;
  ASSERT_TRUE(feeds::record_fetch_success(pool_, id, "\"v1\"", nullopt).ok());
  std::vector<store::pool::PooledConnection> all;
  // In SQLite the synchronous level belongs to a connection, so a lowered level left behind would
  // affect whatever write used that connection next. The value 2 means FULL.
  for (int i = 0; i < 4; ++i) {
    auto conn = pool_.acquire();
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    EXPECT_EQ(*store::db::query_value<std::int64_t>(**conn, "PRAGMA synchronous"), 2)
        << "connection " << i;
    // Keeping each connection checked out makes the next acquire return a different one; releasing
    // it here could let the loop inspect the same connection four times.
    all.push_back(std::move(*conn));
  }
}

TEST_F(FeedStoreTest, SmallUpdatesAndDeleteOfUnknownIdsSucceedSilently) {
  const auto id = add("https://example.com/a").id;
  ASSERT_TRUE(feeds::set_title_and_site(pool_, id, "标题", "https://example.com").ok());
  ASSERT_TRUE(feeds::set_icon(pool_, id, "data:image/png;base64,AA==").ok());
  auto feed = **feeds::get(pool_, id);
  EXPECT_EQ(feed.title, "标题");
  EXPECT_EQ(feed.site_url, "https://example.com");
  EXPECT_EQ(feed.icon, "data:image/png;base64,AA==");

  // An update or delete that matches no row counts as success, and get reports an unknown id as a
  // success holding no row. The final count shows that set_icon did not create feed 999.
  EXPECT_TRUE(feeds::set_icon(pool_, 999, "x").ok());
  EXPECT_TRUE(feeds::delete_feed(pool_, 999).ok());
  EXPECT_EQ(*feeds::get(pool_, 999), nullopt);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM feeds"), 1);
}

TEST_F(FeedStoreTest, DeleteTakesTheArticlesAlong) {
  const auto id = add_titled("a", 0, false, {0, 1});
  ASSERT_TRUE(feeds::delete_feed(pool_, id).ok());
  EXPECT_EQ(*feeds::get(pool_, id), nullopt);
  // Both articles belonged to the deleted feed, so counting the whole table is enough.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM articles"), 0);
}

TEST_F(FeedStoreTest, ServiceUrlRewriteChangesOnlyTheExactAuthority) {
  const struct {
    const char* before;
    const char* after;
  } cases[] = {
      {"http://localhost:8001/twitter/user/a", "http://localhost:8002/twitter/user/a"},
      {"http://127.0.0.1:8001?action=display", "http://127.0.0.1:8002?action=display"},
      {"http://localhost:8001", "http://localhost:8002"},
      {"http://me@localhost:8001#top", "http://me@localhost:8002#top"},
      {"http://localhost:80011/a", "http://localhost:80011/a"},
      {"http://notlocalhost:8001/a", "http://notlocalhost:8001/a"},
      {"http://localhost:800/a", "http://localhost:800/a"},
      {"https://example.com/?u=http://localhost:8001/",
       "https://example.com/?u=http://localhost:8001/"},
  };
  // ids runs parallel to cases, and the code below picks entry 6 by its index, so inserting a case
  // before it shifts that reference.
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) ids.push_back(add(c.before).id);

  // An old port that is a prefix of a stored one changes nothing.
  EXPECT_EQ(*feeds::rewrite_service_urls(pool_, 800, 900), 1u);
  EXPECT_EQ((**feeds::get(pool_, ids[6])).url, "http://localhost:900/a");
  // Puts entry 6 back to its listed address, so the table again describes every row before the
  // main rewrite.
  sql("UPDATE feeds SET url = 'http://localhost:800/a' WHERE id = ?", ids[6]);

  // The result counts changed rows: entries 0 to 3.
  EXPECT_EQ(*feeds::rewrite_service_urls(pool_, 8001, 8002), 4u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].before);
    EXPECT_EQ((**feeds::get(pool_, ids[i])).url, cases[i].after);
  }
}

TEST_F(FeedStoreTest, ServiceUrlRewriteIsAllOrNothing) {
  const auto local = add("http://localhost:8001/a").id;
  add("http://127.0.0.1:8001/a");
  add("http://127.0.0.1:8002/a");  // the second host's rewrite collides with this one
  auto r = feeds::rewrite_service_urls(pool_, 8001, 8002);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_db());
  // Nothing stood in the way of this row, as no feed had localhost on port 8002. Its old port
  // shows that the failure on the other host undid this change too.
  EXPECT_EQ((**feeds::get(pool_, local)).url, "http://localhost:8001/a");
}

// The last argument limits the rewrite to addresses whose path begins with it. The third feed has
// the right host and port, but its path is followed directly by a query, so it stays.
TEST_F(FeedStoreTest, ServiceUrlRewriteKeepsToTheServicesFeedForms) {
  const auto own = add("http://localhost:8001/rss/MP_1").id;
  const auto all = add("http://127.0.0.1:8001/rss/all").id;
  const auto other = add("http://localhost:8001/?action=display&bridge=X").id;
  EXPECT_EQ(*feeds::rewrite_service_urls(pool_, 8001, 8002, "/rss/"), 2u);
  EXPECT_EQ((**feeds::get(pool_, own)).url, "http://localhost:8002/rss/MP_1");
  EXPECT_EQ((**feeds::get(pool_, all)).url, "http://127.0.0.1:8002/rss/all");
  EXPECT_EQ((**feeds::get(pool_, other)).url, "http://localhost:8001/?action=display&bridge=X");
}

// ---- Row records ----

TEST_F(FeedStoreTest, SelectAndReturningRowsDecodeAlikeWithNullsAbsent) {
  const auto inserted = add("https://example.com/a");
  const auto read = **feeds::get(pool_, inserted.id);
  // Compares whole records, so a column that the insert and the select decode differently fails
  // here.
  EXPECT_EQ(read, inserted);
  // NULL columns must come out as absent values, not as empty strings or zeros; one present value
  // is enough to make the condition true and fail the check.
  EXPECT_FALSE(read.etag || read.last_modified || read.last_fetched_at || read.folder_id ||
               read.icon || read.image_preview || read.account_id);
  EXPECT_FALSE(read.muted || read.pinned || read.media_proxy || read.favorite || read.is_system);
}

TEST_F(FeedStoreTest, FlagsReadAnyNonZeroIntegerAsTrue) {
  const auto id = add("https://example.com/a").id;
  sql("UPDATE feeds SET muted = 2, favorite = -1, pinned = 0 WHERE id = ?", id);
  const auto feed = **feeds::get(pool_, id);
  EXPECT_TRUE(feed.muted);
  EXPECT_TRUE(feed.favorite);
  EXPECT_FALSE(feed.pinned);
}

// A broken row is neither skipped nor replaced by defaults: the good feed is withheld as well, and
// the caller gets a database error.
TEST_F(FeedStoreTest, OneUndecodableRowFailsTheWholeList) {
  add("https://example.com/a");
  const auto bad = add("https://example.com/b").id;
  // SQLite stores 1.5 and 'yes' as they are even in a column meant for integers, and the byte FF
  // can never occur in valid UTF-8. The bad values thus reach the decoder.
  const struct {
    const char* name;
    const char* update;
  } cases[] = {
      {"real interval", "UPDATE feeds SET refresh_interval = 1.5 WHERE id = ?"},
      {"text flag", "UPDATE feeds SET muted = 'yes' WHERE id = ?"},
      {"ill-formed title", "UPDATE feeds SET title = CAST(X'FF' AS TEXT) WHERE id = ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql(c.update, bad);
    auto list = feeds::list_with_counts(pool_);
    ASSERT_FALSE(list.ok());
    EXPECT_TRUE(list.error().is_db());
    // Resets all three columns, so each case meets a single bad value and the closing check sees a
    // readable table.
    sql("UPDATE feeds SET refresh_interval = 1800, muted = 0, title = '' WHERE id = ?", bad);
  }
  EXPECT_TRUE(feeds::list_with_counts(pool_).ok());
}

TEST_F(FeedStoreTest, BookListItemNeedsItsAuthorColumn) {
  const auto id = add_titled("Book", 0, false, {0});
  auto conn = *pool_.acquire();
  auto item = store::db::query_one(
      *conn, "SELECT f.*, 1 AS unread_count, 1 AS total_count, 'Ann' AS author FROM feeds f",
      feeds::decode_book_list_item);
  ASSERT_TRUE(item.ok()) << item.error().text();
  EXPECT_EQ((*item)->id, id);
  EXPECT_EQ((*item)->author, "Ann");
  // Both total_count and author are left out of this query, and the error has to name the absent
  // column total_count.
  auto missing = store::db::query_one(*conn, "SELECT f.*, 1 AS unread_count FROM feeds f",
                                      feeds::decode_book_list_item);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("total_count"), string::npos) << missing.error().text();
}

// Each combination of mode and direction has its statement explained, six in all, since a
// different ORDER BY can lead SQLite to another plan. The expected fragments depend on the aliases
// a and a2 and on the index name, so renaming these in the statement or schema requires a change
// here.
TEST_F(FeedStoreTest, ListCountsUseTheFeedIndexInsteadOfScanningArticles) {
  for (auto mode : {store::settings::FeedSortMode::Alpha, store::settings::FeedSortMode::Custom,
                    store::settings::FeedSortMode::Added}) {
    for (bool descending : {false, true}) {
      const string plan_sql =
          "EXPLAIN QUERY PLAN " + string(feeds::detail::list_statement(mode, descending));
      auto details = *store::pool::query_all(pool_, plan_sql, store::db::column<string>("detail"));
      string plan;
      for (const auto& d : details) plan += d + "\n";
      SCOPED_TRACE(plan);
      // A covering index answers the count without touching the article rows. This search also
      // fixes the read flag, as the unread count needs, while a2 serves the total.
      EXPECT_NE(plan.find("SEARCH a USING COVERING INDEX idx_articles_feed_read (feed_id=? AND "
                          "read=?)"),
                string::npos);
      EXPECT_NE(plan.find("SEARCH a2 USING COVERING INDEX"), string::npos);
      // The text also matches "SCAN a2" and a scan of an unaliased articles table, so it rules out
      // those as well.
      EXPECT_EQ(plan.find("SCAN a"), string::npos);
    }
  }
}

// ---- JSON forms ----

TEST_F(FeedStoreTest, JsonFormsWriteEveryMemberInOrder) {
  // The folder and the account go in first because the feed below refers to both by id.
  sql("INSERT INTO folders (id, name, created_at) VALUES (3, 'News', 0)");
  sql("INSERT INTO accounts (id, kind, name, endpoint, created_at) VALUES (2, 'fever', 'f', 'x', "
      "0)");
  sql("INSERT INTO feeds (id, url, title, site_url, etag, last_modified, refresh_interval,"
      " fail_count, muted, last_fetched_at, created_at, folder_id, icon, pinned, parse_mode,"
      " image_preview, media_proxy, sort_order, favorite, account_id, is_system) VALUES"
      " (5, 'https://example.com/rss', '示例 \"One\"', 'https://example.com', '\"e1\"',"
      " 'Mon, 01 Jan 2024 00:00:00 GMT', 3600, 2, 1, 1700000100, 1700000000, 3,"
      " 'data:image/png;base64,AA==', 1, 'fulltext', 'first', 1, 4, 1, 2, 0)");
  // Gives just the required columns, so the expected text for this feed shows the column defaults,
  // such as interval 1800 and mode "summary".
  sql("INSERT INTO feeds (id, url, created_at) VALUES (6, 'https://example.org/rss', 1700000000)");
  sql("INSERT INTO articles (feed_id, guid, created_at, read) VALUES (5, 'a', 0, 0), (5, 'b', 0, "
      "1)");

  // The closing brace is left off both texts, so the list and book forms can be built by appending
  // their extra members.
  const string full =
      R"({"id":5,"url":"https://example.com/rss","title":"示例 \"One\"",)"
      R"("site_url":"https://example.com","etag":"\"e1\"",)"
      R"("last_modified":"Mon, 01 Jan 2024 00:00:00 GMT","refresh_interval":3600,)"
      R"("fail_count":2,"muted":true,"last_fetched_at":1700000100,"created_at":1700000000,)"
      R"("folder_id":3,"icon":"data:image/png;base64,AA==","pinned":true,)"
      R"("parse_mode":"fulltext","image_preview":"first","media_proxy":true,"sort_order":4,)"
      R"("favorite":true,"account_id":2,"is_system":false)";
  const string bare =
      R"({"id":6,"url":"https://example.org/rss","title":"","site_url":"","etag":null,)"
      R"("last_modified":null,"refresh_interval":1800,"fail_count":0,"muted":false,)"
      R"("last_fetched_at":null,"created_at":1700000000,"folder_id":null,"icon":null,)"
      R"("pinned":false,"parse_mode":"summary","image_preview":null,"media_proxy":false,)"
      R"("sort_order":0,"favorite":false,"account_id":null,"is_system":false)";

  EXPECT_EQ(json::to_json(**feeds::get(pool_, 5)), full + "}");
  EXPECT_EQ(json::to_json(**feeds::get(pool_, 6)), bare + "}");
  // Sorting by age puts feed 5 first; the title order would start with feed 6, whose title is
  // empty.
  set_setting("feed_sort_mode", "added");
  EXPECT_EQ(json::to_json(*feeds::list_with_counts(pool_)),
            "[" + full + R"(,"unread_count":1,"total_count":2},)" + bare +
                R"(,"unread_count":0,"total_count":0}])");

  auto conn = *pool_.acquire();
  auto book = store::db::query_one(
      *conn,
      "SELECT f.*, 0 AS unread_count, 0 AS total_count, '' AS author FROM feeds f"
      " WHERE id = 6",
      feeds::decode_book_list_item);
  EXPECT_EQ(json::to_json(**book), bare + R"(,"unread_count":0,"total_count":0,"author":""})");
}

}  // namespace

}  // namespace core_store_feeds_test
