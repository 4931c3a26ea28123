/*
 * Brings a database up to the current schema by running numbered SQL texts in order, each once.
 * run creates the schema_migrations table, refuses a database whose records do not fit the given
 * list, then calls apply for each migration not yet recorded. apply executes the text and writes
 * its record in one transaction, so the schema change and its record appear together or not at
 * all. The record holds a SHA-384 digest of the text, which later runs compare to notice a changed
 * text. A failure stops the run, and migrations committed before it stay in place.
 */
#include "core/store/migrations.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace store::migrations {

namespace {

// Never edit a text below once it has been released: its digest is stored in every
// database that applied it. Add a new migration instead (docs/migrations.md).

constexpr std::string_view kInit = R"sql(CREATE TABLE feeds (
    id INTEGER PRIMARY KEY,
    url TEXT NOT NULL UNIQUE,
    title TEXT NOT NULL DEFAULT '',
    site_url TEXT NOT NULL DEFAULT '',
    etag TEXT,
    last_modified TEXT,
    refresh_interval INTEGER NOT NULL DEFAULT 1800,
    fail_count INTEGER NOT NULL DEFAULT 0,
    muted INTEGER NOT NULL DEFAULT 0,
    last_fetched_at INTEGER,
    created_at INTEGER NOT NULL
);

CREATE TABLE articles (
    id INTEGER PRIMARY KEY,
    feed_id INTEGER NOT NULL REFERENCES feeds(id) ON DELETE CASCADE,
    guid TEXT NOT NULL,
    link TEXT NOT NULL DEFAULT '',
    title TEXT NOT NULL DEFAULT '',
    author TEXT NOT NULL DEFAULT '',
    published_at INTEGER,
    content_html TEXT NOT NULL DEFAULT '',
    content_text TEXT NOT NULL DEFAULT '',
    summary TEXT NOT NULL DEFAULT '',
    read INTEGER NOT NULL DEFAULT 0,
    starred INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    UNIQUE (feed_id, guid)
);

CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE INDEX idx_articles_feed_published ON articles (feed_id, published_at DESC);
CREATE INDEX idx_articles_read ON articles (read);
CREATE INDEX idx_articles_title ON articles (title);
)sql";

// An external-content index: FTS5 keeps the search terms and reads the column text from articles
// by id, so the triggers must keep both in step. 'rebuild' indexes articles that exist already.
// The 'delete' rows must carry the old title and text exactly as indexed, or stale terms stay
// behind; this is why an update removes with old values before it inserts the new ones. The update
// trigger names no columns, so changing just the read flag also reindexes the article. The trigram
// tokenizer cannot match search terms shorter than three characters.
constexpr std::string_view kFts = R"sql(CREATE VIRTUAL TABLE articles_fts USING fts5(
    title,
    content_text,
    content='articles',
    content_rowid='id',
    tokenize='trigram'
);

INSERT INTO articles_fts (articles_fts) VALUES ('rebuild');

CREATE TRIGGER articles_fts_ai AFTER INSERT ON articles BEGIN
    INSERT INTO articles_fts (rowid, title, content_text)
    VALUES (new.id, new.title, new.content_text);
END;

CREATE TRIGGER articles_fts_ad AFTER DELETE ON articles BEGIN
    INSERT INTO articles_fts (articles_fts, rowid, title, content_text)
    VALUES ('delete', old.id, old.title, old.content_text);
END;

CREATE TRIGGER articles_fts_au AFTER UPDATE ON articles BEGIN
    INSERT INTO articles_fts (articles_fts, rowid, title, content_text)
    VALUES ('delete', old.id, old.title, old.content_text);
    INSERT INTO articles_fts (rowid, title, content_text)
    VALUES (new.id, new.title, new.content_text);
END;
)sql";

// SQLite accepts a NOT NULL column in ADD COLUMN when it has a non-NULL default, so articles
// already stored read as pinned = 0.
constexpr std::string_view kRules = R"sql(CREATE TABLE rules (
    id INTEGER PRIMARY KEY,
    field TEXT NOT NULL,
    match_type TEXT NOT NULL,
    pattern TEXT NOT NULL,
    action TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    priority INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);

