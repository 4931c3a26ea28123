/*
 * Guards the database's migration history in two ways. One test pins the version, description and
 * SHA-384 of the embedded migrations; the others drive migrations::run on a new SQLite file
 * through a single connection. Runner tests pass short lists of their own and look at the recorded
 * versions and the resulting tables. Data tests stop the real migrations at a chosen version,
 * insert rows with that version's schema, run the rest and read the rows back, so the seeding must
 * come between the two runs.
 */
#include "core/store/migrations.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/util/util.h"
#include "tests/support/temp_dir.h"

namespace core_store_migrations_test {

namespace {

namespace db = store::db;
namespace migrations = store::migrations;
using migrations::Migration;

// A released migration's text must never change: each digest is stored in every
// database that applied it. When this test fails, undo the edit and add a migration.
TEST(MigrationsTest, EmbeddedMigrationsAreFixed) {
  // Rows stand in the order embedded() returns them, because the loop below pairs the two by
  // index. A new migration needs its own row at the end.
  const struct {
    std::int64_t version;
    const char* description;
    // Lowercase hex, 96 digits for the 48 bytes of a SHA-384, split over two adjacent literals
    // that the compiler joins.
    const char* sha384;
  } pinned[] = {
      {1, "init",
       "ed1db4e2dab59a63059c8956d6a1a87e4444d8d46a6ac890c687a88bd0bd33cebb013a6e0d710622a5a025745fa"
       "c8615"},
      {2, "fts",
       "6245371be7b1e411cb41e70d85e453c32aebc1d952343bfdb2e50fd2a7c0f11817aca867b6503fa346081172355"
       "813ba"},
      {3, "rules",
       "e802a5a16af19e9657b34f20451a9ab93e74e6e61e32464190b52a8fcb45d30050f007c7d6598d0398a43c86ee9"
       "52dc7"},
      {4, "ai",
       "5613a7f9f6abf64c15ed4d7d4629c43971977198e48ac3400e43c17e00ac98c02aa32a4b74de37daf96b7bba2e1"
       "ed547"},
      {5, "feed read index",
       "d5e6bcab99c43d64d81a1ae9071c0554010cda83e9ab436a894a242d8e19323c1449aaa8f642bf33b85b66bcf3d"
       "5984c"},
      {6, "ai profiles",
       "c6e0a81bb43ada276b9acdb10ea35ea1b94073246f342962037b1be4318fa924433f4b67360888951f8876b0064"
       "023ee"},
      {7, "folders",
       "e1d60891f18a3605098f0fdf4c31b100e7b2c291e98ddb41a7627fc4664bd8195cafd7a764a59db35d0a7d63bf0"
       "e30f4"},
      {8, "article image",
       "a30a12d858913e6aaed175bd4111b7ebd847e2e8e07a3c8a6f6b2f3358da7c85cf84c9fe0cef12660e40ed50c14"
       "3f917"},
      {9, "feed icon reading history",
       "959716af046a90ccfc545bf67b4d37fd15bd86426e7aa7b2be80be12251def0084555e59cf033269c0adaec0ae6"
       "bf2e3"},
      {10, "backfill last read at",
       "2376cd1347835c7bf75e0493677f984b82875607ce3e1d97f344b0451e8ec47ed5a1e740094e0d9e2e8146e0829"
       "4055e"},
      {11, "pin",
       "381e7d2fe243e7f673d09f81195e82083589d866d00bb2cb4e7e1fc1f2f0dae51d58fae4c17641fcf7adc893b20"
       "51ae8"},
      {12, "parse mode",
       "29cbf56da46d259e8633ae0a4d30d5e124fc83d94dc82f067f4e081fc4a60169778f239e44c7cf1d766c070eb28"
       "b27c5"},
      {13, "image preview",
       "684ce30eec67619d2130c6432dd1c6569206e6dfd5c1c4e4bdd10d1fc87ecc48756cd1ffa57b309b6a25a05c6b0"
       "33670"},
      {14, "digests",
       "e90cbb6bafa6cf4ab1429ec3a6c2859f549a5a00b2141430186aa432309facc6f0496c387c2648d86402a8d4268"
       "4d922"},
      {15, "media proxy",
       "f92181e570fb1295c011e87422cdddd8daf9a9260b3ee7a3196b52e2d459b4ab48d33581c9af07d756fa401e155"
       "0717b"},
      {16, "article ai results",
       "1a27847177cee373903bc31e8de56c2fb16da56baad8d0a3323429a8dc21e15c7a520e6165d256c0dc2647d8b3c"
       "5a71a"},
      {17, "feed sort",
       "6e9afa8b243accf5bbbf1b1c73856194b48f22843ab24e7e2cf82dbc520e03322c6d0b57e1b81eaf322a453d726"
       "da49a"},
      {18, "books marks",
       "b5c5b3cf280d171cd639c2ca67eecb4bbf363e29b82e2c3a83d5bd2895cf77d0e7be6ffbe29dfc35a35232c0d74"
       "515a9"},
      {19, "folder kind backfill",
       "28d5d812dbacf79562a7c2e9d1656ba52ccd753706312bac4ffe076f57df3af519f73215912d5b45f8bae2bd94b"
       "f0dab"},
      {20, "accounts",
       "45f10220f987a209c6288e5f776944428698b2932bc7eb61bca33acd736931ab152b5f5bfb3f88a6d33cff38e7e"
       "66435"},
  };
  auto embedded = migrations::embedded();
  // Fatal, since the loop indexes both lists with one counter; a migration added without a pinned
  // row stops here.
  ASSERT_EQ(embedded.size(), std::size(pinned));
  for (std::size_t i = 0; i < embedded.size(); ++i) {
    SCOPED_TRACE(pinned[i].version);
    EXPECT_EQ(embedded[i].version, pinned[i].version);
    EXPECT_EQ(embedded[i].description, pinned[i].description);
    EXPECT_EQ(util::to_hex(migrations::checksum(embedded[i].sql)), pinned[i].sha384);
  }
  // The digest itself against the published SHA-384 test vector for "abc".
  EXPECT_EQ(util::to_hex(migrations::checksum("abc")),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
            "8086072ba1e7cc2358baeca134c825a7");
}

// Gives each test a database file of its own with no migrations applied, so the test decides how
// far the schema goes.
class RunnerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so conn() is not reached with conn_
  // empty.
  void SetUp() override {
    auto conn = db::Connection::open((dir_ / "runner.db").string());
    ASSERT_TRUE(conn.ok());
    conn_.emplace(std::move(conn).value());
  }

