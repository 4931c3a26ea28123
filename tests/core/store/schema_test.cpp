// The schema that the 20 migrations build on an empty file, read back through SQLite's
// own pragmas, and the behaviour its constraints, cascades and search index promise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/store/db.h"
#include "core/store/pool.h"
#include "core/store/search_index.h"
#include "core/store/store.h"
#include "tests/support/temp_dir.h"

namespace core_store_schema_test {

namespace {

using store::db::Row;
namespace db = store::db;

// The expected form of one table, written exactly as SchemaTest::describe() prints it. The two are
// compared as whole vectors, so the order of the lines counts as well as their text.
struct TableInfo {
  std::string name;
  std::vector<std::string> lines;  // columns in order, then sorted keys
};

// PKn is the column's position within the primary key, so a composite key shows PK1, PK2 and so
// on. DEFAULT is followed by the SQL text of the default, quotes included. The fk and unique lines
// come after the columns in byte order. CHECK constraints and separately created indexes do not
// show up here; other tests below cover some of them. A migration that changes a column or a key
// has to be reflected in these lines.
const TableInfo kTables[] = {
    {"feeds",
     {"id INTEGER PK1",
      "url TEXT NOT NULL",
      "title TEXT NOT NULL DEFAULT ''",
      "site_url TEXT NOT NULL DEFAULT ''",
      "etag TEXT",
      "last_modified TEXT",
      "refresh_interval INTEGER NOT NULL DEFAULT 1800",
      "fail_count INTEGER NOT NULL DEFAULT 0",
      "muted INTEGER NOT NULL DEFAULT 0",
      "last_fetched_at INTEGER",
      "created_at INTEGER NOT NULL",
      "folder_id INTEGER",
      "icon TEXT",
      "pinned INTEGER NOT NULL DEFAULT 0",
      "parse_mode TEXT NOT NULL DEFAULT 'summary'",
      "image_preview TEXT",
      "media_proxy INTEGER NOT NULL DEFAULT 0",
      "sort_order INTEGER NOT NULL DEFAULT 0",
      "favorite INTEGER NOT NULL DEFAULT 0",
      "account_id INTEGER",
      "is_system INTEGER NOT NULL DEFAULT 0",
      "fk (account_id) -> accounts(id) ON DELETE CASCADE",
      "fk (folder_id) -> folders(id) ON DELETE SET NULL",
      "unique (url)"}},
    {"articles",
     {"id INTEGER PK1",
      "feed_id INTEGER NOT NULL",
      "guid TEXT NOT NULL",
      "link TEXT NOT NULL DEFAULT ''",
      "title TEXT NOT NULL DEFAULT ''",
      "author TEXT NOT NULL DEFAULT ''",
      "published_at INTEGER",
      "content_html TEXT NOT NULL DEFAULT ''",
      "content_text TEXT NOT NULL DEFAULT ''",
      "summary TEXT NOT NULL DEFAULT ''",
      "read INTEGER NOT NULL DEFAULT 0",
      "starred INTEGER NOT NULL DEFAULT 0",
      "created_at INTEGER NOT NULL",
      "pinned INTEGER NOT NULL DEFAULT 0",
      "ai_tag TEXT",
      "image_url TEXT",
      "last_read_at INTEGER",
      "fulltext_fetched INTEGER NOT NULL DEFAULT 0",
      "image_header TEXT",
      "fk (feed_id) -> feeds(id) ON DELETE CASCADE",
      "unique (feed_id, guid)"}},
    {"settings", {"key TEXT PK1", "value TEXT NOT NULL"}},
    {"rules",
     {"id INTEGER PK1", "field TEXT NOT NULL", "match_type TEXT NOT NULL", "pattern TEXT NOT NULL",
      "action TEXT NOT NULL", "enabled INTEGER NOT NULL DEFAULT 1",
      "priority INTEGER NOT NULL DEFAULT 0", "created_at INTEGER NOT NULL"}},
    {"ai_cache",
     {"key TEXT PK1", "kind TEXT NOT NULL", "model TEXT NOT NULL", "result TEXT NOT NULL",
      "created_at INTEGER NOT NULL"}},
    {"ai_profiles",
     {"id INTEGER PK1", "name TEXT NOT NULL", "protocol TEXT NOT NULL",
      "base_url TEXT NOT NULL DEFAULT ''", "api_key TEXT NOT NULL DEFAULT ''",
      "models TEXT NOT NULL DEFAULT '[]'", "created_at INTEGER NOT NULL"}},
    {"ai_assignments",
     {"feature TEXT PK1", "profile_id INTEGER NOT NULL", "model TEXT NOT NULL",
      "fk (profile_id) -> ai_profiles(id) ON DELETE CASCADE"}},
    {"folders",
     {"id INTEGER PK1", "name TEXT NOT NULL", "created_at INTEGER NOT NULL",
      "pinned INTEGER NOT NULL DEFAULT 0", "kind TEXT NOT NULL DEFAULT 'feed'",
      "account_id INTEGER", "fk (account_id) -> accounts(id) ON DELETE CASCADE", "unique (name)"}},
    {"digests",
     {"id INTEGER PK1", "feed_id INTEGER", "feed_title TEXT NOT NULL DEFAULT ''",
      "range_hours INTEGER NOT NULL", "content TEXT NOT NULL", "created_at INTEGER NOT NULL",
      "expires_at INTEGER", "keep_forever INTEGER NOT NULL DEFAULT 0",
      "fk (feed_id) -> feeds(id) ON DELETE CASCADE"}},
    {"article_ai_results",
     {"article_id INTEGER NOT NULL PK1", "kind TEXT NOT NULL PK2",
      "lang TEXT NOT NULL DEFAULT '' PK3", "result TEXT NOT NULL", "updated_at INTEGER NOT NULL",
      "fk (article_id) -> articles(id) ON DELETE CASCADE"}},
    {"marks",
     {"id INTEGER PK1", "article_id INTEGER NOT NULL", "kind TEXT NOT NULL",
      "color TEXT NOT NULL DEFAULT '#ffd54f'", "style TEXT NOT NULL DEFAULT 'marker'",
      "note TEXT NOT NULL DEFAULT ''", "start_path TEXT NOT NULL", "start_offset INTEGER NOT NULL",
      "end_path TEXT NOT NULL", "end_offset INTEGER NOT NULL", "quote TEXT NOT NULL DEFAULT ''",
      "created_at INTEGER NOT NULL", "updated_at INTEGER NOT NULL",
      "fk (article_id) -> articles(id) ON DELETE CASCADE"}},
    {"accounts",
     {"id INTEGER PK1", "kind TEXT NOT NULL", "name TEXT NOT NULL", "endpoint TEXT NOT NULL",
      "username TEXT NOT NULL DEFAULT ''", "credential TEXT NOT NULL DEFAULT ''",
      "last_synced_at INTEGER", "last_error TEXT", "created_at INTEGER NOT NULL",
      "sync_cursor TEXT NOT NULL DEFAULT ''"}},
    {"account_feeds",
     {"account_id INTEGER NOT NULL PK1", "remote_id TEXT NOT NULL PK2", "feed_id INTEGER NOT NULL",
      "remote_url TEXT NOT NULL", "group_name TEXT NOT NULL DEFAULT ''",
      "fk (account_id) -> accounts(id) ON DELETE CASCADE",
      "fk (feed_id) -> feeds(id) ON DELETE CASCADE", "unique (feed_id)"}},
    {"account_articles",
     {"account_id INTEGER NOT NULL PK1", "remote_id TEXT NOT NULL PK2",
      "article_id INTEGER NOT NULL", "fk (account_id) -> accounts(id) ON DELETE CASCADE",
      "fk (article_id) -> articles(id) ON DELETE CASCADE", "unique (article_id)"}},
    {"account_pending_states",
     {"account_id INTEGER NOT NULL PK1", "remote_id TEXT NOT NULL PK2", "field TEXT NOT NULL PK3",
      "value INTEGER NOT NULL", "updated_at INTEGER NOT NULL",
      "fk (account_id) -> accounts(id) ON DELETE CASCADE",
      "fk (account_id, remote_id) -> account_articles(account_id, remote_id) ON DELETE CASCADE"}},
    {"account_folders",
     {"account_id INTEGER NOT NULL PK1", "remote_name TEXT NOT NULL PK2",
      "folder_id INTEGER NOT NULL", "fk (account_id) -> accounts(id) ON DELETE CASCADE",
      "fk (folder_id) -> folders(id) ON DELETE CASCADE", "unique (folder_id)"}},
};

// The separator depends on whether anything has been written yet, so an empty list gives "" and a
// single part stands alone: {"feed_id", "guid"} becomes "feed_id, guid".
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Gives each test a newly created database in its own temporary directory, together with one
// connection that is held for the whole test. The helpers run on that connection; the search index
// is brought up to date through the pool instead.
class SchemaTest : public ::testing::Test {
 protected:
  // Done in SetUp and not in a constructor because ASSERT needs a function it can return from. If
  // it fails here, GoogleTest does not run the test body, so the helpers never see an empty pool_
  // or conn_.
  void SetUp() override {
    auto pool = store::open(dir_ / "velthorn.db");
    ASSERT_TRUE(pool.ok()) << pool.error().text();
    pool_.emplace(std::move(pool).value());
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn.ok());
    conn_.emplace(std::move(conn).value());
  }

