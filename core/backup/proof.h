// The proof a restored database gets before an import may stage it: its pages
// are sound, its schema is the one this program's migrations make (tables and
// their columns, and no trigger, view or index they do not make), and it opens
// through the start-up path (migrations, data repairs, the announcement feed).
// The reference schema is built once per process by running that same path on
// a fresh in-memory database. Blocks; call it from a blocking-pool job or a
// task. Any thread.
#pragma once

#include <filesystem>

#include "core/error/error.h"
#include "core/store/pool.h"

namespace backup::proof {

// Before anything runs on the copy: "PRAGMA integrity_check" and the four
// tables (InvalidBackup "不是完整有效的 Tessaloom 数据库"); every trigger and
// view is one some version of the schema has; and, when its migration record
// is a plain run of versions, its tables are exactly those of that version.
// On a connection with the defensive flag and trusted_schema off. Fails with
// Db when the file cannot be opened or read, or InvalidBackup.
Result<void> check_before_open(const std::filesystem::path& database);

// What the set-up step does to the live database, on `options.path`:
// store::open with the start-up repairs (no sealer), then the announcement
// feed. Returns the open pool. Fails with the step's own error.
Result<store::Pool> open_like_start(store::pool::Options options);

// After open_like_start on the copy: its schema equals the reference
// exactly, statistics tables aside. Fails with Db or InvalidBackup.
Result<void> check_after_open(const std::filesystem::path& database);

// The full-text index is derived from the articles, and "PRAGMA
// integrity_check" does not look inside it: after check_after_open, FTS5's
// own "integrity-check" runs on the copy, and an index that fails it (or
// cannot even be opened) is built again from the articles. Fails with
// InvalidBackup "备份的数据库全文索引损坏且无法重建：…" when that fails too.
Result<void> prove_search_index(const std::filesystem::path& database);

// The writes every start needs: a feed, an article, its index entry and a
// search that finds it, in a transaction that is rolled back. Fails with the
// first statement's error.
Result<void> probe_writes(store::db::Connection& conn);
Result<void> probe_writes(const store::Pool& pool);

// The copy held to what it holds: when its file is more than a little longer
// than its b-tree pages (a free list, pages past a stale header), a compact
// copy made with "VACUUM INTO" takes its place. Fails with Db or Io.
Result<void> compact(const std::filesystem::path& database);

// The checks on a staged copy, in order: check_before_open, open_like_start
// (whose pool is closed again), check_after_open, prove_search_index and
// probe_writes. A start-up step or write probe that fails for the copy's
// sake is InvalidBackup "备份的数据库无法按本程序的启动步骤打开：…" or
// "备份的数据库无法写入文章：…"; Io stays Io.
Result<void> prove(const std::filesystem::path& database);

}  // namespace backup::proof
