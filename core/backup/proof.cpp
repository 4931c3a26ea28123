/*
 * Judges a database file against a reference made by running this program's own migrations and
 * start-up path in memory, so no expected schema is written out here. prove() gives the order: the
 * untouched copy is checked, the start-up path migrates it, the result must match the reference,
 * and only then do connections without the untrusted option repair the index and try writes.
 * Moving a write ahead of the schema checks would let it run against triggers and tables nobody
 * has compared. The reference is a static shared by both schema checks. compact() stands apart
 * from prove() and is run after it, since rebuilding the index can change how much of the file is
 * in use.
 */
#include "core/backup/proof.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backup/backup.h"
#include "core/repairs/repairs.h"
#include "core/store/db.h"
#include "core/store/migrations.h"
#include "core/store/official.h"
#include "core/store/search_index.h"
#include "core/store/store.h"
#include "core/util/utf8.h"

namespace backup::proof {
namespace {

// Equality covers all four fields, the CREATE text included, so a table with one altered column
// has the same name but compares as different.
struct Object {
  std::string type;
  std::string name;
  std::string table;
  std::string sql;  // empty for the automatic indexes of constraints
  bool operator==(const Object&) const = default;
};
// Sorted by type, then name.
using Schema = std::vector<Object>;

struct Reference {
  // After migrations 1..k, at index k.
  std::vector<Schema> by_version;
  // Every trigger and view, as (name, sql), that any version or the query
  // support holds: a copy from an older program may still carry them.
  std::set<std::pair<std::string, std::string>> known_code;
  // After the whole start-up path.
  Schema final;
};

Error invalid(std::string text) { return Error::invalid_backup(std::move(text)); }

// ANALYZE makes these as the tables grow; the planner alone reads them.
bool is_statistics(const Object& o) {
  return o.type == "table" && (o.name == "sqlite_stat1" || o.name == "sqlite_stat4");
}

std::string kind_text(std::string_view type) {
  if (type == "table") return "表";
  if (type == "index") return "索引";
  if (type == "trigger") return "触发器";
  if (type == "view") return "视图";
  return "对象";
}

// A name from the file, safe and short enough for a message.
std::string shown(const Object& o) {
  std::string name = util::utf8::to_valid(o.name);
  // A cut at byte 80 can split a character, hence the second to_valid: with three-byte characters,
  // 26 fill 78 bytes and the 27th is cut after two.
  if (name.size() > 80) name = util::utf8::to_valid(name.substr(0, 80)) + "…";
  return kind_text(o.type) + " " + name;
}

Result<Schema> read_schema(store::db::Connection& conn) {
  // The CASTs turn a value of another type into text, leaving NULL as the one other case; the
  // first three columns are read as optional for it, and coalesce covers sql.
  auto stmt =
      TRY(conn.prepare("SELECT CAST(type AS TEXT), CAST(name AS TEXT), CAST(tbl_name AS TEXT),"
                       " coalesce(CAST(sql AS TEXT), '') FROM sqlite_schema ORDER BY 1, 2"));
  Schema out;
  while (TRY(stmt.step())) {
    const auto& row = stmt.row();
    Object o;
    o.type = TRY(row.get_at<std::optional<std::string>>(0)).value_or("");
    o.name = TRY(row.get_at<std::optional<std::string>>(1)).value_or("");
    o.table = TRY(row.get_at<std::optional<std::string>>(2)).value_or("");
    o.sql = TRY(row.get_at<std::string>(3));
    out.push_back(std::move(o));
  }
  return out;
}

// The pointer leads into `schema` and holds only while that vector lives unchanged.
const Object* find(const Schema& schema, std::string_view type, std::string_view name) {
  for (const Object& o : schema)
    if (o.type == type && o.name == name) return &o;
  return nullptr;
}

// `have` against `want`, restricted to the types `types` names.
Result<void> compare(const Schema& have, const Schema& want,
                     std::initializer_list<std::string_view> types) {
  const auto wanted_type = [&](const Object& o) {
    return std::find(types.begin(), types.end(), o.type) != types.end();
  };
  // Two passes are needed: this one finds objects that are missing or differ, the next finds extra
  // ones. A copy with every wanted table plus one more passes here and fails there.
  for (const Object& w : want) {
    if (!wanted_type(w)) continue;
    const Object* h = find(have, w.type, w.name);
    if (h == nullptr) return invalid("备份的数据库缺少" + shown(w));
    if (!(*h == w)) return invalid("备份的数据库中" + shown(w) + " 与本程序所建的不同");
  }
  for (const Object& h : have) {
    if (!wanted_type(h) || is_statistics(h)) continue;
    if (find(want, h.type, h.name) == nullptr)
      return invalid("备份的数据库含本程序不会建立的" + shown(h));
  }
  return error::ok();
}

// Both schema checks open the copy with these options and only read through that connection.
store::db::OpenOptions untrusted_options() {
  store::db::OpenOptions options;
  options.create = false;
  options.wal = false;
  options.foreign_keys = false;
  options.untrusted = true;
  return options;
}

// Pairs of name and text are kept, so a trigger that a later migration rewrote is known in both
// its old and its new wording.
void note_code(Reference& ref, const Schema& schema) {
  for (const Object& o : schema)
    if (o.type == "trigger" || o.type == "view") ref.known_code.emplace(o.name, o.sql);
}

// Uses two databases: one is migrated a step at a time to record each version, the other goes
// through the whole start-up path to give the final schema.
Result<Reference> build_reference() {
  Reference ref;
  store::db::OpenOptions options;
  options.wal = false;
  auto conn = TRY(store::db::Connection::open(":memory:", options));
  // Index 0 is the schema before any migration, so three migrations give four entries, and
  // check_before_open can use a version number as the index.
  ref.by_version.push_back(TRY(read_schema(conn)));
  const auto all = store::migrations::embedded();
  for (std::size_t k = 1; k <= all.size(); ++k) {
    TRY(store::migrations::run(conn, all.first(k)));
    ref.by_version.push_back(TRY(read_schema(conn)));
    note_code(ref, ref.by_version.back());
  }
  // Installed after the loop, so these triggers enter known_code without becoming part of any
  // by_version schema.
  TRY(store::search_index::detail::install_triggers(conn));
  note_code(ref, TRY(read_schema(conn)));

  store::pool::Options fresh;
  fresh.path = ":memory:";
  fresh.open.wal = false;
  // Each plain ":memory:" connection is a database of its own; a second one in the pool would not
  // see the schema the first one built.
  fresh.max_connections = 1;
  store::Pool pool = TRY(open_like_start(std::move(fresh)));
  // TRY returns from the lambda rather than from build_reference, so the pool is closed on failure
  // too, and the borrowed connection is given up before that.
  Result<Schema> final_schema = [&pool]() -> Result<Schema> {
    auto c = TRY(pool.acquire());
    return read_schema(*c);
  }();
  pool.close();
  ref.final = TRY(std::move(final_schema));
  note_code(ref, ref.final);
  return ref;
}

// Built once: the migrations are compiled in.
const Result<Reference>& reference() {
  // A failed build is kept as well: later checks in this process get the same error without
  // another attempt.
  static const Result<Reference> ref = build_reference();
  return ref;
}

// The migration versions recorded as applied, when they run 1..k without a
// gap; nothing otherwise (the runner then judges the record).
Result<std::optional<std::size_t>> plain_version(store::db::Connection& conn) {
  auto stmt = conn.prepare("SELECT version FROM " + std::string(store::migrations::kAppliedTable) +
                           " WHERE success ORDER BY version");
  if (!stmt.ok()) return invalid("备份的数据库中迁移记录无法读取");
  // Versions 1, 2, 3 leave expected at 4 and give 3; versions 1, 3 stop at the second row, where 2
  // was expected, and give nothing; an empty record gives 0.
  std::size_t expected = 1;
  for (;;) {
    auto more = stmt->step();
    if (!more.ok()) return invalid("备份的数据库中迁移记录无法读取");
    if (!*more) break;
    auto version = stmt->row().get_at<std::int64_t>(0);
    if (!version.ok() || *version != static_cast<std::int64_t>(expected))
      return std::optional<std::size_t>();
    ++expected;
  }
  return std::optional<std::size_t>(expected - 1);
}

}  // namespace

Result<void> check_before_open(const std::filesystem::path& database) {
  const Result<Reference>& built = reference();
  if (!built.ok()) return built.error();
  const Reference& ref = *built;
  TRY(verify_database(database));
  auto conn = TRY(store::db::Connection::open(database.string(), untrusted_options()));
  // Nothing of the copy's own may run while the start-up path works on it.
  const Schema schema = TRY(read_schema(conn));
  // The text must match along with the name, so a known trigger name over a different body is
  // refused.
  for (const Object& o : schema) {
    if (o.type != "trigger" && o.type != "view") continue;
    if (!ref.known_code.contains({o.name, o.sql}))
      return invalid("备份的数据库含本程序不会建立的" + shown(o));
  }
  const std::optional<std::size_t> version = TRY(plain_version(conn));
  // A version beyond this program's migrations has no entry to compare with and is left to the
  // start-up path. Indexes are not compared until check_after_open, once the migrations have run.
  if (version && *version < ref.by_version.size())
    TRY(compare(schema, ref.by_version[*version], {"table"}));
  return error::ok();
}

// Serves the reference and the copy alike, so a change to the start-up steps alters both sides of
// the comparison together. The caller must close the returned pool; when the feed step fails it is
// closed here.
Result<store::Pool> open_like_start(store::pool::Options options) {
  store::Pool pool = TRY(store::open(std::move(options), repairs::step(nullptr)));
  if (auto feed = store::official::ensure_announcements_feed(pool); !feed.ok()) {
    pool.close();
    return std::move(feed).error();
  }
  return pool;
}

Result<void> check_after_open(const std::filesystem::path& database) {
  const Result<Reference>& built = reference();
  if (!built.ok()) return built.error();
  const Reference& ref = *built;
  auto conn = TRY(store::db::Connection::open(database.string(), untrusted_options()));
  // Read afresh, because the start-up path may have migrated the copy since check_before_open read
  // its schema.
  const Schema schema = TRY(read_schema(conn));
  return compare(schema, ref.final, {"table", "index", "trigger", "view"});
}

namespace {

// A connection that may write the index's own tables: only once the copy's
// schema is proven to be exactly this program's.
Result<store::db::Connection> proven_connection(const std::filesystem::path& database) {
  // SQLite's defensive flag refuses direct writes to FTS5's shadow tables such as
  // articles_fts_data, which kResetIndex needs, so untrusted is not set.
  store::db::OpenOptions options;
  options.create = false;
  options.wal = false;
  return store::db::Connection::open(database.string(), options);
}

// An empty index as FTS5 creates it (the averages and the structure record),
// so that its table opens and 'rebuild' can fill it.
constexpr std::string_view kResetIndex =
    "BEGIN IMMEDIATE;"
    "DELETE FROM articles_fts_data;"
    "DELETE FROM articles_fts_idx;"
    "INSERT INTO articles_fts_data (id, block) VALUES (1, X''), (10, X'00000000000000');"
    "INSERT INTO articles_fts (articles_fts) VALUES ('rebuild');"
    "UPDATE settings SET value = (SELECT CAST(coalesce(max(id), 0) AS TEXT) FROM articles)"
    " WHERE key = 'fts_indexed_through';"
    "COMMIT;";

// Each last_insert_rowid() picks up the row before it: the feed's id goes into the article, the
// article's id into the index. The savepoint is left open for probe_writes to search within and
// then undo.
constexpr std::string_view kProbe =
    "SAVEPOINT tessaloom_probe;"
    "INSERT INTO feeds (url, title, created_at) VALUES ('tessaloom-probe:write', 'probe', 0);"
    "INSERT INTO articles (feed_id, guid, title, content_text, created_at)"
    " VALUES (last_insert_rowid(), 'probe', 'tessaloom probe', 'tessaloom probe text', 0);"
    "INSERT INTO articles_fts (rowid, title, content_text)"
    " VALUES (last_insert_rowid(), 'tessaloom probe', 'tessaloom probe text');";

// Below this much slack a copy is left as it is.
constexpr std::uint64_t kCompactSlack = 1ull << 20;

}  // namespace

Result<void> prove_search_index(const std::filesystem::path& database) {
  auto conn = TRY(proven_connection(database));
  if (conn.exec_script("INSERT INTO articles_fts (articles_fts) VALUES ('integrity-check')").ok())
    return error::ok();
  // The script can fail after its BEGIN, which would leave the transaction open, hence the
  // ROLLBACK; its own result is dropped because BEGIN may be what failed.
  if (auto rebuilt = conn.exec_script(kResetIndex); !rebuilt.ok()) {
    (void)conn.exec_script("ROLLBACK");
    return invalid("备份的数据库全文索引损坏且无法重建：" + error::error_message(rebuilt.error()));
  }
  return error::ok();
}

// The clean-up runs whether or not the probe succeeded: ROLLBACK TO undoes the rows but keeps the
// savepoint, and RELEASE then ends it. Its result is dropped so that the probe's first error is
// the one returned.
Result<void> probe_writes(store::db::Connection& conn) {
  Result<void> probed = conn.exec_script(kProbe);
  if (probed.ok()) {
    // The inner double quotes make this a phrase query, and the same connection sees its own
    // uncommitted row.
    auto found = store::db::query_value<std::int64_t>(
        conn, "SELECT count(*) FROM articles_fts WHERE articles_fts MATCH '\"tessaloom probe\"'");
    if (!found.ok()) {
      probed = std::move(found).error();
    } else if (*found < 1) {
      probed = Error::db("the search index does not find what was just written");
    }
  }
  (void)conn.exec_script("ROLLBACK TO tessaloom_probe; RELEASE tessaloom_probe;");
  return probed;
}

Result<void> probe_writes(const store::Pool& pool) {
  auto conn = TRY(pool.acquire());
  return probe_writes(*conn);
}

Result<void> compact(const std::filesystem::path& database) {
  std::error_code ec;
  const std::uint64_t length = std::filesystem::file_size(database, ec);
  if (ec) return Error::io("stat " + database.string() + ": " + ec.message());
  const std::filesystem::path copy = database.string() + ".compact";
  {
    auto conn = TRY(proven_connection(database));
    const auto page = static_cast<std::uint64_t>(
        TRY(store::db::query_value<std::int64_t>(conn, "PRAGMA page_size")));
    // Every page some b-tree holds (overflow pages too); where the table is
    // missing, all but the free list.
    auto in_trees = store::db::query_value<std::int64_t>(conn, "SELECT count(*) FROM dbstat");
    if (!in_trees.ok()) {
      in_trees = TRY(store::db::query_value<std::int64_t>(
          conn,
          "SELECT (SELECT page_count FROM pragma_page_count) -"
          " (SELECT freelist_count FROM pragma_freelist_count)"));
    }
    // A negative count would turn into a huge unsigned number, so it is raised to 0 first.
    const std::uint64_t held =
        static_cast<std::uint64_t>(std::max<std::int64_t>(*in_trees, 0)) * page;
    // The first test keeps the subtraction from wrapping below zero. A 320 MiB file may carry 1 +
    // 10 MiB of slack: with 310 MiB held it stays as it is, with 300 MiB held it is compacted.
    if (length <= held || length - held <= kCompactSlack + length / 32) return error::ok();
    // VACUUM INTO refuses a target that already has content, so a leftover copy goes first.
    std::filesystem::remove(copy, ec);
    TRY(store::db::execute(conn, "VACUUM INTO ?", copy.string()));
  }
  // The connection went out of scope with the block above, so it no longer has the file open when
  // it is replaced. The copy lies in the same directory, as a rename needs one file system.
  if (std::rename(copy.c_str(), database.c_str()) != 0) {
    // Saved at once, since the removal below may overwrite errno.
    const int err = errno;
    std::filesystem::remove(copy, ec);
    return Error::io_errno("rename " + copy.string(), err);
  }
  return error::ok();
}

Result<void> prove(const std::filesystem::path& database) {
  TRY(check_before_open(database));
  {
    store::pool::Options options;
    options.path = database.string();
    // The copy's schema is not yet fully compared here, so the start-up path too runs with the
    // untrusted option.
    options.open.untrusted = true;
    options.open.create = false;
    options.max_connections = 1;
    auto pool = open_like_start(std::move(options));
    if (!pool.ok()) {
      const Error& e = pool.error();
      // An Io error passes unchanged, so that a full disk, say, is not reported as a bad backup.
      if (e.is(error::Kind::Io)) return e;
      return invalid("备份的数据库无法按本程序的启动步骤打开：" + error::error_message(e));
    }
    pool->close();
  }
  TRY(check_after_open(database));
  TRY(prove_search_index(database));
  // Opened after prove_search_index, so the probe writes to an index that has passed its check or
  // been rebuilt.
  auto conn = TRY(proven_connection(database));
  if (auto probed = probe_writes(conn); !probed.ok()) {
    if (probed.error().is(error::Kind::Io)) return probed;
    return invalid("备份的数据库无法写入文章：" + error::error_message(probed.error()));
  }
  return error::ok();
}

}  // namespace backup::proof