  // The first star opens the optional, the second goes from the pooled handle to the connection
  // itself.
  db::Connection& conn() { return **conn_; }

  // A failed ASSERT leaves only this helper, not the calling test. The test is marked as failed
  // and continues, so later failures may merely follow from the first one reported.
  template <class... Args>
  void exec(const std::string& sql, const Args&... binds) {
    auto r = db::execute(conn(), sql, binds...);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().text();
  }

  // Returns -1 on failure, a value COUNT(*) cannot produce, so the caller's comparison fails as
  // well.
  std::int64_t count(const std::string& sql) {
    auto n = db::query_value<std::int64_t>(conn(), sql);
    EXPECT_TRUE(n.ok()) << sql << ": " << (n.ok() ? "" : n.error().text());
    return n.ok() ? *n : -1;
  }

  // Reads one text column by its name in the result. A failed query is reported and gives an empty
  // list.
  std::vector<std::string> strings(const std::string& sql, const char* column) {
    auto rows = db::query_all(conn(), sql, db::column<std::string>(column));
    EXPECT_TRUE(rows.ok()) << sql;
    return rows.ok() ? *rows : std::vector<std::string>{};
  }

  // Columns from table_info, then foreign keys and UNIQUE constraints, sorted.
  std::vector<std::string> describe(const std::string& table) {
    // Built in two parts: the columns keep their declared order, while the keys are collected
    // separately and sorted before they are appended.
    std::vector<std::string> lines;
    // Pragma arguments are identifiers, not values: the names come from the fixed table above.
    auto columns = db::query_all(
        conn(), "SELECT * FROM pragma_table_info(?) ORDER BY cid",
        [](const Row& r) -> Result<std::string> {
          // TRY hands an error back out of the lambda, which is why the lambda spells out a Result
          // return type instead of returning a plain string.
          std::string line =
              TRY(r.get<std::string>("name")) + " " + TRY(r.get<std::string>("type"));
          if (TRY(r.get<bool>("notnull"))) line += " NOT NULL";
          // The default is null when the column declares none, which differs from a declared empty
          // string: that one arrives as the two quote characters and is printed as DEFAULT ''.
          if (auto d = TRY(r.get<std::optional<std::string>>("dflt_value")))
            line += " DEFAULT " + *d;
          // pk is 0 for a column outside the primary key and otherwise its position in the key,
          // counted from 1.
          if (auto pk = TRY(r.get<std::int64_t>("pk")); pk > 0) line += " PK" + std::to_string(pk);
          return line;
        },
        table);
    EXPECT_TRUE(columns.ok());
    if (columns.ok()) lines = *columns;

    struct FkPart {
      std::int64_t id;
      std::string to_table, from, to, on_delete;
    };
    auto fks = db::query_all(
        conn(), "SELECT * FROM pragma_foreign_key_list(?) ORDER BY id, seq",
        [](const Row& r) -> Result<FkPart> {
          return FkPart{TRY(r.get<std::int64_t>("id")), TRY(r.get<std::string>("table")),
                        TRY(r.get<std::string>("from")), TRY(r.get<std::string>("to")),
                        TRY(r.get<std::string>("on_delete"))};
        },
        table);
    EXPECT_TRUE(fks.ok());
    // Collects the rows into whole keys. For account_pending_states, the rows for account_id and
    // remote_id share one id and become a single line, "fk (account_id, remote_id) ->
    // account_articles(account_id, remote_id) ...". The query's order by seq keeps each source
    // column in step with its target.
    std::map<std::int64_t, std::vector<FkPart>> by_id;
    for (auto& part : *fks) by_id[part.id].push_back(part);
    std::vector<std::string> keys;
    for (auto& [id, parts] : by_id) {
      std::vector<std::string> from, to;
      for (auto& p : parts) {
        from.push_back(p.from);
        to.push_back(p.to);
      }
      // The target table and the delete action belong to the key as a whole, so the first part can
      // speak for all of its parts.
      keys.push_back("fk (" + joined(from) + ") -> " + parts[0].to_table + "(" + joined(to) +
                     ") ON DELETE " + parts[0].on_delete);
    }
    // Origin 'u' picks the indexes that SQLite makes for UNIQUE constraints. It leaves out those
    // made for primary keys, already shown as PKn, and those from CREATE INDEX, which have a test
    // of their own.
    for (const std::string& index : strings(
             "SELECT name FROM pragma_index_list('" + table + "') WHERE origin = 'u'", "name")) {
      keys.push_back(
          "unique (" +
          joined(strings("SELECT name FROM pragma_index_info('" + index + "') ORDER BY seqno",
                         "name")) +
          ")");
    }
    // Sorting makes the result independent of the order in which SQLite numbers keys and indexes.
    // "fk" sorts before "unique", which is the order the expected lines use.
    std::sort(keys.begin(), keys.end());
    lines.insert(lines.end(), keys.begin(), keys.end());
    return lines;
  }

