#include "core/store/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/store/migrations.h"

namespace store {

namespace {

// mkdir -p whose new directories are private to the user, as the data directory must be.
Result<void> create_parents(const std::filesystem::path& dir) {
  if (dir.empty()) return error::ok();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return error::ok();
  if (dir.has_parent_path() && dir.parent_path() != dir) TRY(create_parents(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::io(std::strerror(errno));
  if (!std::filesystem::is_directory(dir, ec)) return Error::io(std::strerror(ENOTDIR));
  return error::ok();
}

}  // namespace

Result<Pool> open(const std::filesystem::path& path) {
  pool::Options options;
  options.path = path.string();
  return open(std::move(options));
}

Result<Pool> open(pool::Options options) {
  TRY(create_parents(std::filesystem::path(options.path).parent_path()));
  Pool pool(std::move(options));
  {
    // Opens or creates the file and runs the pragmas now, so a bad file fails here.
    pool::PooledConnection first = TRY(pool.acquire());
  }
  Result<void> ready = migrate(pool);
  if (ready.ok()) ready = detail::tune_fulltext_merges(pool);
  if (!ready.ok()) {
    pool.close();
    return std::move(ready).error();
  }
  return pool;
}

Result<void> migrate(const Pool& pool) {
  {
    auto conn = pool.acquire();
    if (!conn.ok()) return Error::migrate("while executing migrations: " + conn.error().text());
    TRY(migrations::run(**conn));
  }
  return detail::run_repairs(pool);
}

namespace detail {

Result<void> run_repairs(const Pool& /*pool*/) { return error::ok(); }

Result<void> tune_fulltext_merges(const Pool& pool) {
  auto conn = TRY(pool.acquire());
  const std::pair<std::string_view, int> wanted[] = {{"automerge", kFulltextAutomerge},
                                                     {"crisismerge", kFulltextCrisismerge}};
  for (const auto& [key, value] : wanted) {
    const std::optional<std::int64_t> current =
        TRY(db::query_one(*conn, "SELECT v FROM articles_fts_config WHERE k = ?",
                          db::column<std::int64_t>("v"), key));
    if (current == value) continue;
    // The table's own command form, so that open connections reload the setting.
    TRY(db::execute(*conn, "INSERT INTO articles_fts (articles_fts, rank) VALUES (?, ?)", key,
                    value));
  }
  return error::ok();
}

}  // namespace detail

}  // namespace store
