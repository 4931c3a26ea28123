/*
 * Runs the SQLite wrapper against real database files in temporary directories, checking decoding,
 * binding, errors, transactions, scoped settings and the statement cache. The fixture opens a
 * fresh file and creates table t before a test body runs, so tests built on it share no rows; the
 * open tests make their own connection. Many failures are compared by exact message text, so a
 * change of wording in the wrapper shows up here. Scoped objects are tested by closing an inner
 * block and then looking at the connection again.
 */
#include "core/store/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace core_store_db_test {

namespace {

using store::db::Connection;
using store::db::Row;

// Only whether the column decodes as T, and the error when it does not.
template <class T>
Result<void> decode(const Row& row, const char* column) {
  // Dropping the value gives all types the same return type, so one array can hold the outcomes
  // for different T.
  auto value = row.get<T>(column);
  if (!value.ok()) return std::move(value).error();
  return error::ok();
}

class DbTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may use conn_ without checking
  // it.
  void SetUp() override {
    auto opened = Connection::open((dir_ / "test.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    conn_.emplace(std::move(opened).value());
    exec(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, etag TEXT,"
        " score REAL, flag INTEGER, data BLOB)");
  }

  // A failed assertion leaves only this helper, not the test that called it; the test is marked
  // failed but carries on.
  void exec(const std::string& sql) {
    auto r = conn_->exec_script(sql);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  Connection& conn() { return *conn_; }

  // Declared before conn_ so that it is destroyed after it: the connection closes before its
  // directory goes away.
  testing_support::TempDir dir_;
  std::optional<Connection> conn_;
};

TEST_F(DbTest, DecodesColumnsByNameAndRefusesIncompatibleStorage) {
  exec("INSERT INTO t VALUES (7, 'seven', NULL, 2.5, 3, x'00ff')");
  auto stmt = conn().prepare("SELECT * FROM t");
  ASSERT_TRUE(stmt.ok());
  // The statement must be stepped onto a row before row() is read, and the decodes below all rely
  // on it staying there.
  ASSERT_TRUE(*stmt->step());
  Row row = stmt->row();

  EXPECT_EQ(*row.get<std::int64_t>("id"), 7);
  EXPECT_EQ(*row.get<int>("id"), 7);
  EXPECT_EQ(*row.get<std::string>("name"), "seven");
  // The optional accepts the NULL that a plain std::string refuses in the table below. It relaxes
  // nothing else: text in an optional integer still fails.
  EXPECT_EQ(*row.get<std::optional<std::string>>("etag"), std::nullopt);
  EXPECT_EQ(*row.get<double>("score"), 2.5);
  EXPECT_EQ(*row.get<double>("flag"), 3.0);  // an INTEGER widens to double
  EXPECT_TRUE(*row.get<bool>("flag"));       // any non-zero integer is true
  EXPECT_EQ(*row.get<std::optional<std::int64_t>>("flag"), 3);
  EXPECT_EQ(*row.get<std::vector<std::uint8_t>>("data"), (std::vector<std::uint8_t>{0, 255}));

  // The decodes run while this array is being built, so the loop only compares stored results.
  const struct {
    const char* name;
    Result<void> decoded;
    const char* text;
  } failures[] = {
      {"missing column", decode<std::int64_t>(row, "nope"), "no column found for name: nope"},
      {"null into text", decode<std::string>(row, "etag"),
       "error occurred while decoding column \"etag\": expected TEXT, found NULL"},
      {"text into integer", decode<std::int64_t>(row, "name"),
       "error occurred while decoding column \"name\": expected INTEGER, found TEXT"},
      {"real into bool", decode<bool>(row, "score"),
       "error occurred while decoding column \"score\": expected INTEGER, found REAL"},
      {"blob into text", decode<std::string>(row, "data"),
       "error occurred while decoding column \"data\": expected TEXT, found BLOB"},
      {"text into optional integer", decode<std::optional<std::int64_t>>(row, "name"),
       "error occurred while decoding column \"name\": expected INTEGER, found TEXT"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    ASSERT_FALSE(f.decoded.ok());
    EXPECT_TRUE(f.decoded.error().is_db());
    EXPECT_EQ(f.decoded.error().text(), f.text);
  }
}

TEST_F(DbTest, IntegerOutOfRangeForNarrowTypeFails) {
  // 4294967296 is 2^32, whose low 32 bits are all zero. A silent cut to int32_t would return 0,
  // which looks like a valid id.
  exec("INSERT INTO t (id, name) VALUES (4294967296, 'big')");
  auto v = store::db::query_value<std::int32_t>(conn(), "SELECT id FROM t");
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().is_db());
}

TEST_F(DbTest, OneUndecodableRowFailsTheWholeQuery) {
  // Row 1 decodes before row 2 fails on NULL, so this also shows that no partial list is returned.
  exec("INSERT INTO t (id, name, flag) VALUES (1, 'a', 1), (2, 'b', NULL), (3, 'c', 0)");
  auto rows =
      store::db::query_all(conn(), "SELECT * FROM t ORDER BY id", store::db::column<bool>("flag"));
  ASSERT_FALSE(rows.ok());
  EXPECT_TRUE(rows.error().is_db());
  EXPECT_EQ(rows.error().text(),
            "error occurred while decoding column \"flag\": expected INTEGER, found NULL");
}

TEST_F(DbTest, BindsPositionalNamedOptionalAndBlobValues) {
  // An empty vector may have a null data pointer, and SQLite binds a null blob pointer as NULL, so
  // this case needs its own check.
  const std::vector<std::uint8_t> empty_blob;
  // The explicit length keeps all three bytes; without it the string would end at the NUL and hold
  // just "a".
  const std::string with_nul("a\0b", 3);
  // SQLite numbers these parameters 1 to 6 from left to right, with :flag as 5, so the blob after
  // the named value must land on 6.
  auto n = store::db::execute(conn(),
                              "INSERT INTO t (id, name, etag, score, flag, data)"
                              " VALUES (?, ?, ?, ?, :flag, ?)",
                              1, with_nul, std::optional<std::string>(), 1.25,
                              store::db::named(":flag", true), empty_blob);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(conn().last_insert_rowid(), 1);

  struct Got {
    std::string name;
    std::optional<std::string> etag;
    double score;
    bool flag;
    std::optional<std::vector<std::uint8_t>> data;
  };
  // The result has two layers: the outer one says whether the query worked, the inner optional
  // whether a row was found. The name is bound here without its colon, while :flag above had one;
  // both forms must work.
  auto got = store::db::query_one(
      conn(), "SELECT * FROM t WHERE id = :id",
      [](const Row& r) -> Result<Got> {
        return Got{TRY(r.get<std::string>("name")), TRY(r.get<std::optional<std::string>>("etag")),
                   TRY(r.get<double>("score")), TRY(r.get<bool>("flag")),
                   TRY(r.get<std::optional<std::vector<std::uint8_t>>>("data"))};
      },
      store::db::named("id", 1));
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->name, with_nul);
  EXPECT_EQ((*got)->etag, std::nullopt);
  EXPECT_EQ((*got)->score, 1.25);
  EXPECT_TRUE((*got)->flag);
  // An empty blob stays an empty blob, not NULL.
  EXPECT_EQ((*got)->data, std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{}));

  // Finding no row is a success with an empty optional here, unlike query_value, which reports it
  // as an error.
  auto none = store::db::query_one(conn(), "SELECT * FROM t WHERE id = ?",
                                   store::db::column<std::int64_t>("id"), 99);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // SQLite treats an unbound parameter as NULL, so ignoring the wrong name would make this DELETE
  // match nothing and appear to succeed.
  auto bad_name =
      store::db::execute(conn(), "DELETE FROM t WHERE id = :id", store::db::named(":other", 1));
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error().text(), "no parameter named :other");
  auto bad_index = store::db::execute(conn(), "DELETE FROM t WHERE id = ?", 1, 2);
  ASSERT_FALSE(bad_index.ok());
  EXPECT_TRUE(bad_index.error().is_db());
}

