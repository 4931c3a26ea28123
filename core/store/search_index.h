// The full-text index's backlog. A refresh stores articles without indexing them; they wait
// above a watermark (every article whose id is at most the watermark is in the index, none
// above it is) until catch_up() indexes them in large batches, which costs the trigram index a
// third of what one small batch per feed did. The watermark lives in the settings row
// kWatermarkKey and moves in the same transaction as the index, so an ending program loses
// nothing: the next catch_up() picks up where the last one stopped. The triggers installed at
// open keep that promise for updates and deletes. Format: docs/search_index.md. Any thread but
// the event loop.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error/error.h"
#include "core/store/db.h"
#include "core/store/pool.h"

namespace store::search_index {

inline constexpr std::string_view kWatermarkKey = "fts_indexed_through";
// Rows one catch_up transaction indexes at most, so that a command's write waits at most for
// one batch.
inline constexpr std::int64_t kCatchUpBatch = 500;

// Stored articles the index does not hold yet. Fails with Db.
Result<std::int64_t> pending_count(const Pool& pool);

// Indexes every article above the watermark, kCatchUpBatch rows per transaction, oldest
// first, and returns how many it indexed. Each transaction moves the watermark with its rows;
// a failure returns Db and keeps the batches already committed. Takes the bulk write turn.
Result<std::int64_t> catch_up(const Pool& pool);

namespace detail {
// The three triggers on articles as open installs them, each as sqlite_schema keeps it.
extern const std::string_view kInsertTrigger;
extern const std::string_view kDeleteTrigger;
extern const std::string_view kUpdateTrigger;
// Replaces whichever of the three differs, inside the caller's transaction. When the insert
// trigger was still the one that indexes every row, everything stored is in the index and the
// watermark starts at the highest id; when the watermark row is missing under the new
// triggers, the index is rebuilt from the table first. Fails with Db.
Result<void> install_triggers(db::Connection& conn);
// Whether the three triggers and the watermark row are in place. Fails with Db.
Result<bool> is_installed(db::Connection& conn);
}  // namespace detail

}  // namespace store::search_index
