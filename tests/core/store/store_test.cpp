/*
 * Exercises store::open on real SQLite files in a temporary directory: creating them, reopening
 * them, refusing ones it cannot migrate, and putting back triggers, indexes, full-text settings
 * and statistics. The usual path is to let open_and_close bring a file to the current schema,
 * alter it through a raw connection that bypasses the store, open it again, and compare bytes,
 * schema text or error text. Handles are kept in short scopes so that they are closed before a
 * step that reads the file's bytes or opens it afresh.
 */
#include "core/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/store/articles.h"
#include "core/store/migrations.h"
#include "core/store/pool.h"
#include "core/store/search_index.h"
#include "tests/support/temp_dir.h"

namespace core_store_store_test {

namespace {

namespace db = store::db;
namespace fs = std::filesystem;

// Reads raw bytes without skipping whitespace. A file that cannot be opened gives an empty string
// instead of an error, so two missing files would compare equal; check that the first reading is
// not empty before relying on a comparison.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keeps the permission bits and drops the file type, so a regular file's 0100600 becomes 0600.
// After a failed stat the zeroed struct yields 0, along with the recorded failure.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class StoreTest : public ::testing::Test {
 public:  // the case table's set-up steps call these through a StoreTest&
  fs::path db_path() const { return dir_ / "velthorn.db"; }

  // Opens the file directly, outside the store, to set up or inspect a case.
  db::Connection raw() {
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions can only be used in
    // functions returning void.
    auto conn = db::Connection::open(db_path().string());
    EXPECT_TRUE(conn.ok()) << conn.error().text();
    return std::move(conn).value();
  }

  // The pool is a local, so it is destroyed on return and the caller can go on to read the file. A
  // failed ASSERT here leaves only this helper; the calling test carries on.
  void open_and_close() {
    auto pool = store::open(db_path());
    ASSERT_TRUE(pool.ok()) << pool.error().text();
  }

