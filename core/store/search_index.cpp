#include "core/store/search_index.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/store/write_gate.h"

namespace store::search_index {

namespace detail {

// The index holds an article only at or below the watermark: the insert and update triggers
// index such rows at once (an id given explicitly below it), the rest wait for catch_up. A
// delete removes the entry of an indexed row and lowers the watermark to the highest id left,
// so that a later row that takes a freed id above it is still indexed.
const std::string_view kInsertTrigger =
    "CREATE TRIGGER articles_fts_ai AFTER INSERT ON articles WHEN new.id <= (SELECT CAST(value"
    " AS INTEGER) FROM settings WHERE key = 'fts_indexed_through') BEGIN\n"
    "    INSERT INTO articles_fts (rowid, title, content_text)\n"
    "    VALUES (new.id, new.title, new.content_text);\n"
    "END";
const std::string_view kDeleteTrigger =
    "CREATE TRIGGER articles_fts_ad AFTER DELETE ON articles BEGIN\n"
    "    INSERT INTO articles_fts (articles_fts, rowid, title, content_text)\n"
    "    SELECT 'delete', old.id, old.title, old.content_text WHERE old.id <= (SELECT CAST(value"
    " AS INTEGER) FROM settings WHERE key = 'fts_indexed_through');\n"
    "    UPDATE settings SET value = CAST(min(CAST(value AS INTEGER), coalesce((SELECT max(id)"
    " FROM articles), 0)) AS TEXT) WHERE key = 'fts_indexed_through';\n"
    "END";
// Only title and text are indexed, so flag changes (a bulk mark) re-index nothing.
const std::string_view kUpdateTrigger =
    "CREATE TRIGGER articles_fts_au AFTER UPDATE OF title, content_text ON articles WHEN old.id"
    " <= (SELECT CAST(value AS INTEGER) FROM settings WHERE key = 'fts_indexed_through') BEGIN\n"
    "    INSERT INTO articles_fts (articles_fts, rowid, title, content_text)\n"
    "    VALUES ('delete', old.id, old.title, old.content_text);\n"
    "    INSERT INTO articles_fts (rowid, title, content_text)\n"
    "    VALUES (new.id, new.title, new.content_text);\n"
    "END";

Result<void> install_triggers(db::Connection& conn) {
  const auto sql_of = [&conn](std::string_view name) -> Result<std::optional<std::string>> {
    return db::query_one(conn, "SELECT sql FROM sqlite_schema WHERE type = 'trigger' AND name = ?",
                         db::column<std::string>("sql"), name);
  };
  const std::pair<std::string_view, std::string_view> wanted[] = {
      {"articles_fts_ai", kInsertTrigger},
      {"articles_fts_ad", kDeleteTrigger},
      {"articles_fts_au", kUpdateTrigger}};
  const std::optional<std::string> insert = TRY(sql_of("articles_fts_ai"));
  const bool has_watermark = TRY(db::query_value<bool>(
      conn, "SELECT EXISTS(SELECT 1 FROM settings WHERE key = ?)", kWatermarkKey));
  if (insert && *insert == kInsertTrigger && !has_watermark) {
    // The watermark row went missing under these triggers: which rows the index holds is
    // unknown, so it is built again from the table.
    TRY(db::execute(conn, "INSERT INTO articles_fts (articles_fts) VALUES ('rebuild')"));
  }
  if (!insert || *insert != kInsertTrigger || !has_watermark) {
    // Every stored row is in the index now: the old triggers indexed each write.
    TRY(db::execute(
        conn,
        "INSERT INTO settings (key, value) SELECT ?, CAST(coalesce(max(id), 0) AS TEXT)"
        " FROM articles WHERE true ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        kWatermarkKey));
  }
  for (const auto& [name, sql] : wanted) {
    const std::optional<std::string> current = TRY(sql_of(name));
    if (current && *current == sql) continue;
    TRY(db::execute(conn, "DROP TRIGGER IF EXISTS " + std::string(name)));
    TRY(db::execute(conn, sql));
  }
  return error::ok();
}

Result<bool> is_installed(db::Connection& conn) {
  for (const std::string_view wanted : {kInsertTrigger, kDeleteTrigger, kUpdateTrigger}) {
    if (TRY(db::query_value<std::int64_t>(
            conn, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger' AND sql = ?",
            wanted)) == 0)
      return false;
  }
  return db::query_value<bool>(conn, "SELECT EXISTS(SELECT 1 FROM settings WHERE key = ?)",
                               kWatermarkKey);
}

}  // namespace detail

namespace {

constexpr std::string_view kWatermarkSql =
    "SELECT CAST(value AS INTEGER) AS w FROM settings WHERE key = 'fts_indexed_through'";

// Runs `body(conn, tx)` in one transaction of the index's own, taken at `priority`, and sets
// `*held` (when given) to how long the write turn was held.
template <class Body>
auto in_index_transaction(const Pool& pool, write_gate::Priority priority,
                          std::chrono::nanoseconds* held, Body&& body)
    -> decltype(body(std::declval<db::Connection&>(), std::declval<db::Transaction&>())) {
  const auto turn = write_gate::enter(priority);
  const auto started = std::chrono::steady_clock::now();
  struct Held {
    std::chrono::steady_clock::time_point started;
    std::chrono::nanoseconds* out;
    ~Held() {
      if (out != nullptr) *out = std::chrono::steady_clock::now() - started;
    }
  } const hold{started, held};
  auto conn = TRY(pool.acquire());
  // The index's pages pass through once; kept in a full-size cache they had raised the
  // refresh's peak memory by a third, and the batch runs no slower without them.
  const db::SmallCache small = TRY(db::SmallCache::enter(*conn, kIndexCacheKib));
  // The index follows from the table: a batch lost to a power cut is indexed again, and a
  // merge rewrites only segments the table can give again.
  const db::RelaxedSync relaxed = TRY(db::RelaxedSync::enter(*conn));
  auto tx = TRY(db::Transaction::begin(*conn, db::TxMode::Immediate));
  return body(*conn, tx);
}

}  // namespace

Result<std::int64_t> pending_count(const Pool& pool) {
  return pool::query_value<std::int64_t>(
      pool,
      "SELECT COUNT(*) FROM articles WHERE id > coalesce((SELECT CAST(value AS INTEGER) FROM"
      " settings WHERE key = 'fts_indexed_through'), 9223372036854775807)");
}

Result<std::int64_t> index_batch(const Pool& pool, std::int64_t max_rows,
                                 write_gate::Priority priority, std::chrono::nanoseconds* held) {
  return in_index_transaction(
      pool, priority, held, [&](db::Connection& conn, db::Transaction& tx) -> Result<std::int64_t> {
        const std::optional<std::int64_t> watermark =
            TRY(db::query_one(conn, kWatermarkSql, db::column<std::int64_t>("w")));
        // Without the row the triggers index every write themselves.
        if (!watermark) return 0;
        const std::optional<std::int64_t> last = TRY(db::query_one(
            conn,
            "SELECT max(id) AS last FROM (SELECT id FROM articles WHERE id > ? ORDER BY id"
            " LIMIT ?) HAVING count(*) > 0",
            db::column<std::int64_t>("last"), *watermark, max_rows));
        if (!last) return 0;
        const std::int64_t rows = TRY(db::execute(
            conn,
            "INSERT INTO articles_fts (rowid, title, content_text) SELECT id, title, content_text"
            " FROM articles WHERE id > ? AND id <= ? ORDER BY id",
            *watermark, *last));
        TRY(db::execute(conn, "UPDATE settings SET value = ? WHERE key = ?", std::to_string(*last),
                        kWatermarkKey));
        TRY(tx.commit());
        return rows;
      });
}

Result<bool> merge_step(const Pool& pool, std::int64_t pages, write_gate::Priority priority,
                        std::chrono::nanoseconds* held) {
  return in_index_transaction(
      pool, priority, held, [&](db::Connection& conn, db::Transaction& tx) -> Result<bool> {
        constexpr std::string_view kChanges = "SELECT total_changes()";
        const std::int64_t before = TRY(db::query_value<std::int64_t>(conn, kChanges));
        TRY(db::execute(conn, "INSERT INTO articles_fts (articles_fts, rank) VALUES ('merge', ?)",
                        pages));
        // The command counts as one change, and as more only when it wrote segments.
        const bool merged = TRY(db::query_value<std::int64_t>(conn, kChanges)) - before >= 2;
        TRY(tx.commit());
        return merged;
      });
}

Result<std::int64_t> catch_up(const Pool& pool) {
  std::int64_t indexed = 0;
  // A search calls this every time: with nothing waiting it takes no write turn.
  if (TRY(pending_count(pool)) == 0) return indexed;
  while (true) {
    const std::int64_t rows = TRY(index_batch(pool, kCatchUpBatch, write_gate::Priority::Bulk));
    if (rows == 0) break;
    indexed += rows;
  }
  while (TRY(merge_step(pool, kCatchUpMergePages, write_gate::Priority::Bulk))) {
  }
  return indexed;
}

namespace {

// How many units of work (rows, pages) fit in kBatchHold at the pace of a transaction that did
// `done` of them while holding the write turn for `held`, within [lo, hi].
std::int64_t fits_in_hold(std::chrono::nanoseconds held, std::int64_t done, std::int64_t lo,
                          std::int64_t hi) {
  const double per_unit =
      std::max(1.0, static_cast<double>(held.count())) / static_cast<double>(done);
  const double fits = static_cast<double>(std::chrono::nanoseconds(kBatchHold).count()) / per_unit;
  return std::clamp(static_cast<std::int64_t>(fits), lo, hi);
}

}  // namespace

Indexer::Indexer(Pool pool) : pool_(std::move(pool)), thread_([this] { run(); }) {}

Indexer::~Indexer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Indexer::nudge() {
  {
    std::lock_guard lock(mu_);
    nudged_ = true;
  }
  changed_.notify_all();
}

Indexer::BusyScope::BusyScope(Indexer& indexer) : indexer_(indexer) {
  std::lock_guard lock(indexer_.mu_);
  ++indexer_.busy_;
}

Indexer::BusyScope::~BusyScope() {
  {
    std::lock_guard lock(indexer_.mu_);
    --indexer_.busy_;
  }
  // Leftover rows go in the larger batches now.
  indexer_.nudge();
}

void Indexer::wait_idle() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return stopping_ || (!nudged_ && !working_); });
}

