/*
 * Stores, lists, keeps and deletes digest rows, with each write waiting for an interactive turn at
 * the write gate that it holds until its scope ends. The insert's RETURNING and the list share one
 * row decoder, so both hand out what the table holds. Lifetimes are worked out in C++ in Unix
 * seconds and bound as parameters. Lapsed rows go as the first step of listing.
 */
#include "core/store/digests.h"

#include <string>

#include "core/store/feeds.h"
#include "core/store/row_fields.h"
#include "core/store/write_gate.h"
#include "core/util/util.h"

namespace store::digests {

namespace fields = store::row_fields;

Result<Digest> decode_digest(const db::Row& row) {
  Digest d;
  d.id = TRY(fields::integer(row, "id"));
  d.feed_id = TRY(fields::optional_integer(row, "feed_id"));
  d.feed_title = TRY(fields::text(row, "feed_title"));
  d.range_hours = TRY(fields::integer(row, "range_hours"));
  d.content = TRY(fields::text(row, "content"));
  d.created_at = TRY(fields::integer(row, "created_at"));
  d.expires_at = TRY(fields::optional_integer(row, "expires_at"));
  d.keep_forever = TRY(fields::flag(row, "keep_forever"));
  return d;
}

// With now = 1,000,000 and a range of 24 hours the product is 86,400 and the result 1,086,400.
std::int64_t expiry(std::int64_t now, std::int64_t range_hours) {
  return util::saturating_add(now, util::saturating_mul(range_hours, 3600));
}

Result<Digest> save(const Pool& pool, std::optional<std::int64_t> feed_id, std::int64_t range_hours,
                    std::string_view content, bool keep_forever) {
  std::string feed_title;
  if (feed_id) {
    std::optional<feeds::Feed> feed = TRY(feeds::get(pool, *feed_id));
    if (feed) feed_title = std::move(feed->title);
  }
  // Read once, so that expires_at minus created_at is exactly the range. Time spent waiting for
  // the turn below counts towards the lifetime.
  const std::int64_t now = util::unix_now();
  const std::optional<std::int64_t> expires_at =
      keep_forever ? std::nullopt : std::optional<std::int64_t>(expiry(now, range_hours));
  // Taken after the feed look-up, so the turn covers the insert alone.
  const auto turn = write_gate::enter(write_gate::Priority::Interactive);
  std::optional<Digest> stored = TRY(pool::query_one(
      pool,
      "INSERT INTO digests (feed_id, feed_title, range_hours, content, created_at, expires_at, "
      "keep_forever) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING *",
      decode_digest, feed_id, feed_title, range_hours, content, now, expires_at, keep_forever));
  if (!stored) return db::no_rows_error();
  return std::move(*stored);
}

Result<std::vector<Digest>> purge_and_list(const Pool& pool) {
  {
    // The inner scope ends the turn before the list is read, so other writers need not wait for
    // the SELECT.
    const auto turn = write_gate::enter(write_gate::Priority::Interactive);
    // The comparison is strict: a digest with expires_at 1,086,400 is still listed when the clock
    // reads 1,086,400 and goes one second later.
    TRY(pool::execute(pool,
                      "DELETE FROM digests WHERE keep_forever = 0 AND expires_at IS NOT NULL AND "
                      "expires_at < ?",
                      util::unix_now()));
  }
  return pool::query_all(pool, "SELECT * FROM digests ORDER BY created_at DESC", decode_digest);
}

Result<void> remove(const Pool& pool, std::int64_t id) {
  const auto turn = write_gate::enter(write_gate::Priority::Interactive);
  TRY(pool::execute(pool, "DELETE FROM digests WHERE id = ?", id));
  return error::ok();
}

// The new expiry is computed here rather than as "? + range_hours * 3600" in SQL: SQLite turns an
// overflowing integer product into a REAL, and one such row would fail every later list.
Result<void> set_keep(const Pool& pool, std::int64_t id, bool keep) {
  // Declared before the transaction, so it is destroyed after it: the next writer gets its turn
  // once this transaction has ended.
  const auto turn = write_gate::enter(write_gate::Priority::Interactive);
  // Immediate takes SQLite's write lock at the start, so no other writer can change or delete the
  // row between reading its range and updating it.
  auto tx = TRY(pool.begin(db::TxMode::Immediate));
  const std::optional<std::int64_t> range_hours =
      TRY(db::query_one(*tx, "SELECT range_hours FROM digests WHERE id = ?",
                        db::column<std::int64_t>("range_hours"), id));
  // Nothing has been written at this point, so there is nothing to commit.
  if (!range_hours) return error::ok();
  const std::optional<std::int64_t> expires_at =
      keep ? std::nullopt : std::optional<std::int64_t>(expiry(util::unix_now(), *range_hours));
  TRY(db::execute(*tx, "UPDATE digests SET keep_forever = ?, expires_at = ? WHERE id = ?", keep,
                  expires_at, id));
  return tx.commit();
}

}  // namespace store::digests