  // GoogleTest builds a new fixture object for each test, so no database carries over from one
  // test to the next.
  testing_support::TempDir dir_;
};

TEST_F(StoreTest, FreshOpenCreatesPrivateDirectoriesAndRecordsEveryMigration) {
  // Neither directory level exists yet, so the open has to create both, and both are checked for
  // 0700.
  const fs::path nested = dir_ / "data" / "com.velthorn.app" / "velthorn.db";
  auto pool = store::open(nested);
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  EXPECT_EQ(mode_of(dir_ / "data"), 0700u);
  EXPECT_EQ(mode_of(nested.parent_path()), 0700u);
  EXPECT_EQ(mode_of(nested), 0600u);

  struct Applied {
    std::int64_t version;
    std::string description;
    bool success;
    std::vector<std::uint8_t> checksum;
    std::int64_t execution_time;
  };
  // Columns are read by name, so their order in the table does not matter. A column that cannot be
  // read makes TRY return its error, which fails the whole query.
  auto rows = store::pool::query_all(
      *pool, "SELECT * FROM schema_migrations ORDER BY version",
      [](const db::Row& r) -> Result<Applied> {
        return Applied{TRY(r.get<std::int64_t>("version")), TRY(r.get<std::string>("description")),
                       TRY(r.get<bool>("success")),
                       TRY(r.get<std::vector<std::uint8_t>>("checksum")),
                       TRY(r.get<std::int64_t>("execution_time"))};
      });
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  auto embedded = store::migrations::embedded();
  // This count goes up with each new migration. Version 21 in the refused-database cases has to
  // stay one past the last embedded migration, so change both together.
  ASSERT_EQ(rows->size(), 20u);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const Applied& a = (*rows)[i];
    SCOPED_TRACE(a.version);
    // Versions run from 1 without gaps: row 0 holds version 1 and row 19 holds version 20.
    EXPECT_EQ(a.version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(a.description, embedded[i].description);
    EXPECT_TRUE(a.success);
    // The digest is computed again from the embedded SQL, so editing the text of a released
    // migration would no longer match what existing databases have recorded.
    auto digest = store::migrations::checksum(embedded[i].sql);
    EXPECT_EQ(a.checksum, std::vector<std::uint8_t>(digest.begin(), digest.end()));
    EXPECT_GE(a.execution_time, 0);  // measured, no longer the -1 placeholder
  }
}

TEST_F(StoreTest, ReopeningAnUpToDateDatabaseChangesNothing) {
  open_and_close();
  // Read only after the pool is gone: in WAL mode, new pages can sit in the -wal file until a
  // checkpoint, which SQLite normally runs when the last connection closes.
  const std::string before = read_bytes(db_path());
  ASSERT_FALSE(before.empty());
  open_and_close();
  EXPECT_EQ(read_bytes(db_path()), before);
}

// A file the store creates gets its page size; a file made with 16 KiB pages keeps them (a WAL
// file cannot change its page size) and is migrated and written as usual.
TEST_F(StoreTest, NewFileGetsItsPageSizeAndAnOlderFileKeepsItsOwn) {
  open_and_close();
  db::Connection created = raw();
  // A failed query turns into 0, which is no valid page size, so it shows up as a mismatch.
  EXPECT_EQ(db::query_value<std::int64_t>(created, "PRAGMA page_size").value_or(0),
            store::kNewPageSize);

  const fs::path older = dir_ / "older.db";
  {
    db::OpenOptions made;
    made.new_page_size = 16384;
    auto conn = db::Connection::open(older.string(), made);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    // Creating a table writes the first pages and so fixes the page size. Without a write the file
    // would stay empty, and there would be no older size to keep. The scope then closes the
    // connection before the store opens the file.
    ASSERT_TRUE(conn->exec_script("CREATE TABLE kept (x)").ok());
  }
  auto pool = store::open(older);
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  EXPECT_EQ(store::pool::query_value<std::int64_t>(*pool, "PRAGMA page_size").value_or(0), 16384);
  ASSERT_TRUE(
      store::pool::execute(*pool, "INSERT INTO feeds (url, title, created_at) VALUES ('u', '', 1)")
          .ok());
  EXPECT_EQ(store::pool::query_value<std::int64_t>(*pool, "SELECT COUNT(*) FROM feeds").value_or(0),
            1);
}

// The step handed to the open (the start-up repairs in the program) sees the migrated schema,
// and its failure fails the open with its own error.
TEST_F(StoreTest, OpenRunsItsStepOnTheMigratedStoreAndFailsWithTheStepsError) {
  int runs = 0;
  auto pool = store::open(db_path(), [&](const store::Pool& migrated) -> Result<void> {
    ++runs;
    // The test creates no tables itself, so this insert can only succeed if the migrations ran
    // before the step.
    TRY(store::pool::execute(migrated, "INSERT INTO settings (key, value) VALUES ('s', 'x')"));
    return error::ok();
  });
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  EXPECT_EQ(runs, 1);
  auto seen =
      store::pool::query_value<std::string>(*pool, "SELECT value FROM settings WHERE key = 's'");
  ASSERT_TRUE(seen.ok()) << seen.error().text();
  EXPECT_EQ(*seen, "x");
  // The pool stays in scope until the test ends, so it is closed by hand before the same file is
  // opened again.
  pool->close();

  // The file is already migrated, so the failure comes from the step alone and must arrive as Io,
  // not as Migrate.
  auto refused = store::open(
      db_path(), [](const store::Pool&) -> Result<void> { return Error::io("step failed"); });
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(error::Kind::Io)) << refused.error().text();
}

// The full-text merge settings live in the index's config rows: a database that lost them (or
// predates them) gets them back at the next open.
TEST_F(StoreTest, OpenRestoresTheFullTextMergeSettings) {
  open_and_close();
  {
    db::Connection conn = raw();
    // In FTS5, an insert into the column named after the table is a command, with its value in
    // rank; it adds no searchable row. The values here prove something only while they differ from
    // the constants checked below.
    ASSERT_TRUE(conn.exec_script("INSERT INTO articles_fts (articles_fts, rank) VALUES"
                                 " ('automerge', 4), ('crisismerge', 16), ('usermerge', 4),"
                                 " ('hashsize', 1048576)")
                    .ok());
  }
  open_and_close();
  db::Connection conn = raw();
  const std::pair<std::string, int> wanted[] = {
      {"automerge", store::detail::kFulltextAutomerge},
      {"crisismerge", store::detail::kFulltextCrisismerge},
      {"usermerge", store::detail::kFulltextUsermerge},
      {"hashsize", store::detail::kFulltextHashsize}};
  for (const auto& [key, want] : wanted) {
    // FTS5 keeps its settings in this shadow table as key k and value v, so the stored value can
    // be read without going through the index.
    auto got =
        db::query_value<std::int64_t>(conn, "SELECT v FROM articles_fts_config WHERE k = ?", key);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, want) << key;
  }
}

TEST_F(StoreTest, BareFileNameOpensInTheWorkingDirectory) {
  // The working directory belongs to the whole process. It is put back before the first assertion
  // that could return early; otherwise later tests would run inside a temporary directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  auto pool = store::open("velthorn.db");
  fs::current_path(cwd);
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  EXPECT_TRUE(fs::exists(db_path()));
}

