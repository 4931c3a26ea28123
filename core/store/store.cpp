#include "core/store/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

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
  if (auto r = migrate(pool); !r.ok()) {
    pool.close();
    return std::move(r).error();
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

}  // namespace detail

}  // namespace store
