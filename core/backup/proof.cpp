#include "core/backup/proof.h"

#include <algorithm>
#include <cstdint>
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
  if (name.size() > 80) name = util::utf8::to_valid(name.substr(0, 80)) + "…";
  return kind_text(o.type) + " " + name;
}

Result<Schema> read_schema(store::db::Connection& conn) {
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

store::db::OpenOptions untrusted_options() {
  store::db::OpenOptions options;
  options.create = false;
  options.wal = false;
  options.foreign_keys = false;
  options.untrusted = true;
  return options;
}

void note_code(Reference& ref, const Schema& schema) {
  for (const Object& o : schema)
    if (o.type == "trigger" || o.type == "view") ref.known_code.emplace(o.name, o.sql);
}

Result<Reference> build_reference() {
  Reference ref;
  store::db::OpenOptions options;
  options.wal = false;
  auto conn = TRY(store::db::Connection::open(":memory:", options));
  ref.by_version.push_back(TRY(read_schema(conn)));
  const auto all = store::migrations::embedded();
  for (std::size_t k = 1; k <= all.size(); ++k) {
    TRY(store::migrations::run(conn, all.first(k)));
    ref.by_version.push_back(TRY(read_schema(conn)));
    note_code(ref, ref.by_version.back());
  }
  TRY(store::search_index::detail::install_triggers(conn));
  note_code(ref, TRY(read_schema(conn)));

  store::pool::Options fresh;
  fresh.path = ":memory:";
  fresh.open.wal = false;
  fresh.max_connections = 1;
  store::Pool pool = TRY(open_like_start(std::move(fresh)));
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
  static const Result<Reference> ref = build_reference();
  return ref;
}

// The migration versions recorded as applied, when they run 1..k without a
// gap; nothing otherwise (the runner then judges the record).
Result<std::optional<std::size_t>> plain_version(store::db::Connection& conn) {
  auto stmt = conn.prepare("SELECT version FROM " + std::string(store::migrations::kAppliedTable) +
                           " WHERE success ORDER BY version");
  if (!stmt.ok()) return invalid("备份的数据库中迁移记录无法读取");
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
  for (const Object& o : schema) {
    if (o.type != "trigger" && o.type != "view") continue;
    if (!ref.known_code.contains({o.name, o.sql}))
      return invalid("备份的数据库含本程序不会建立的" + shown(o));
  }
  const std::optional<std::size_t> version = TRY(plain_version(conn));
  if (version && *version < ref.by_version.size())
    TRY(compare(schema, ref.by_version[*version], {"table"}));
  return error::ok();
}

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
  const Schema schema = TRY(read_schema(conn));
  return compare(schema, ref.final, {"table", "index", "trigger", "view"});
}

Result<void> prove(const std::filesystem::path& database) {
  TRY(check_before_open(database));
  {
    store::pool::Options options;
    options.path = database.string();
    options.open.untrusted = true;
    options.open.create = false;
    options.max_connections = 1;
    auto pool = open_like_start(std::move(options));
    if (!pool.ok()) {
      const Error& e = pool.error();
      if (e.is(error::Kind::Io)) return e;
      return invalid("备份的数据库无法按本程序的启动步骤打开：" + error::error_message(e));
    }
    pool->close();
  }
  return check_after_open(database);
}

}  // namespace backup::proof