ALTER TABLE articles ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view kAi = R"sql(CREATE TABLE ai_cache (
    key TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    model TEXT NOT NULL,
    result TEXT NOT NULL,
    created_at INTEGER NOT NULL
);

ALTER TABLE articles ADD COLUMN ai_tag TEXT;
)sql";

// Covers lookups by feed and read state together, such as the unread count of one feed, which
// idx_articles_read alone cannot narrow to a feed.
constexpr std::string_view kFeedReadIndex =
    R"sql(CREATE INDEX IF NOT EXISTS idx_articles_feed_read ON articles (feed_id, read);
)sql";

// feature is the primary key, so a feature has at most one assigned profile, while one profile may
// serve several features. Deleting a profile removes its assignments by cascade. models defaults
// to '[]', an empty JSON array, not an empty string.
constexpr std::string_view kAiProfiles = R"sql(CREATE TABLE ai_profiles (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    protocol TEXT NOT NULL,
    base_url TEXT NOT NULL DEFAULT '',
    api_key TEXT NOT NULL DEFAULT '',
    models TEXT NOT NULL DEFAULT '[]',
    created_at INTEGER NOT NULL
);

CREATE TABLE ai_assignments (
    feature TEXT PRIMARY KEY,
    profile_id INTEGER NOT NULL REFERENCES ai_profiles(id) ON DELETE CASCADE,
    model TEXT NOT NULL
);
)sql";

// The UNIQUE name is what the folder store relies on to report a clash. folder_id is nullable and
// has no default, so existing feeds start outside any folder, and SET NULL returns them there when
// their folder is deleted.
constexpr std::string_view kFolders = R"sql(CREATE TABLE folders (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    created_at INTEGER NOT NULL
);

ALTER TABLE feeds ADD COLUMN folder_id INTEGER REFERENCES folders(id) ON DELETE SET NULL;

CREATE INDEX idx_feeds_folder ON feeds (folder_id);
)sql";

constexpr std::string_view kArticleImage = R"sql(ALTER TABLE articles ADD COLUMN image_url TEXT;
)sql";

constexpr std::string_view kFeedIconReadingHistory = R"sql(ALTER TABLE feeds ADD COLUMN icon TEXT;

ALTER TABLE articles ADD COLUMN last_read_at INTEGER;

CREATE INDEX idx_articles_last_read ON articles (last_read_at);
)sql";

// Gives articles read before the column existed a time: the publication date if there is one,
// otherwise the moment of migration. strftime returns text, so the cast keeps the column an
// integer. Rows that already have a time are not touched.
constexpr std::string_view kBackfillLastReadAt = R"sql(UPDATE articles
SET last_read_at = COALESCE(published_at, CAST(strftime('%s', 'now') AS INTEGER))
WHERE read = 1 AND last_read_at IS NULL;
)sql";

constexpr std::string_view kPin =
    R"sql(ALTER TABLE feeds ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;

ALTER TABLE folders ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;
)sql";

// Existing feeds become 'summary' and existing articles count as not fetched in full, through the
// defaults alone.
constexpr std::string_view kParseMode =
    R"sql(ALTER TABLE feeds ADD COLUMN parse_mode TEXT NOT NULL DEFAULT 'summary';

ALTER TABLE articles ADD COLUMN fulltext_fetched INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view kImagePreview = R"sql(ALTER TABLE articles ADD COLUMN image_header TEXT;

ALTER TABLE feeds ADD COLUMN image_preview TEXT;
)sql";

// feed_id may be NULL, so a digest need not belong to one feed; one that does is deleted with it.
// feed_title is a copy held in the digest's own row, and expires_at may be NULL.
constexpr std::string_view kDigests = R"sql(CREATE TABLE digests (
    id INTEGER PRIMARY KEY,
    feed_id INTEGER REFERENCES feeds(id) ON DELETE CASCADE,
    feed_title TEXT NOT NULL DEFAULT '',
    range_hours INTEGER NOT NULL,
    content TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER,
    keep_forever INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX idx_digests_created_at ON digests (created_at DESC);
)sql";

constexpr std::string_view kMediaProxy =
    R"sql(ALTER TABLE feeds ADD COLUMN media_proxy INTEGER NOT NULL DEFAULT 0;
)sql";

