// The schema's numbered migrations, compiled in, and the runner that brings a
// database up to date with them. Each migration's SHA-384 digest is recorded
// when it is applied and compared at every open: a released migration's text
// never changes; a schema change is a new migration (docs/migrations.md).
// The runner works on one connection that its caller holds for the whole run.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/error/error.h"
#include "core/store/db.h"

namespace store::migrations {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;  // one or more statements, run in order in one transaction
};

// The applied-migrations table: version, description, installed_on, success, checksum,
// execution_time. The backup import looks for it by this name.
inline constexpr std::string_view kAppliedTable = "schema_migrations";

// The embedded migrations, versions 1 to 20 in ascending order.
std::span<const Migration> embedded();

// SHA-384 of the exact bytes of `sql`.
std::array<std::uint8_t, 48> checksum(std::string_view sql);

// Applies every embedded migration that the database has not recorded, each in its own
// transaction, after checking the recorded ones. Fails with Migrate:
//  - "migration {v} is partially applied; ..." for a row whose success is false;
//  - "migration {v} was previously applied but is missing in the resolved migrations";
//  - "migration {v} was previously applied but has been modified";
//  - "while executing migration {v}: {db error}" when a statement fails (that migration
//    leaves nothing behind; those committed before it stay);
//  - "while executing migrations: {db error}" for failures around the migrations (the
//    applied-migrations table, BEGIN, COMMIT).
Result<void> run(db::Connection& conn);
// The same with another list, ascending by version (tests).
Result<void> run(db::Connection& conn, std::span<const Migration> migrations);

}  // namespace store::migrations