TEST_F(DbTest, DatabaseErrorsCarryCodeAndMessage) {
  exec("INSERT INTO t (id, name) VALUES (1, 'a')");
  // 2067 is SQLite's extended code for a UNIQUE failure: 19 for any constraint, plus 8 * 256. The
  // plain 19 could not tell it from a NOT NULL failure.
  auto dup = store::db::execute(conn(), "INSERT INTO t (name) VALUES (?)", "a");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text(),
            "error returned from database: (code: 2067) UNIQUE constraint failed: t.name");
  EXPECT_TRUE(store::db::is_unique_violation(dup.error()));
  EXPECT_EQ(
      error::error_message(dup.error()),
      "数据库错误: error returned from database: (code: 2067) UNIQUE constraint failed: t.name");

  // Bad SQL is already reported by prepare, before any step, with SQLite's general error code 1.
  auto syntax = conn().prepare("SELEKT 1");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(store::db::error_code(syntax.error()), 1);
  EXPECT_FALSE(store::db::is_unique_violation(syntax.error()));

  // SQLite compiles just the first statement of a text and leaves the rest, so the wrapper has to
  // refuse the leftover instead of dropping it quietly.
  auto two = conn().prepare("SELECT 1; DELETE FROM t");
  ASSERT_FALSE(two.ok());
  auto count = store::db::query_value<std::int64_t>(conn(), "SELECT COUNT(*) FROM t");
  EXPECT_EQ(*count, 1);  // the second statement never ran

  auto no_row = store::db::query_value<std::int64_t>(conn(), "SELECT id FROM t WHERE id = 5");
  ASSERT_FALSE(no_row.ok());
  EXPECT_TRUE(no_row.error().is_db());
}