TEST_F(StoreTest, RefusedDatabasesAreLeftByteForByte) {
  // The lambdas capture nothing and get the fixture as an argument. Each one must leave a closed
  // database behind, because the loop reads its bytes straight afterwards.
  const struct {
    const char* name;
    std::function<void(StoreTest&)> prepare;
    const char* message;
  } cases[] = {
      {"newer program's migration",
       [](StoreTest& t) {
         t.open_and_close();
         // The raw connection is a temporary that is destroyed at the end of this expression, so
         // nothing holds the file open when the case is checked.
         ASSERT_TRUE(
             t.raw()
                 .exec_script(
                     "INSERT INTO schema_migrations (version, description, success, checksum,"
                     " execution_time) VALUES (21, 'future', 1, x'00', 0)")
                 .ok());
       },
       "数据库迁移失败: migration 21 was previously applied but is missing in the resolved "
       "migrations"},
      {"changed digest",
       [](StoreTest& t) {
         t.open_and_close();
         // Replaces the recorded digest of migration 3, so it no longer matches the one computed
         // from the embedded SQL.
         ASSERT_TRUE(
             t.raw()
                 .exec_script(
                     "UPDATE schema_migrations SET checksum = zeroblob(48) WHERE version = 3")
                 .ok());
       },
       "数据库迁移失败: migration 3 was previously applied but has been modified"},
      {"partially applied",
       [](StoreTest& t) {
         // Two rows are marked as unfinished, but the message names only the lower one, 7.
         t.open_and_close();
         ASSERT_TRUE(
             t.raw()
                 .exec_script("UPDATE schema_migrations SET success = 0 WHERE version IN (7, 9)")
                 .ok());
       },
       "数据库迁移失败: migration 7 is partially applied; check the database and remove its "
       "row from the schema_migrations table by hand before opening it again"},
      {"failing migration",
       [](StoreTest& t) {
         // Applies just the first two migrations, then takes the table name that migration 3
         // wants. The third therefore fails while it runs, unlike the cases above, which are
         // refused over their recorded rows.
         db::Connection conn = t.raw();
         ASSERT_TRUE(store::migrations::run(conn, store::migrations::embedded().first(2)).ok());
         ASSERT_TRUE(conn.exec_script("CREATE TABLE rules (made_by_hand TEXT)").ok());
       },
       "数据库迁移失败: while executing migration 3: error returned from database: (code: 1) "
       "table rules already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no file at all. Removing a missing file is not an error, which the
    // first round depends on.
    fs::remove(db_path());
    c.prepare(*this);
    // A leftover -wal file could hold content that the byte comparison of the main file would
    // miss.
    ASSERT_FALSE(fs::exists(dir_ / "velthorn.db-wal"));
    const std::string before = read_bytes(db_path());
    ASSERT_FALSE(before.empty());

    auto pool = store::open(db_path());
    ASSERT_FALSE(pool.ok());
    EXPECT_TRUE(pool.error().is(error::Kind::Migrate));
    EXPECT_EQ(error::error_message(pool.error()), c.message);
    // For the failing migration this also shows that nothing of the attempt stays in the file.
    EXPECT_EQ(read_bytes(db_path()), before);
    EXPECT_FALSE(fs::exists(dir_ / "velthorn.db-wal"));
  }
}

TEST_F(StoreTest, NonDatabaseFileFailsAsDbAndIsLeftAlone) {
  {
    std::ofstream out(db_path(), std::ios::binary);
    // 200 lines of 35 bytes make 7000, far more than SQLite's 100-byte header, so the file is
    // refused for its content and not for being too short.
    for (int i = 0; i < 200; ++i) out << "these are my notes, not a database\n";
  }
  // Set explicitly so that the umask has no say. It differs from the 0600 of a file the store
  // creates, so a mode tightened before the refusal would be noticed.
  fs::permissions(db_path(), fs::perms(0644));
  const std::string before = read_bytes(db_path());

  auto pool = store::open(db_path());
  ASSERT_FALSE(pool.ok());
  EXPECT_TRUE(pool.error().is_db());
  EXPECT_EQ(pool.error().text(), "error returned from database: (code: 26) file is not a database");
  EXPECT_EQ(read_bytes(db_path()), before);
  EXPECT_EQ(mode_of(db_path()), 0644u);
  EXPECT_FALSE(fs::exists(dir_ / "velthorn.db-wal"));
}

TEST_F(StoreTest, ParentThatIsAFileFailsAsIo) {
  { std::ofstream(dir_ / "blocker") << "x"; }
  // A regular file stands where a directory is needed, so "sub" cannot be created below it.
  auto pool = store::open(dir_ / "blocker" / "sub" / "velthorn.db");
  ASSERT_FALSE(pool.ok());
  EXPECT_TRUE(pool.error().is(error::Kind::Io));
  EXPECT_EQ(error::error_message(pool.error()), "IO 错误: Not a directory");
}

}  // namespace