// One result per article, kind and language. lang is NOT NULL with '' as default because SQLite
// treats NULLs in such a key as distinct, which would let duplicates in.
constexpr std::string_view kArticleAiResults = R"sql(CREATE TABLE article_ai_results (
    article_id INTEGER NOT NULL REFERENCES articles(id) ON DELETE CASCADE,
    kind TEXT NOT NULL,
    lang TEXT NOT NULL DEFAULT '',
    result TEXT NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (article_id, kind, lang)
);
)sql";

constexpr std::string_view kFeedSort =
    R"sql(ALTER TABLE feeds ADD COLUMN sort_order INTEGER NOT NULL DEFAULT 0;
)sql";

// Folders that exist at this point all become 'feed'; the next migration then corrects those that
// hold nothing but e-books. Marks are deleted with their article, and idx_marks_article serves
// both that cascade and the listing by article.
constexpr std::string_view kBooksMarks =
    R"sql(ALTER TABLE folders ADD COLUMN kind TEXT NOT NULL DEFAULT 'feed';

ALTER TABLE feeds ADD COLUMN favorite INTEGER NOT NULL DEFAULT 0;

CREATE TABLE marks (
    id INTEGER PRIMARY KEY,
    article_id INTEGER NOT NULL REFERENCES articles(id) ON DELETE CASCADE,
    kind TEXT NOT NULL,
    color TEXT NOT NULL DEFAULT '#ffd54f',
    style TEXT NOT NULL DEFAULT 'marker',
    note TEXT NOT NULL DEFAULT '',
    start_path TEXT NOT NULL,
    start_offset INTEGER NOT NULL,
    end_path TEXT NOT NULL,
    end_offset INTEGER NOT NULL,
    quote TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE INDEX idx_marks_article ON marks (article_id);
)sql";

// Folders made before book folders existed that hold only e-books become book folders;
// empty and mixed folders keep their kind.
constexpr std::string_view kFolderKindBackfill = R"sql(UPDATE folders
SET kind = 'book'
WHERE kind = 'feed'
  AND EXISTS (
    SELECT 1 FROM feeds
    WHERE feeds.folder_id = folders.id AND feeds.url LIKE 'ebook://%'
  )
  AND NOT EXISTS (
    SELECT 1 FROM feeds
    WHERE feeds.folder_id = folders.id AND feeds.url NOT LIKE 'ebook://%'
  );
)sql";

// Links remote ids to local rows. Deleting an account removes its feeds by cascade, and through
// them their articles, as well as its folders and link rows. The UNIQUE on feed_id, article_id and
// folder_id ties a local row to at most one remote one. A pending state refers to the pair
// (account_id, remote_id) in account_articles, so it disappears with that link; its key adds
// field, so 'read' and 'starred' can wait side by side while each holds a single value. The new
// account_id columns are NULL for existing rows, which makes those local.
constexpr std::string_view kAccounts = R"sql(CREATE TABLE accounts (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    name TEXT NOT NULL,
    endpoint TEXT NOT NULL,
    username TEXT NOT NULL DEFAULT '',
    credential TEXT NOT NULL DEFAULT '',
    last_synced_at INTEGER,
    last_error TEXT,
    created_at INTEGER NOT NULL
);

ALTER TABLE feeds ADD COLUMN account_id INTEGER REFERENCES accounts(id) ON DELETE CASCADE;

ALTER TABLE feeds ADD COLUMN is_system INTEGER NOT NULL DEFAULT 0;

CREATE TABLE account_feeds (
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    remote_id TEXT NOT NULL,
    feed_id INTEGER NOT NULL UNIQUE REFERENCES feeds(id) ON DELETE CASCADE,
    remote_url TEXT NOT NULL,
    group_name TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (account_id, remote_id)
);

CREATE TABLE account_articles (
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    remote_id TEXT NOT NULL,
    article_id INTEGER NOT NULL UNIQUE REFERENCES articles(id) ON DELETE CASCADE,
    PRIMARY KEY (account_id, remote_id)
);