  db::Connection& conn() { return *conn_; }

  // ASSERT_TRUE returns from this helper only; the calling test is marked as failed but carries on
  // with its next line.
  void exec(const std::string& sql) {
    auto r = conn().exec_script(sql);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  // Needs a database on which run() has already created schema_migrations. Sorted by version, so
  // the result shows which versions are recorded but not the order they were applied in. A failed
  // query fails the test and yields an empty list.
  std::vector<std::int64_t> recorded() {
    auto v = db::query_all(conn(), "SELECT version FROM schema_migrations ORDER BY version",
                           db::column<std::int64_t>("version"));
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::vector<std::int64_t>{};
  }

  // False for a missing table and for a failed query alike.
  bool has_table(const std::string& name) {
    auto n = db::query_value<std::int64_t>(
        conn(), "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = ?", name);
    return n.ok() && *n == 1;
  }

  // Runs the real migrations up to `version`, so a test can seed data an older program
  // would have left before the rest run.
  void migrate_up_to(std::size_t version) {
    // first() takes a count, not a version. The two agree because embedded versions run from 1
    // without gaps: migrate_up_to(9) applies 1 to 9 and leaves 10 as the next.
    auto r = migrations::run(conn(), migrations::embedded().first(version));
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  // Without a list, run() takes the embedded migrations and skips those already recorded, so after
  // migrate_up_to(18) it starts at 19.
  void migrate_rest() {
    auto r = migrations::run(conn());
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  // Declared before conn_, so it is destroyed after it and the connection is closed while the
  // directory object still exists.
  testing_support::TempDir dir_;
  std::optional<db::Connection> conn_;
};

using Versions = std::vector<std::int64_t>;

// Each migration is a transaction of its own: a failure undoes the whole of that migration, keeps
// the earlier ones and leaves its version unrecorded for the next run.
TEST_F(RunnerTest, FailedMigrationLeavesNothingAndIsTriedAgainNextTime) {
  const Migration list[] = {
      {1, "one", "CREATE TABLE a (x);"},
      {2, "two", "CREATE TABLE b (y);\nCREATE TABLE made_by_hand (z);"},
  };
  // Takes the name that migration 2 wants in its second statement, so that its first statement,
  // creating b, succeeds before the failure.
  exec("CREATE TABLE made_by_hand (q)");
  auto failed = migrations::run(conn(), list);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is(error::Kind::Migrate));
  EXPECT_EQ(failed.error().text(),
            "while executing migration 2: error returned from database: (code: 1) table "
            "made_by_hand already exists");
  EXPECT_EQ(recorded(), Versions{1});
  EXPECT_TRUE(has_table("a"));
  EXPECT_FALSE(has_table("b"));  // its first statement was rolled back with it
  // The retry below uses this same connection, and SQLite refuses a BEGIN inside an open
  // transaction.
  EXPECT_FALSE(conn().in_transaction());

  exec("DROP TABLE made_by_hand");
  // The same list again: 1 must be skipped, since its plain CREATE TABLE would fail on the
  // existing a, and 2 now runs in full.
  ASSERT_TRUE(migrations::run(conn(), list).ok());
  EXPECT_EQ(recorded(), (Versions{1, 2}));
  EXPECT_TRUE(has_table("b"));
}

// The runner must look up each version rather than compare with the highest one recorded. With 1
// and 3 applied, a check against the highest, 3, would pass over 2 for good.
TEST_F(RunnerTest, MissingVersionIsAppliedWhereverItFalls) {
  const Migration one = {1, "one", "CREATE TABLE a (x);"};
  const Migration two = {2, "two", "CREATE TABLE b (x);"};
  const Migration three = {3, "three", "CREATE TABLE c (x);"};
  const Migration without_two[] = {one, three};
  const Migration all[] = {one, two, three};
  ASSERT_TRUE(migrations::run(conn(), without_two).ok());
  ASSERT_TRUE(migrations::run(conn(), all).ok());
  EXPECT_EQ(recorded(), (Versions{1, 2, 3}));
  EXPECT_TRUE(has_table("b"));
}

// Only the SQL of migration 2 differs between the lists, by the column y. Its version and
// description stay the same, so the stored digest is what gives the edit away.
TEST_F(RunnerTest, ModifiedMigrationStopsTheRunBeforeLaterOnes) {
  const Migration first[] = {{1, "one", "CREATE TABLE a (x);"}, {2, "two", "CREATE TABLE b (x);"}};
  ASSERT_TRUE(migrations::run(conn(), first).ok());
  const Migration edited[] = {{1, "one", "CREATE TABLE a (x);"},
                              {2, "two", "CREATE TABLE b (x, y);"},
                              {3, "three", "CREATE TABLE c (x);"}};
  auto r = migrations::run(conn(), edited);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "migration 2 was previously applied but has been modified");
  // Migration 3 is new and valid by itself, but the mismatch at 2 ends the run before its turn.
  EXPECT_FALSE(has_table("c"));
}

// The article is stored at version 1, before the full-text table exists, so the later migration
// has to index existing rows and not just new ones. The word searched for occurs in content_text
// and not in the title, so a match also proves that the body was indexed.
TEST_F(RunnerTest, SearchIndexTakesInArticlesStoredBeforeIt) {
  migrate_up_to(1);
  exec(
      "INSERT INTO feeds (id, url, created_at) VALUES (1, 'https://a.example/f', 0);"
      "INSERT INTO articles (feed_id, guid, title, content_text, created_at)"
      " VALUES (1, 'g', 'Older entry', 'written before search existed', 0)");
  migrate_rest();
  auto n = db::query_value<std::int64_t>(
      conn(), "SELECT COUNT(*) FROM articles_fts WHERE articles_fts MATCH 'search'");
  EXPECT_EQ(*n, 1);
}

// Covers the four cases of the backfill in migration 10. Article 1 is read and takes its
// published_at, 1000; article 2 is read but has no such date and takes the time of the migration;
// article 3 is unread and stays NULL; article 4 already has 5 and keeps it.
TEST_F(RunnerTest, ReadArticlesWithoutReadingTimeGetOne) {
  migrate_up_to(9);
  exec(
      "INSERT INTO feeds (id, url, created_at) VALUES (1, 'https://a.example/f', 0);"
      "INSERT INTO articles (id, feed_id, guid, published_at, read, last_read_at, created_at)"
      " VALUES (1, 1, 'published', 1000, 1, NULL, 0), (2, 1, 'unpublished', NULL, 1, NULL, 0),"
      " (3, 1, 'unread', 1000, 0, NULL, 0), (4, 1, 'already', 1000, 1, 5, 0)");
  // The migration takes its own clock reading, so the test brackets the run and accepts a value
  // from before to after, both included.
  const std::int64_t before = util::unix_now();
  migrate_rest();
  const std::int64_t after = util::unix_now();
  // Ordered by id, so index 0 is article 1. The optional type keeps NULL apart from a stored 0.
  auto times = db::query_all(conn(), "SELECT last_read_at FROM articles ORDER BY id",
                             db::column<std::optional<std::int64_t>>("last_read_at"));
  ASSERT_TRUE(times.ok());
  ASSERT_EQ(times->size(), 4u);
  EXPECT_EQ((*times)[0], 1000);
  ASSERT_TRUE((*times)[1].has_value());
  EXPECT_GE(*(*times)[1], before);
  EXPECT_LE(*(*times)[1], after);
  EXPECT_EQ((*times)[2], std::nullopt);
  EXPECT_EQ((*times)[3], 5);
}

TEST_F(RunnerTest, FoldersHoldingOnlyBooksBecomeBookFolders) {
  migrate_up_to(18);
  // The last feed lies in no folder; its NULL folder_id must not affect the result for the others.
  // The folders are inserted without a kind, which migration 19 then works out from their feeds.
  exec(
      "INSERT INTO folders (id, name, created_at) VALUES (1, 'books', 0), (2, 'mixed', 0),"
      " (3, 'empty', 0), (4, 'web', 0);"
      "INSERT INTO feeds (url, folder_id, created_at) VALUES"
      " ('ebook://a', 1, 0), ('ebook://b', 1, 0), ('ebook://c', 2, 0),"
      " ('https://a.example/f', 2, 0), ('https://b.example/f', 4, 0), ('ebook://loose', NULL, 0)");
  migrate_rest();
  auto kinds = db::query_all(conn(), "SELECT kind FROM folders ORDER BY id",
                             db::column<std::string>("kind"));
  ASSERT_TRUE(kinds.ok());
  EXPECT_EQ(*kinds, (std::vector<std::string>{"book", "feed", "feed", "feed"}));
}

}  // namespace

}  // namespace core_store_migrations_test