TEST_F(DbTest, TransactionRollsBackUnlessCommitted) {
  {
    // The transaction acts on the whole connection, so statements keep using conn(). Leaving the
    // block without commit() is what undoes the insert.
    auto tx = store::db::Transaction::begin(conn());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(store::db::execute(conn(), "INSERT INTO t (name) VALUES ('dropped')").ok());
    EXPECT_TRUE(conn().in_transaction());
  }
  EXPECT_FALSE(conn().in_transaction());
  {
    auto tx = store::db::Transaction::begin(conn(), store::db::TxMode::Immediate);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(store::db::execute(conn(), "INSERT INTO t (name) VALUES ('kept')").ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  // Finding "kept" alone proves both halves: the first insert was undone, and destroying a
  // committed transaction does not undo the second.
  auto names =
      store::db::query_all(conn(), "SELECT name FROM t", store::db::column<std::string>("name"));
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"kept"});
}

// Shrinking the cache frees what it held above the limit, and the size comes back afterwards.
TEST_F(DbTest, SmallCacheFreesPagesAndPutsTheSizeBack) {
  // A negative cache_size counts KiB, so this is 16 MiB, enough to hold the 4 MiB blob.
  exec("PRAGMA cache_size = -16384");
  exec("INSERT INTO t (name, data) VALUES ('big', zeroblob(4 * 1024 * 1024))");
  // Comparing the whole blob makes SQLite read its pages, which fills the cache.
  exec("SELECT count(*) FROM t WHERE data = zeroblob(4 * 1024 * 1024)");
  const auto cache_used = [&] {
    int used = 0;
    int highwater = 0;
    sqlite3_db_status(conn().raw(), SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0);
    return used;
  };
  // A failed query becomes 0, which matches neither expected size, so it cannot pass unnoticed.
  const auto cache_size = [&] {
    return store::db::query_value<std::int64_t>(conn(), "PRAGMA cache_size").value_or(0);
  };
  // Without a well-filled cache first, the low figure inside the block would prove nothing.
  ASSERT_GT(cache_used(), 2 * 1024 * 1024);
  {
    // The 256 is in KiB, as the -256 read back shows. The 1 MiB bound below leaves room above that
    // limit yet stays far under the 2 MiB just required.
    auto small = store::db::SmallCache::enter(conn(), 256);
    ASSERT_TRUE(small.ok()) << small.error().text();
    EXPECT_EQ(cache_size(), -256);
    EXPECT_LT(cache_used(), 1024 * 1024);
  }
  EXPECT_EQ(cache_size(), -16384);
}

// A statement kept in the cache while the triggers were off must fire them again afterwards, or
// a later write would skip the work they do.
TEST_F(DbTest, TriggersOffSkipsTriggersOnlyWhileItLives) {
  exec("CREATE TABLE log (name TEXT)");
  exec("CREATE TRIGGER t_logged AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.name); END");
  // The SQL text is the same on each call, so the later inserts can reuse a statement prepared by
  // an earlier one.
  const auto insert = [&](const char* name) {
    auto r = store::db::execute(conn(), "INSERT INTO t (name) VALUES (?)", std::string(name));
    ASSERT_TRUE(r.ok()) << r.error().text();
  };
  // group_concat over an empty table gives NULL, which would not decode as a string. With
  // coalesce, an empty log reads as '' and "?" is left to mean a failed query.
  const auto logged = [&] {
    return store::db::query_value<std::string>(conn(),
                                               "SELECT coalesce(group_concat(name), '') FROM log")
        .value_or("?");
  };
  insert("before");
  {
    auto off = store::db::TriggersOff::enter(conn());
    ASSERT_TRUE(off.ok()) << off.error().text();
    insert("while off");
    insert("again off");
  }
  insert("after");
  EXPECT_EQ(logged(), "before,after");
}