CREATE TABLE account_pending_states (
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    remote_id TEXT NOT NULL,
    field TEXT NOT NULL CHECK (field IN ('read', 'starred')),
    value INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (account_id, remote_id, field),
    FOREIGN KEY (account_id, remote_id)
        REFERENCES account_articles(account_id, remote_id) ON DELETE CASCADE
);

CREATE INDEX feeds_account ON feeds (account_id);

ALTER TABLE folders ADD COLUMN account_id INTEGER REFERENCES accounts(id) ON DELETE CASCADE;

CREATE TABLE account_folders (
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    remote_name TEXT NOT NULL,
    folder_id INTEGER NOT NULL UNIQUE REFERENCES folders(id) ON DELETE CASCADE,
    PRIMARY KEY (account_id, remote_name)
);

ALTER TABLE accounts ADD COLUMN sync_cursor TEXT NOT NULL DEFAULT '';
)sql";

// run goes through this table from top to bottom, so the order matters: 19 reads folders.kind,
// which 18 adds, and 10 fills last_read_at, which 9 adds. New entries belong at the end with a new
// number.
constexpr Migration kMigrations[] = {
    {1, "init", kInit},
    {2, "fts", kFts},
    {3, "rules", kRules},
    {4, "ai", kAi},
    {5, "feed read index", kFeedReadIndex},
    {6, "ai profiles", kAiProfiles},
    {7, "folders", kFolders},
    {8, "article image", kArticleImage},
    {9, "feed icon reading history", kFeedIconReadingHistory},
    {10, "backfill last read at", kBackfillLastReadAt},
    {11, "pin", kPin},
    {12, "parse mode", kParseMode},
    {13, "image preview", kImagePreview},
    {14, "digests", kDigests},
    {15, "media proxy", kMediaProxy},
    {16, "article ai results", kArticleAiResults},
    {17, "feed sort", kFeedSort},
    {18, "books marks", kBooksMarks},
    {19, "folder kind backfill", kFolderKindBackfill},
    {20, "accounts", kAccounts},
};

// IF NOT EXISTS lets run execute this on each start. version is the primary key, so a second
// record for the same migration is refused.
constexpr std::string_view kCreateAppliedTable =
    R"sql(CREATE TABLE IF NOT EXISTS schema_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
))sql";

// Wraps a database error met around the migrations, keeping the original as the cause; a failing
// migration text gets its own message with the version instead.
Error around_migrations(const Error& db_error) {
  return Error::migrate("while executing migrations: " + db_error.text()).caused_by(db_error);
}

// One record as read back. The checksum is a vector because a stored blob may have any length,
// unlike the fixed 48 bytes of a fresh digest.
struct Applied {
  std::int64_t version;
  std::vector<std::uint8_t> checksum;
};

// Applies one migration in its own transaction and records it there; its run time is
// written afterwards, outside that transaction.
Result<void> apply(db::Connection& conn, const Migration& m) {
  // A steady clock, so a change of system time during a long migration cannot distort the
  // duration.
  const auto started = std::chrono::steady_clock::now();
  auto tx = db::Transaction::begin(conn);
  if (!tx.ok()) return around_migrations(tx.error());
  // The text runs inside the transaction opened above, so it must not hold a BEGIN or COMMIT
  // statement of its own: SQLite does not nest transactions. The BEGIN ... END of a trigger body
  // is not affected.
  if (auto r = conn.exec_script(m.sql); !r.ok()) {
    return Error::migrate("while executing migration " + std::to_string(m.version) + ": " +
                          r.error().text())
        .caused_by(r.error());
  }  // the transaction rolls back as it goes out of scope
  const auto digest = checksum(m.sql);
  // success is written as 1 straight away, since a rollback would take the row with it. The -1 in
  // execution_time marks a duration not yet known, as the commit is still to come.
  auto recorded = db::execute(conn,
                              "INSERT INTO schema_migrations"
                              " (version, description, success, checksum, execution_time)"
                              " VALUES (?, ?, 1, ?, -1)",
                              m.version, m.description, std::span<const std::uint8_t>(digest));
  if (!recorded.ok()) return around_migrations(recorded.error());
  // Up to here any return undoes both the schema change and its record; after it the migration
  // counts as applied.
  if (auto r = tx->commit(); !r.ok()) return around_migrations(r.error());

  // Measured after the commit, so the time includes writing to disk. The unit is nanoseconds: 2 ms
  // is stored as 2000000.
  const std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
  // If this fails, run reports an error although the migration is in place. The row keeps -1, and
  // the next run skips the migration as usual, because run never reads execution_time.
  auto timed = db::execute(
      conn, "UPDATE schema_migrations SET execution_time = ? WHERE version = ?", nanos, m.version);
  if (!timed.ok()) return around_migrations(timed.error());
  return error::ok();
}

}  // namespace