void Indexer::run() {
  std::unique_lock lock(mu_);
  // Rows went in since the segments were last merged down; a nudge that came during the catch-up
  // finds no rows of its own, but the merging still follows.
  bool merge_due = false;
  while (true) {
    changed_.wait(lock, [&] { return stopping_ || nudged_; });
    if (stopping_) break;
    nudged_ = false;
    working_ = true;
    std::int64_t pace = kMinBatch;  // rows the last batch indexed in kBatchHold
    bool caught_up = false;
    while (!stopping_) {
      const std::int64_t batch = std::min(pace, busy_ > 0 ? kBusyBatch : kIdleBatch);
      lock.unlock();
      std::chrono::nanoseconds held{0};
      const Result<std::int64_t> rows =
          index_batch(pool_, batch, write_gate::Priority::Background, &held);
      if (rows.ok() && *rows > 0) pace = fits_in_hold(held, *rows, kMinBatch, kIdleBatch);
      lock.lock();
      // A failure (the store closed, a full disk) leaves the rows for the next nudge or search.
      // A short batch took the last rows; any stored since came with a nudge of their own.
      if (!rows.ok()) break;
      if (*rows > 0) merge_due = true;
      if (*rows < batch) {
        caught_up = true;
        break;
      }
    }
    std::int64_t pages = kMinMergePages;  // pages the last step merged in kBatchHold
    // Rows stored meanwhile go first; their nudge brings the merging back after them.
    while (caught_up && merge_due && !stopping_ && !nudged_) {
      lock.unlock();
      std::chrono::nanoseconds held{0};
      const Result<bool> merged = merge_step(pool_, pages, write_gate::Priority::Background, &held);
      if (merged.ok() && *merged) pages = fits_in_hold(held, pages, kMinMergePages, kMaxMergePages);
      lock.lock();
      if (!merged.ok()) break;
      if (!*merged) merge_due = false;
      if (!merge_due) break;
    }
    working_ = false;
    changed_.notify_all();
  }
  working_ = false;
  changed_.notify_all();
}

}  // namespace store::search_index