namespace {

// A database written by a build that kept the schema's own update trigger: opening it narrows the
// trigger to the indexed columns, leaves the migration records alone, and the search index still
// matches the table after title, text and flag updates.
TEST_F(StoreTest, OpenNarrowsTheSearchUpdateTriggerWithoutANewMigration) {
  open_and_close();
  {
    db::Connection conn = raw();
    // Without a column list the trigger fires on every update, even of the read and starred flags.
    // The 'delete' row is an FTS5 command that needs the old values to take the old words out of
    // the index. The dropped index shows that the same open also restores a missing one.
    ASSERT_TRUE(conn.exec_script("DROP TRIGGER articles_fts_au;"
                                 "CREATE TRIGGER articles_fts_au AFTER UPDATE ON articles BEGIN"
                                 " INSERT INTO articles_fts (articles_fts, rowid, title,"
                                 " content_text) VALUES ('delete', old.id, old.title,"
                                 " old.content_text); INSERT INTO articles_fts (rowid, title,"
                                 " content_text) VALUES (new.id, new.title, new.content_text);"
                                 " END;"
                                 "DROP INDEX idx_articles_list_recent;")
                    .ok());
  }
  // Joins the records into one string such as "1:AB12,2:CD34", so a changed version or checksum,
  // or an added or lost row, makes the strings differ.
  auto migrations_of = [&] {
    db::Connection conn = raw();
    auto rows = db::query_value<std::string>(
        conn, "SELECT group_concat(version || ':' || hex(checksum)) FROM schema_migrations");
    EXPECT_TRUE(rows.ok());
    return rows.value_or("");
  };
  const std::string migrations = migrations_of();
  for (int open = 0; open < 2; ++open) {  // the second open finds everything in place
    SCOPED_TRACE(open);
    open_and_close();
    db::Connection conn = raw();
    auto trigger = db::query_value<std::string>(
        conn, "SELECT sql FROM sqlite_schema WHERE name = 'articles_fts_au'");
    ASSERT_TRUE(trigger.ok());
    // rfind with position 0 tries only the start of the string, so this is a prefix test that
    // leaves the trigger's body open.
    EXPECT_EQ(trigger->rfind("CREATE TRIGGER articles_fts_au AFTER UPDATE OF title, content_text "
                             "ON articles ",
                             0),
              0u)
        << *trigger;
    EXPECT_EQ(
        db::query_value<std::int64_t>(
            conn, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'idx_articles_list_recent'")
            .value_or(0),
        1);
  }
  EXPECT_EQ(migrations_of(), migrations);

  db::Connection conn = raw();
  // The flag update touches no indexed column, while the other two replace both places where the
  // word "old" stood.
  ASSERT_TRUE(conn.exec_script("INSERT INTO feeds (id, url, created_at) VALUES (1, 'u', 0);"
                               "INSERT INTO articles (id, feed_id, guid, title, content_text,"
                               " created_at) VALUES (1, 1, 'g', 'old title', 'old text', 0);"
                               "UPDATE articles SET read = 1, starred = 1 WHERE id = 1;"
                               "UPDATE articles SET title = 'fresh title' WHERE id = 1;"
                               "UPDATE articles SET content_text = 'fresh text' WHERE id = 1;")
                  .ok());
  {
    // The row waits for the index like every new one; the index then has it as last written.
    auto pool = store::open(db_path());
    ASSERT_TRUE(pool.ok()) << pool.error().text();
    // One article was inserted, so one row is waiting, however many updates it has had since.
    auto indexed = store::search_index::catch_up(*pool);
    ASSERT_TRUE(indexed.ok()) << indexed.error().text();
    EXPECT_EQ(*indexed, 1);
  }
  // This FTS5 command makes the insert fail when it finds the index inconsistent; the two searches
  // below then check the words themselves.
  EXPECT_TRUE(
      conn.exec_script("INSERT INTO articles_fts (articles_fts) VALUES ('integrity-check');").ok());
  EXPECT_EQ(db::query_value<std::int64_t>(
                conn, "SELECT COUNT(*) FROM articles_fts WHERE articles_fts MATCH 'fresh'")
                .value_or(0),
            1);
  // The expected count is 0, so a failed query falls back to -1; a fallback of 0 would let it
  // pass.
  EXPECT_EQ(db::query_value<std::int64_t>(
                conn, "SELECT COUNT(*) FROM articles_fts WHERE articles_fts MATCH 'old'")
                .value_or(-1),
            0);
}

}  // namespace

namespace {

// A database opened by a build whose query indexes were defined otherwise: an index with an
// older definition is built again under its name, a missing one is added and one no statement
// names any more is dropped; a second open then finds nothing to change in the schema.
TEST_F(StoreTest, OpenRebuildsQueryIndexesWhoseDefinitionChangedAndThenChangesNothing) {
  open_and_close();
  {
    db::Connection conn = raw();
    // Sets up three cases at once: search_scope carries an extra read column, search_unread is
    // missing, and list_order is an index the open should drop.
    ASSERT_TRUE(
        conn.exec_script("DROP INDEX idx_articles_search_scope;"
                         "CREATE INDEX idx_articles_search_scope ON articles"
                         " (id, feed_id, read, starred, published_at, last_read_at, ai_tag);"
                         "DROP INDEX idx_articles_search_unread;"
                         "CREATE INDEX idx_articles_list_order ON articles"
                         " (pinned, published_at, id, feed_id);")
            .ok());
  }
  // An index that does not exist gives an empty string, which is how the test sees that list_order
  // is gone. A failed query also gives one, but records a failure first.
  const auto schema_of = [&](std::string_view name) {
    db::Connection conn = raw();
    auto sql = db::query_one(conn, "SELECT sql FROM sqlite_schema WHERE name = ?",
                             db::column<std::string>("sql"), name);
    EXPECT_TRUE(sql.ok());
    return sql.ok() ? sql->value_or("") : "";
  };
  // SQLite raises this counter with each schema change, so even an index dropped and built again
  // with identical text would be noticed.
  const auto schema_version = [&] {
    db::Connection conn = raw();
    return db::query_value<std::int64_t>(conn, "PRAGMA schema_version").value_or(-1);
  };
  open_and_close();
  // sqlite_schema keeps the text of the CREATE statement, so this comparison also pins its spacing
  // and column order.
  EXPECT_EQ(schema_of("idx_articles_search_scope"),
            "CREATE INDEX idx_articles_search_scope"
            " ON articles (id, feed_id, starred, published_at, last_read_at, ai_tag)");
  EXPECT_EQ(
      schema_of("idx_articles_search_unread"),
      "CREATE INDEX idx_articles_search_unread"
      " ON articles (id, feed_id, starred, published_at, last_read_at, ai_tag) WHERE read = 0");
  EXPECT_EQ(schema_of("idx_articles_list_order"), "");
  const std::int64_t version = schema_version();
  open_and_close();
  EXPECT_EQ(schema_version(), version);
}

}  // namespace

namespace {

// Once the table is large enough, open records statistics so that the unread count reads its
// covering index instead of every unread row.
TEST_F(StoreTest, OpenGivesTheUnreadCountItsCoveringIndexOnALargeTable) {
  open_and_close();
  {
    db::Connection conn = raw();
    // Makes 1500 articles with distinct guids. Every third one is read, which leaves 500 read and
    // 1000 unread. The total has to stay above the size at which the open gathers statistics.
    ASSERT_TRUE(conn.exec_script("INSERT INTO feeds (id, url, created_at) VALUES (1, 'u', 0);"
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                                 " WHERE i < 1500) INSERT INTO articles (feed_id, guid, read,"
                                 " created_at) SELECT 1, 'g' || i, i % 3 = 0, 0 FROM n;")
                    .ok());
  }
  open_and_close();
  // Opened after the store has finished, so the planner loads the statistics that were just
  // recorded.
  db::Connection conn = raw();
  auto plan = db::query_all(
      conn, "EXPLAIN QUERY PLAN " + std::string(store::articles::detail::kScopeUnreadSql),
      db::column<std::string>("detail"));
  ASSERT_TRUE(plan.ok());
  ASSERT_FALSE(plan->empty());
  // A covering index holds every column the query needs, so SQLite never visits the table rows.
  // Only the first step of the plan is checked.
  EXPECT_NE(plan->front().find("COVERING INDEX idx_articles_unread_scope"), std::string::npos)
      << plan->front();
}

}  // namespace

}  // namespace core_store_store_test
