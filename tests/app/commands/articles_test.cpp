/*
 * Checks the article list, the unread counts and the commands that change read and starred flags,
 * all called by name with JSON arguments. The fixture fixes the clock and seeds folders, feeds and
 * an account; most tests then add one shared set of articles whose dates, flags and tags are
 * chosen so that each filter and ordering rule gives a distinct result. Expected ids and counts
 * are worked out from that set, so changing one of its rows shifts the numbers in many tests.
 * Effects are confirmed by querying the store directly rather than by trusting the replies.
 */
#include "app/commands/articles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/store/db.h"
#include "core/util/util.h"
#include "tests/app/commands/command_test.h"

namespace app_commands_articles_test {

namespace {

using nlohmann::json;
using Ids = std::vector<std::int64_t>;

// In seconds, like the article times; the fixture's clock returns the same instant in nanoseconds,
// 1.7e18, which still fits in 64 signed bits.
constexpr std::int64_t kNow = 1'700'000'000;

// Two folders, a local feed and a book in folder 1, a feed of a remote account outside any
// folder, and articles that exercise every ordering key.
class ArticleCommandsTest : public testing_support::CommandTest {
 protected:
  ArticleCommandsTest() {
    commands::articles::register_article_commands(table_);
    // With time frozen, read times and pending-state times can be compared exactly. The clock is
    // set through a free function and outlives the fixture object, so the destructor has to put it
    // back.
    util::test_only_set_clock([] { return kNow * 1'000'000'000; });
    sql("INSERT INTO folders (id, name, created_at) VALUES (1, 'one', 1), (2, 'two', 1)");
    sql("INSERT INTO accounts (id, kind, name, endpoint, created_at)"
        " VALUES (9, 'miniflux', 'acc', 'http://127.0.0.1', 1)");
    sql("INSERT INTO feeds (id, url, title, created_at, folder_id, account_id) VALUES"
        " (1, 'https://a.example/feed', 'A', 1, 1, NULL),"
        " (2, 'https://b.example/feed', 'B', 1, NULL, 9),"
        " (3, 'ebook://epub/abc', 'Book', 1, 1, NULL)");
  }
  ~ArticleCommandsTest() override { util::test_only_set_clock({}); }

  // Fields with defaults can be left out of the designated initialisers, so a row names only what
  // matters to it. An empty optional stands for SQL NULL: undated, untagged or never opened.
  struct Row {
    std::int64_t id, feed;
    std::optional<std::int64_t> published;
    int read = 0, starred = 0, pinned = 0;
    std::optional<std::string> tag = std::nullopt;
    std::optional<std::int64_t> last_read = std::nullopt;
  };
  void add(const Row& r) {
    sql("INSERT INTO articles (id, feed_id, guid, title, published_at, read, starred, pinned,"
        " ai_tag, last_read_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
        r.id, r.feed, "g" + std::to_string(r.id), "T" + std::to_string(r.id), r.published, r.read,
        r.starred, r.pinned, r.tag, r.last_read);
  }
  // 10..16 in feed A, 20..22 in the account's feed B, 30..31 chapters of the book.
  void add_standard_set() {
    // Only 14 and 20 start out read. That leaves ten unread articles, eight of them outside the
    // book, and later tests count on both figures.
    add({.id = 10, .feed = 1, .published = 500});
    add({.id = 11, .feed = 1, .published = 500});  // same time as 10: id breaks the tie
    add({.id = 12, .feed = 1, .published = std::nullopt});
    // Pinned but with the oldest date outside the book, so its place at the head of a list can
    // only come from the pin.
    add({.id = 13, .feed = 1, .published = 100, .pinned = 1, .last_read = 800});
    add({.id = 14, .feed = 1, .published = 300, .read = 1, .last_read = 900});
    add({.id = 15, .feed = 1, .published = 200, .starred = 1, .tag = "tech"});
    // Published exactly one hour before the frozen clock, which puts it on the edge of a one-hour
    // range. Its tag differs from "tech" only in case.
    add({.id = 16, .feed = 1, .published = kNow - 3600, .tag = "Tech"});
    add({.id = 20, .feed = 2, .published = 400, .read = 1, .starred = 1});
    add({.id = 21, .feed = 2, .published = 450, .tag = "tech"});
    // Undated and still unread although it has a read time, so the recent scope cannot be relying
    // on the read flag.
    add({.id = 22, .feed = 2, .published = std::nullopt, .last_read = 700});
    add({.id = 30, .feed = 3, .published = 1, .starred = 1});
    add({.id = 31, .feed = 3, .published = 2});
  }

  // The reply as parsed JSON, or the failure text as a JSON string prefixed with "failed: ".
  json reply(const std::string& name, const json& args) {
    auto r = call(name, args.dump());
    return r.ok ? json::parse(r.json) : json("failed: " + json::parse(r.json).get<std::string>());
  }
  // Reduces a listing to its ids in reply order. The default limit of -1 means no limit. A failure
  // reply is recorded as a test failure and yields an empty list, since a string cannot be walked
  // as rows.
  Ids listed(const json& scope, std::int64_t limit = -1, std::int64_t offset = 0) {
    const json rows =
        reply("list_articles", {{"scope", scope}, {"limit", limit}, {"offset", offset}});
    EXPECT_TRUE(rows.is_array()) << rows;
    Ids ids;
    if (rows.is_array())
      for (const auto& r : rows) ids.push_back(r["id"].get<std::int64_t>());
    return ids;
  }
  // Reads the table directly, chapters included, and sorts by id so that two snapshots can be
  // compared with ==.
  Ids unread_ids() {
    auto ids = store::pool::query_all(pool(), "SELECT id FROM articles WHERE read = 0 ORDER BY id",
                                      store::db::column<std::int64_t>("id"));
    EXPECT_TRUE(ids.ok());
    return ids.value_or(Ids{});
  }
};

// By default 11 precedes 10 because equal dates fall back to the higher id; oldest first reverses
// that, and also turns the undated 22, 12 into 12, 22. The recent scope keeps only articles with a
// read time and sorts by it (900, 800, 700), so the pin on 13 does not lift it above 14. The since
// bound is inclusive: 21, dated exactly 450, stays. Chapters appear only when the book's own feed
// id is given.
TEST_F(ArticleCommandsTest, ListOrdersAndNarrowsEachScope) {
  add_standard_set();
  const struct {
    const char* name;
    json scope;
    Ids ids;
  } cases[] = {
      {"all: pinned, newest, id tie-break, undated last, no chapters",
       json::object(),
       {13, 16, 11, 10, 21, 20, 14, 15, 22, 12}},
      {"oldest first keeps pinned first and undated last",
       {{"sort_asc", true}},
       {13, 15, 14, 20, 21, 10, 11, 16, 12, 22}},
      {"recent: latest read first, ahead of pinned", {{"recent", true}}, {14, 13, 22}},
      {"recent oldest first still orders by read time",
       {{"recent", true}, {"sort_asc", true}},
       {14, 13, 22}},
      {"one feed", {{"feed_id", 2}}, {21, 20, 22}},
      {"a book by its id, oldest first", {{"feed_id", 3}, {"sort_asc", true}}, {30, 31}},
      {"folder leaves out the book in it", {{"folder_id", 1}}, {13, 16, 11, 10, 14, 15, 12}},
      {"empty folder", {{"folder_id", 2}}, {}},
      {"account", {{"account_id", 9}}, {21, 20, 22}},
      {"local only", {{"local_only", true}}, {13, 16, 11, 10, 14, 15, 12}},
      {"local only and an account match nothing", {{"local_only", true}, {"account_id", 9}}, {}},
      {"tag is exact and case-sensitive", {{"tag", "tech"}}, {21, 15}},
      {"unread", {{"unread", true}}, {13, 16, 11, 10, 21, 15, 22, 12}},
      {"starred leaves out the book's starred chapter", {{"starred", true}}, {20, 15}},
      {"unread and starred", {{"unread", true}, {"starred", true}}, {15}},
      {"since leaves out undated articles", {{"since", 450}}, {16, 11, 10, 21}},
      {"null members set no filter",
       {{"feed_id", nullptr}, {"tag", nullptr}, {"x", 1}},
       {13, 16, 11, 10, 21, 20, 14, 15, 22, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed(c.scope), c.ids);
  }
}

// The full list is 13, 16, 11, 10, 21, 20, 14, 15, 22, 12. Limit 3 with offset 3 therefore gives
// 10, 21, 20, and limit -1 with offset 8 gives the last two. A limit of 0 returns nothing, a
// negative offset acts as 0, and an offset past the end is an empty page rather than an error.
TEST_F(ArticleCommandsTest, PagesFollowLimitAndOffsetAsGiven) {
  add_standard_set();
  const struct {
    std::int64_t limit, offset;
    Ids ids;
  } cases[] = {
      {3, 0, {13, 16, 11}}, {3, 3, {10, 21, 20}}, {0, 0, {}},
      {-1, 8, {22, 12}},    {2, -5, {13, 16}},    {5, 100, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << "/" << c.offset);
    EXPECT_EQ(listed(json::object(), c.limit, c.offset), c.ids);
  }
}

// Both image columns are filled, and the reply must carry image_header's head.png under the
// image_url key. Comparing raw text also pins the key order, the flags as booleans and an unset
// read time as null.
TEST_F(ArticleCommandsTest, ListRowIsTheRecordWithTheChosenImage) {
  sql("INSERT INTO articles (id, feed_id, guid, title, author, published_at, summary, pinned,"
      " image_url, image_header, created_at) VALUES"
      " (5, 1, 'g', 'Hello', 'Ann', 42, 'sum', 1, 'first.png', 'head.png', 1)");
  EXPECT_EQ(call("list_articles", R"({"scope":{},"limit":10,"offset":0})").json,
            R"([{"id":5,"feed_id":1,"feed_title":"A","title":"Hello","author":"Ann",)"
            R"("published_at":42,"read":false,"starred":false,"pinned":true,"summary":"sum",)"
            R"("image_url":"head.png","last_read_at":null}])");
}

// No articles are seeded, so each failure has to come from the arguments alone. A null feedId is
// accepted, which is why that case complains about sinceHours, and the number 1 does not pass for
// a boolean.
TEST_F(ArticleCommandsTest, ArgumentsAreCheckedBeforeTheBody) {
  const struct {
    const char* command;
    const char* payload;
    const char* text;
  } cases[] = {
      {"list_articles", R"({"scope":{},"limit":10})",
       "invalid args `offset` for command `list_articles`: command list_articles missing "
       "required key offset"},
      {"list_articles", R"({"scope":{},"limit":1.5,"offset":0})", "invalid args `limit`"},
      {"list_articles", R"({"scope":{"feed_id":"1"},"limit":1,"offset":0})",
       "invalid args `scope`"},
      {"count_unread_in_range", R"({"feedId":null})", "invalid args `sinceHours`"},
      {"set_read", R"({"articleId":5,"read":1})", "invalid args `read`"},
      {"mark_scope_read", "{}", "invalid args `scope`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = call(c.command, c.payload);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(json::parse(r.json).get<std::string>().rfind(c.text, 0), 0u) << r.json;
  }
}

// The number shown is the number that marking the scope read changes, for every kind of scope.
TEST_F(ArticleCommandsTest, CountScopeUnreadIsWhatMarkScopeReadChanges) {
  const json scopes[] = {
      json::object(),
      {{"feed_id", 3}},
      {{"folder_id", 1}},
      {{"account_id", 9}},
      {{"local_only", true}},
      {{"tag", "tech"}},
      {{"starred", true}},
      {{"recent", true}},
      {{"since", 450}},
      {{"unread", false}, {"sort_asc", true}, {"folder_id", 1}},
      {{"local_only", true}, {"account_id", 9}},
  };
  // Marking changes the rows, so each scope starts from a freshly seeded set. The reported count,
  // the reported change and the actual drop in unread rows must all agree.
  for (const auto& scope : scopes) {
    SCOPED_TRACE(scope.dump());
    sql("DELETE FROM articles");
    add_standard_set();
    const Ids before = unread_ids();
    const json counted = reply("count_scope_unread", {{"scope", scope}});
    const json marked = reply("mark_scope_read", {{"scope", scope}});
    ASSERT_TRUE(counted.is_number_integer()) << counted;
    EXPECT_EQ(marked, counted);
    EXPECT_EQ(before.size() - unread_ids().size(), counted.get<std::size_t>());
  }
  // This relies on the last scope in the list matching nothing, which leaves the seeded set
  // untouched. The empty scope then marks the eight unread articles outside the book, and a second
  // look finds none.
  EXPECT_EQ(reply("mark_scope_read", {{"scope", json::object()}}), 8);
  EXPECT_EQ(reply("count_scope_unread", {{"scope", json::object()}}), 0);
  EXPECT_EQ(reply("mark_feed_read", {{"feedId", 12345}}), 0);
}

// Naming the book's feed reaches its two chapters. Feed A reports 6 rather than 7 because 14 was
// already read. The three read times seeded on 13, 14 and 22 stay the only ones, so marking in
// bulk does not count as opening an article.
TEST_F(ArticleCommandsTest, MarkFeedReadReachesBookChaptersAndLeavesReadTimesAlone) {
  add_standard_set();
  EXPECT_EQ(reply("mark_feed_read", {{"feedId", 3}}), 2);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM articles WHERE feed_id = 3 AND read = 0"), 0);
  EXPECT_EQ(reply("mark_feed_read", {{"feedId", 1}}), 6);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM articles WHERE last_read_at IS NOT NULL"), 3);
}

TEST_F(ArticleCommandsTest, FlagChangesQueuePendingStatesForRemoteCopiesOnly) {
  add_standard_set();
  // Only 21 and 22 are linked to remote ids; 20 belongs to the same account but has no link.
  sql("INSERT INTO account_articles (account_id, remote_id, article_id) VALUES"
      " (9, 'r21', 21), (9, 'r22', 22)");
  // Three changes to one field under a frozen clock must end as a single row holding the last
  // value, with its time moved from 1700000000 to 1700000002.
  EXPECT_EQ(reply("set_read", {{"articleId", 21}, {"read", true}}), nullptr);
  EXPECT_EQ(reply("set_read", {{"articleId", 21}, {"read", false}}), nullptr);
  EXPECT_EQ(reply("set_read", {{"articleId", 21}, {"read", true}}), nullptr);
  EXPECT_EQ(reply("set_starred", {{"articleId", 22}, {"starred", true}}), nullptr);
  // A local article and an unknown id both answer null like any other change, yet neither may add
  // a row to the pending states checked below.
  EXPECT_EQ(reply("set_read", {{"articleId", 10}, {"read", true}}), nullptr);   // local
  EXPECT_EQ(reply("set_read", {{"articleId", 999}, {"read", true}}), nullptr);  // unknown
  EXPECT_EQ(value<std::int64_t>("SELECT last_read_at FROM articles WHERE id = 21"), kNow);
  EXPECT_EQ(reply("mark_scope_read", {{"scope", {{"account_id", 9}}}}), 1);  // 22 only

  // SQLite folds the rows into one JSON text, so a single value() call fetches them all. The inner
  // ORDER BY gives the array a fixed order to compare against.
  const json rows = json::parse(
      value<std::string>("SELECT json_group_array(json_array(remote_id, field, value, updated_at))"
                         " FROM (SELECT * FROM account_pending_states"
                         " ORDER BY remote_id, field)"));
  // One row per copy and field with the last value; each change within the second moves the
  // time on by one.
  EXPECT_EQ(rows, json::parse(R"([["r21","read",1,1700000002],["r22","read",1,1700000000],)"
                              R"(["r22","starred",1,1700000000]])"));
}

TEST_F(ArticleCommandsTest, MarkScopeReadFailsWithTheDbTextWhileAnotherWriterHoldsTheLock) {
  add_standard_set();
  // Article 21 is unread and linked, so a mark that went through would queue a pending state;
  // without this link the final zero would prove nothing.
  sql("INSERT INTO account_articles (account_id, remote_id, article_id) VALUES (9, 'r21', 21)");
  const Ids before = unread_ids();
  // A second connection to the same database file plays the other writer.
  auto other = store::db::Connection::open((dir_ / "velthorn.db").string(), {});
  ASSERT_TRUE(other.ok()) << other.error().text();
  {
    // Immediate takes the write lock at once, without waiting for a first write. The enclosing
    // block limits how long it is held, so the checks after it run with the lock released.
    auto held = store::db::Transaction::begin(*other, store::db::TxMode::Immediate);
    ASSERT_TRUE(held.ok()) << held.error().text();
    // The interface retries on this text.
    const std::string failed = reply("mark_scope_read", {{"scope", json::object()}});
    EXPECT_EQ(failed.rfind("failed: 数据库错误: ", 0), 0u) << failed;
    EXPECT_NE(failed.find("database is locked"), std::string::npos) << failed;
  }
  // The failed command must leave nothing half done: neither a read flag nor a queued state.
  EXPECT_EQ(unread_ids(), before);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM account_pending_states"), 0);
}

// The cut-off is the current time less the hours in seconds, and it is inclusive: one hour gives
// 1699996400, exactly the date of 16. The extreme hour values would overflow that arithmetic, so
// they have to clamp to a bound before or after every article. Undated articles are never counted,
// which is why the widest range finds 6 and not 8.
TEST_F(ArticleCommandsTest, CountUnreadInRangeSaturatesTheCutOff) {
  add_standard_set();
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const struct {
    json feed;
    std::int64_t hours;
    std::int64_t count;
  } cases[] = {
      {nullptr, 1, 1},                 // 16, published an hour ago
      {nullptr, 0, 0},                 // only the current second on
      {nullptr, max, 6},               // every dated unread article outside books
      {nullptr, min, 0},               // a cut-off after every article
      {1, max, 5},       {3, max, 2},  // a book counts when named
      {2, 24, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.feed << " " << c.hours);
    EXPECT_EQ(reply("count_unread_in_range", {{"feedId", c.feed}, {"sinceHours", c.hours}}),
              c.count);
  }
  // Leaving feedId out gives the same result as passing null.
  EXPECT_EQ(reply("count_unread_in_range", {{"sinceHours", 1}}), 1);  // feedId may be absent
}

}  // namespace

}  // namespace app_commands_articles_test
