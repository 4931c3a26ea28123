// The full-text index's backlog. A refresh stores articles without indexing them; they wait
// above a watermark (every article whose id is at most the watermark is in the index, none
// above it is) until catch_up() indexes them in large batches, which costs the trigram index a
// third of what one small batch per feed did. The watermark lives in the settings row
// kWatermarkKey and moves in the same transaction as the index, so an ending program loses
// nothing: the next catch_up() picks up where the last one stopped. The triggers installed at
// open keep that promise for updates and deletes. An Indexer does the same work on a thread of
// its own, behind every other writer, so a refresh pass need not wait for it. Format:
// docs/search_index.md. Any thread but the event loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/error/error.h"
#include "core/store/db.h"
#include "core/store/pool.h"
#include "core/store/write_gate.h"

namespace store::search_index {

inline constexpr std::string_view kWatermarkKey = "fts_indexed_through";
// Rows one catch_up transaction indexes at most, so that a command's write waits at most for
// one batch.
inline constexpr std::int64_t kCatchUpBatch = 500;
// Pages one catch_up merge transaction writes at most, about as long as one batch.
inline constexpr std::int64_t kCatchUpMergePages = 1000;
// The page cache of the connection that indexes, during its transaction.
inline constexpr int kIndexCacheKib = 2 * 1024;

// Stored articles the index does not hold yet. Fails with Db.
Result<std::int64_t> pending_count(const Pool& pool);

// Indexes every article above the watermark, kCatchUpBatch rows per transaction, oldest
// first, then merges the index's segments as the Indexer does at idle, kCatchUpMergePages per
// transaction; returns how many rows it indexed. Each transaction moves the watermark with its
// rows; a failure returns Db and keeps the batches already committed. Takes the bulk write turn.
Result<std::int64_t> catch_up(const Pool& pool);

// One catch_up transaction of at most `max_rows` rows, entering the write gate at `priority`;
// returns the rows indexed, 0 when none waited, and sets `*held` (when given) to how long it held
// its write turn. Fails with Db, leaving the index unchanged.
Result<std::int64_t> index_batch(const Pool& pool, std::int64_t max_rows,
                                 write_gate::Priority priority,
                                 std::chrono::nanoseconds* held = nullptr);

// One step of the index's own merging of its segments, of at most `pages` pages written, in one
// transaction at `priority`; returns whether there was any merging to do (a level of at least
// usermerge segments, or a merge in progress) and sets `*held` as index_batch does. Writes no
// article's entry: what a search finds stays the same, only in fewer segments. Fails with Db.
Result<bool> merge_step(const Pool& pool, std::int64_t pages, write_gate::Priority priority,
                        std::chrono::nanoseconds* held = nullptr);

// Rows of one Indexer transaction at most while refreshes are writing, so that a refresh batch
// waits for at most some tens of milliseconds of index work; and once they are done.
inline constexpr std::int64_t kBusyBatch = 100;
inline constexpr std::int64_t kIdleBatch = kCatchUpBatch;
// How long one Indexer transaction aims to hold the write turn, which a command's write may wait
// for: each batch takes as many rows (from kMinBatch up to the size above) as the last one
// indexed in that time, so a book's long chapters go one at a time. A batch that merges the
// index's segments takes longer.
inline constexpr std::chrono::milliseconds kBatchHold{25};
inline constexpr std::int64_t kMinBatch = 1;
// Pages of one merge step: as many as the last step wrote in kBatchHold, within these bounds
// (64 is the work unit of the index's own merging).
inline constexpr std::int64_t kMinMergePages = 64;
inline constexpr std::int64_t kMaxMergePages = 8192;

// Catches the index up on its own thread whenever nudged, one transaction at a time at the
// write gate's background priority: a command's write or a refresh batch that asks for the lock
// goes first. Once a catch-up has taken every waiting row, it merges the index's segments in
// merge_step()s of about kBatchHold each until none is left to merge or rows wait again: the
// index merges only large levels while it grows (kFulltextAutomerge), which leaves more segments
// for a search to look through until then. The work it leaves undone (the store closed, a failure,
// the program ending) stays above the watermark for the next nudge or search. Every member may be
// called from any thread but its own; `pool` is shared, so closing the store under a running
// catch-up is safe (the transaction in progress ends first, the next one fails and the thread waits
// again).
class Indexer {
 public:
  explicit Indexer(Pool pool);
  // Finishes the transaction in progress, if any, and joins the thread.
  ~Indexer();
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  // Rows may wait: catch up soon. Never blocks on the store.
  void nudge();
  // While at least one BusyScope lives (a refresh pass runs), transactions take kBusyBatch rows
  // at most instead of kIdleBatch.
  class BusyScope {
   public:
    explicit BusyScope(Indexer& indexer);
    ~BusyScope();
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

   private:
    Indexer& indexer_;
  };
  // Blocks until every nudge so far has been worked off: the thread found nothing waiting or
  // stopped on a failure. For benchmarks and tests.
  void wait_idle();

 private:
  void run();

  // Constant after construction
  const Pool pool_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool nudged_ = false;    // Guarded by mu_
  bool working_ = false;   // Guarded by mu_
  bool stopping_ = false;  // Guarded by mu_
  int busy_ = 0;           // Guarded by mu_: live BusyScopes
  std::thread thread_;     // last: starts once the members above exist
};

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