// The span points at a constant array with static storage, so it stays valid for the whole
// program.
std::span<const Migration> embedded() { return kMigrations; }

// Hashes the bytes exactly as they stand, so a changed space, line break or SQL comment gives a
// different digest. 384 bits make the 48 bytes of the array.
std::array<std::uint8_t, 48> checksum(std::string_view sql) {
  std::array<std::uint8_t, 48> digest{};
  unsigned int size = 0;
  // SHA-384 of an in-memory buffer cannot fail short of an allocation failure.
  EVP_Digest(sql.data(), sql.size(), digest.data(), &size, EVP_sha384(), nullptr);
  return digest;
}

Result<void> run(db::Connection& conn) { return run(conn, embedded()); }

// The checks run over all the records before the first migration is applied, except the digest
// comparison, which is made as the loop reaches each migration.
Result<void> run(db::Connection& conn, std::span<const Migration> migrations) {
  // Must come first, as the queries below would fail on a new database without the table.
  if (auto r = conn.exec_script(kCreateAppliedTable); !r.ok()) return around_migrations(r.error());

  // MIN over no rows still returns one row, holding NULL, hence the optional: an empty one means
  // that no record is marked as failed. With several such records the lowest version is reported.
  auto partial = db::query_value<std::optional<std::int64_t>>(
      conn, "SELECT MIN(version) FROM schema_migrations WHERE success = 0");
  if (!partial.ok()) return around_migrations(partial.error());
  if (partial->has_value()) {
    return Error::migrate("migration " + std::to_string(**partial) +
                          " is partially applied; check the database and remove its row from"
                          " the schema_migrations table by hand before opening it again");
  }

  auto applied =
      db::query_all(conn, "SELECT version, checksum FROM schema_migrations ORDER BY version",
                    [](const db::Row& row) -> Result<Applied> {
                      return Applied{TRY(row.get<std::int64_t>("version")),
                                     TRY(row.get<std::vector<std::uint8_t>>("checksum"))};
                    });
  if (!applied.ok()) return around_migrations(applied.error());

  // A linear search is enough for a list this short; nullptr means the version is not in the list.
  auto find_embedded = [&](std::int64_t version) -> const Migration* {
    for (const Migration& m : migrations) {
      if (m.version == version) return &m;
    }
    return nullptr;
  };
  // A recorded version the list lacks, such as 21 against a list ending at 20, means the schema
  // holds changes this program does not know, so nothing is applied.
  for (const Applied& a : *applied) {
    if (find_embedded(a.version) == nullptr) {
      return Error::migrate("migration " + std::to_string(a.version) +
                            " was previously applied but is missing in the resolved migrations");
    }
  }

  // Looks at each migration on its own, not at the highest recorded version: with 1 and 3
  // recorded, 2 is still applied.
  for (const Migration& m : migrations) {
    const Applied* recorded = nullptr;
    for (const Applied& a : *applied) {
      if (a.version == m.version) recorded = &a;
    }
    if (recorded != nullptr) {
      const auto digest = checksum(m.sql);
      // The form of std::equal with both ends also compares lengths, so a shorter or empty stored
      // blob counts as a mismatch and is not read past its end.
      if (!std::equal(digest.begin(), digest.end(), recorded->checksum.begin(),
                      recorded->checksum.end())) {
        return Error::migrate("migration " + std::to_string(m.version) +
                              " was previously applied but has been modified");
      }
      // Already applied with the same text, so there is nothing to do; this makes a repeated run
      // harmless.
      continue;
    }
    // Returns at the first failure. If 7 fails, 1 to 6 stay committed, and the next run starts
    // again at 7.
    TRY(apply(conn, m));
  }
  return error::ok();
}

}  // namespace store::migrations