  // The order of these members matters: they are destroyed in reverse, so the connection is given
  // back first, then the pool goes, and the directory with the database file is removed last.
  testing_support::TempDir dir_;
  std::optional<store::Pool> pool_;
  std::optional<store::pool::PooledConnection> conn_;
};

// Works in both directions. The loop finds a table that is missing or differs from its
// description, and the comparison of names afterwards finds a table that exists but is not
// described.
TEST_F(SchemaTest, TablesHaveTheirColumnsInOrderWithKeys) {
  std::vector<std::string> expected_tables;
  for (const auto& t : kTables) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(describe(t.name), t.lines);
    expected_tables.push_back(t.name);
  }
  // Nothing else besides the search index (and its shadow tables) and the migration record.
  auto tables = strings(
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'articles_fts%'"
      " AND name <> 'schema_migrations' ORDER BY name",
      "name");
  // The query sorts by name, so the expected names, gathered in the order of kTables, need the
  // same byte order before the two lists can be compared.
  std::sort(expected_tables.begin(), expected_tables.end());
  EXPECT_EQ(tables, expected_tables);
  // A fixed number, so adding or dropping a table takes a deliberate change here in addition to
  // the one in kTables.
  EXPECT_EQ(tables.size(), 16u);
}

// The counts equal the number of column lines in kTables, for example 21 for feeds, so a new
// column in one of these tables has to be entered in both places.
TEST_F(SchemaTest, SelectStarYieldsTheRecordColumnCounts) {
  const struct {
    const char* table;
    int columns;
  } cases[] = {{"feeds", 21}, {"articles", 19}, {"folders", 6}, {"accounts", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // Preparing is enough: the column count is known from the statement itself, so the tables can
    // be empty and no row is fetched.
    auto stmt = conn().prepare(std::string("SELECT * FROM ") + c.table);
    ASSERT_TRUE(stmt.ok());
    EXPECT_EQ(stmt->row().column_count(), c.columns);
  }
}

// Checks the table, the columns, their order and their direction. The order is significant, since
// an index on (feed_id, read) serves lookups by feed_id alone, but not equally well those by read
// alone.
TEST_F(SchemaTest, NamedIndexesExist) {
  const struct {
    const char* name;
    const char* table;
    const char* columns;
  } cases[] = {
      {"idx_feeds_folder", "feeds", "folder_id"},
      {"feeds_account", "feeds", "account_id"},
      {"idx_articles_feed_published", "articles", "feed_id, published_at DESC"},
      {"idx_articles_read", "articles", "read"},
      {"idx_articles_title", "articles", "title"},
      {"idx_articles_feed_read", "articles", "feed_id, read"},
      {"idx_articles_last_read", "articles", "last_read_at"},
      {"idx_digests_created_at", "digests", "created_at DESC"},
      {"idx_marks_article", "marks", "article_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = db::query_one(conn(),
                               "SELECT tbl_name FROM sqlite_schema WHERE type = 'index'"
                               " AND name = ?",
                               db::column<std::string>("tbl_name"), c.name);
    ASSERT_TRUE(table.ok());
    // A missing index is not a query error but an empty result, so it needs a check of its own
    // before the value is used.
    ASSERT_TRUE(table->has_value());
    EXPECT_EQ(**table, c.table);
    // index_xinfo is used because it reports the sort direction, which index_info does not. It
    // also lists the rowid that SQLite appends to each index entry, and key = 1 filters that out.
    // desc is quoted because it is an SQL keyword.
    auto cols = db::query_all(
        conn(), "SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno",
        [](const Row& r) -> Result<std::string> {
          return TRY(r.get<std::string>("name")) + (TRY(r.get<bool>("desc")) ? " DESC" : "");
        },
        c.name);
    ASSERT_TRUE(cols.ok());
    EXPECT_EQ(joined(*cols), c.columns);
  }
}

// Follows one article through insert, update and delete and searches after each step. The closing
// integrity-check is given rank 1, which makes FTS5 compare the index with the articles table;
// without it, only the index's own structure would be checked.
TEST_F(SchemaTest, SearchIndexUsesTrigramsAndFollowsEveryWrite) {
  auto sql = db::query_value<std::string>(
      conn(), "SELECT sql FROM sqlite_schema WHERE name = 'articles_fts'");
  ASSERT_TRUE(sql.ok());
  EXPECT_NE(sql->find("fts5"), std::string::npos);
  // With an external content table, FTS5 stores the index entries but not the text, and
  // content_rowid ties an entry to articles.id. That is why the searches below can compare rowids
  // with article ids, and why the index has to be told about each change.
  EXPECT_NE(sql->find("content='articles'"), std::string::npos);
  EXPECT_NE(sql->find("content_rowid='id'"), std::string::npos);
  EXPECT_NE(sql->find("tokenize='trigram'"), std::string::npos);
  EXPECT_EQ(strings("SELECT name FROM sqlite_schema WHERE type = 'trigger' ORDER BY name", "name"),
            (std::vector<std::string>{"articles_fts_ad", "articles_fts_ai", "articles_fts_au"}));

  // Catches up before each search, so a caller can write and search at once without a step in
  // between. A failed search is reported and gives an empty list, which would look like "no hits"
  // in the comparison.
  auto hits = [&](const std::string& query) {
    // A write reaches the index once it has caught up with the table.
    EXPECT_TRUE(store::search_index::catch_up(*pool_).ok());
    auto ids = db::query_all(conn(), "SELECT rowid FROM articles_fts WHERE articles_fts MATCH ?",
                             db::column<std::int64_t>("rowid"), query);
    EXPECT_TRUE(ids.ok()) << (ids.ok() ? "" : ids.error().text());
    return ids.ok() ? *ids : std::vector<std::int64_t>{};
  };
  using Ids = std::vector<std::int64_t>;
  exec("INSERT INTO feeds (id, url, created_at) VALUES (1, 'https://a.example/feed', 0)");
  exec(
      "INSERT INTO articles (id, feed_id, guid, title, content_text, created_at)"
      " VALUES (10, 1, 'g', '今日新闻速递', 'Body about Databases', 0)");
  // A trigram index finds substrings of at least three characters, and this query is exactly three
  // taken from the middle of the title.
  EXPECT_EQ(hits("新闻速"), Ids{10});       // CJK text without spaces
  EXPECT_EQ(hits("DATABASE"), Ids{10});     // case-insensitive, inside the text column
  // The inner quotes make this an FTS5 string; a bare dot would be a syntax error in a query.
  EXPECT_EQ(hits("\"a.example\""), Ids{});  // the link is not indexed

  // The old title must stop matching as well as the new one start, so the entries of the previous
  // text have to be removed and not just added to.
  exec("UPDATE articles SET title = 'Weekly roundup' WHERE id = 10");
  EXPECT_EQ(hits("新闻速"), Ids{});
  EXPECT_EQ(hits("roundup"), Ids{10});
  exec("UPDATE articles SET read = 1 WHERE id = 10");  // a flag-only update keeps the entry
  EXPECT_EQ(hits("roundup"), Ids{10});

  exec("DELETE FROM articles WHERE id = 10");
  // Both columns are searched after the delete: "roundup" was in the title and "Databases" in the
  // text.
  EXPECT_EQ(hits("roundup"), Ids{});
  EXPECT_EQ(hits("Databases"), Ids{});
  // The index holds exactly the table again.
  EXPECT_TRUE(db::execute(conn(),
                          "INSERT INTO articles_fts (articles_fts, rank) VALUES"
                          " ('integrity-check', 1)")
                  .ok());
}

// Feed 1 belongs to the account and gets a row in each dependent table, while feed 2 only shares
// the folder and serves as the control that must survive. SQLite enforces foreign keys only on
// connections where that is switched on, so this test also depends on the store's connections
// having it on.
TEST_F(SchemaTest, DeletesCascadeAsTheKeysSay) {
  exec(
      "INSERT INTO accounts (id, kind, name, endpoint, created_at) VALUES (1, 'fever', 'a', 'e', "
      "0)");
  exec("INSERT INTO folders (id, name, created_at) VALUES (1, 'News', 0)");
  exec(
      "INSERT INTO feeds (id, url, folder_id, account_id, created_at)"
      " VALUES (1, 'https://a.example/f', 1, 1, 0), (2, 'https://b.example/f', 1, NULL, 0)");
  exec(
      "INSERT INTO articles (id, feed_id, guid, title, created_at)"
      " VALUES (1, 1, 'g1', 'alpha story', 0), (2, 2, 'g2', 'beta story', 0)");
  exec(
      "INSERT INTO marks (article_id, kind, start_path, start_offset, end_path, end_offset,"
      " created_at, updated_at) VALUES (1, 'note', '0', 0, '0', 1, 0, 0)");
  exec(
      "INSERT INTO article_ai_results (article_id, kind, result, updated_at)"
      " VALUES (1, 'summary', 's', 0)");
  exec("INSERT INTO digests (feed_id, range_hours, content, created_at) VALUES (1, 24, 'd', 0)");
  exec(
      "INSERT INTO account_feeds (account_id, remote_id, feed_id, remote_url)"
      " VALUES (1, 'r1', 1, 'u')");
  // Has to come before the pending state, whose composite key refers to this pair of account_id
  // and remote_id.
  exec("INSERT INTO account_articles (account_id, remote_id, article_id) VALUES (1, 'i1', 1)");
  exec(
      "INSERT INTO account_pending_states (account_id, remote_id, field, value, updated_at)"
      " VALUES (1, 'i1', 'read', 1, 0)");

  // Some rows go directly with the feed, such as the digest, and others through a chain: feed,
  // article, account_articles and finally account_pending_states.
  exec("DELETE FROM feeds WHERE id = 1");
  // Each of these tables held exactly one row, tied to feed 1, so 0 means that its row was
  // removed.
  for (const char* table : {"marks", "article_ai_results", "digests", "account_feeds",
                            "account_articles", "account_pending_states"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM articles"), 1);
  // The article was deleted by a cascade and not by a statement on articles, and the index must
  // still drop "alpha" while it keeps "beta".
  EXPECT_TRUE(store::search_index::catch_up(*pool_).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM articles_fts WHERE articles_fts MATCH 'alpha'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM articles_fts WHERE articles_fts MATCH 'beta'"), 1);

  // The folder key is SET NULL, not CASCADE: feed 2 stays and merely loses its folder.
  exec("DELETE FROM folders WHERE id = 1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM feeds WHERE id = 2 AND folder_id IS NULL"), 1);
}

// The valid rows come first so that each case breaks just the rule it names. Item i1 is mapped,
// for example, so a pending state for it with the field 'pinned' passes the foreign keys and fails
// on the CHECK alone.
TEST_F(SchemaTest, ConstraintViolationsAreRefused) {
  exec(
      "INSERT INTO accounts (id, kind, name, endpoint, created_at) VALUES (1, 'fever', 'a', 'e', "
      "0)");
  exec("INSERT INTO feeds (id, url, created_at) VALUES (1, 'https://a.example/f', 0)");
  exec("INSERT INTO articles (id, feed_id, guid, created_at) VALUES (1, 1, 'g', 0)");
  exec("INSERT INTO account_articles (account_id, remote_id, article_id) VALUES (1, 'i1', 1)");
  // This folder has the default kind 'feed' and no account. The case below differs from it in both
  // and is still refused, because the name alone is unique.
  exec("INSERT INTO folders (name, created_at) VALUES ('Books', 0)");
  const struct {
    const char* name;
    const char* sql;
    // SQLite's extended result codes, which tell apart the kinds of constraint that share the
    // basic code 19: 275 is CHECK, 787 FOREIGN KEY, 1299 NOT NULL and 2067 UNIQUE. The kind is in
    // the higher bits, as in 2067 = 8 * 256 + 19.
    int code;
  } cases[] = {
      {"same guid in a feed", "INSERT INTO articles (feed_id, guid, created_at) VALUES (1, 'g', 0)",
       2067},
      {"pending state without a mapped item",
       "INSERT INTO account_pending_states (account_id, remote_id, field, value, updated_at)"
       " VALUES (1, 'unmapped', 'read', 1, 0)",
       787},
      {"pending state of another field",
       "INSERT INTO account_pending_states (account_id, remote_id, field, value, updated_at)"
       " VALUES (1, 'i1', 'pinned', 1, 0)",
       275},
      {"folder name taken by a book folder of an account",
       "INSERT INTO folders (name, kind, account_id, created_at) VALUES ('Books', 'book', 1, 0)",
       2067},
      {"article of no feed", "INSERT INTO articles (feed_id, guid, created_at) VALUES (9, 'x', 0)",
       787},
      {"feed without created_at", "INSERT INTO feeds (url) VALUES ('https://b.example/f')", 1299},
  };
  // A refused insert leaves no row behind, so the cases do not influence one another and their
  // order does not matter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = db::execute(conn(), c.sql);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(db::error_code(r.error()), c.code) << r.error().text();
  }
}

}  // namespace

}  // namespace core_store_schema_test