TEST_F(DbTest, ImmediateTransactionHoldsTheWriteLockFromTheStart) {
  // The lock conflict needs a second connection to the same file. Its short timeout keeps the
  // expected failure from slowing the test.
  store::db::OpenOptions quick;
  quick.busy_timeout_ms = 50;
  auto other = Connection::open((dir_ / "test.db").string(), quick);
  ASSERT_TRUE(other.ok());

  auto tx = store::db::Transaction::begin(conn(), store::db::TxMode::Immediate);
  ASSERT_TRUE(tx.ok());
  // An immediate transaction takes the write lock as it begins, so the conflict appears here and
  // not at a first write.
  auto second = store::db::Transaction::begin(*other, store::db::TxMode::Immediate);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "error returned from database: (code: 5) database is locked");
  // Readers still read under WAL.
  EXPECT_TRUE(store::db::query_value<std::int64_t>(*other, "SELECT COUNT(*) FROM t").ok());
}

TEST_F(DbTest, StatementsComeBackFromABoundedCache) {
  // The count is compared with this baseline because setup may already have cached statements.
  // Three runs of one text may add a single entry.
  std::size_t before = conn().cached_statement_count();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store::db::query_value<std::int64_t>(conn(), "SELECT ?", i).ok());
  }
  EXPECT_EQ(conn().cached_statement_count(), before + 1);
  // The cached statement forgets the previous run's bindings.
  auto stmt = conn().prepare("SELECT ?");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(*stmt->step());
  // The loop last bound 2. Resetting a SQLite statement keeps its bindings, so without clearing
  // them this would read 2 instead of NULL.
  EXPECT_EQ(*stmt->row().get_at<std::optional<std::int64_t>>(0), std::nullopt);

  // Each number makes a different SQL text, so 150 statements compete for the cache and the count
  // must stop at 100.
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(store::db::query_value<std::int64_t>(conn(), "SELECT " + std::to_string(i)).ok());
  }
  EXPECT_EQ(conn().cached_statement_count(), 100u);
}

TEST_F(DbTest, ColumnsOfSelectStarFollowASchemaChange) {
  // The row is needed because column names are looked up while decoding one; with an empty table
  // the first query would succeed.
  exec("INSERT INTO t (id, name) VALUES (1, 'a')");
  const char* kSql = "SELECT * FROM t";
  ASSERT_FALSE(store::db::query_one(conn(), kSql, store::db::column<std::string>("extra")).ok());
  exec("ALTER TABLE t ADD COLUMN extra TEXT NOT NULL DEFAULT 'x'");
  // The text is identical to the query before the ALTER, so a reused statement must not keep its
  // old column list.
  auto extra = store::db::query_one(conn(), kSql, store::db::column<std::string>("extra"));
  ASSERT_TRUE(extra.ok()) << extra.error().text();
  EXPECT_EQ(**extra, "x");
}

TEST(DbOpenTest, CreatesAPrivateFileAndTreatsUriTextAsAPath) {
  testing_support::TempDir dir;
  auto cwd = std::filesystem::current_path();
  // The name has to start with "file:" to look like a URI, so it is opened relative to the working
  // directory instead of with a directory in front.
  std::filesystem::current_path(dir.path());
  auto conn = Connection::open("file:odd.db?mode=memory");
  // Restored before the first assertion, since a failed one returns at once and would leave later
  // tests in this directory.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  const auto file = dir / "file:odd.db?mode=memory";
  // Read as a URI, mode=memory would have created no file at all.
  ASSERT_TRUE(std::filesystem::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto mode = store::db::query_value<std::string>(*conn, "PRAGMA journal_mode");
  EXPECT_EQ(*mode, "wal");
  // SQLite keeps this setting per connection and not in the file, so it has to be switched on at
  // each open.
  auto fk = store::db::query_value<std::int64_t>(*conn, "PRAGMA foreign_keys");
  EXPECT_EQ(*fk, 1);
}

TEST(DbOpenTest, MissingDirectoryFailsAsDbError) {
  testing_support::TempDir dir;
  // Opening creates a missing file but not missing parent directories.
  auto conn = Connection::open((dir / "no" / "such" / "x.db").string());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().text(),
            "error returned from database: (code: 14) unable to open database file");
}

}  // namespace

}  // namespace core_store_db_test
