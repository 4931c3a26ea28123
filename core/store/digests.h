// Saved digests: the AI digest of one feed or of all feeds, kept for as long as the range it
// covers unless kept for good, and the statements of the digest commands. Every function borrows
// one pooled connection per statement (set_keep: one transaction); any thread but the event loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error/error.h"
#include "core/json/record.h"
#include "core/store/db.h"
#include "core/store/pool.h"

namespace store::digests {

// One row of `digests`.
struct Digest {
  std::int64_t id = 0;
  std::optional<std::int64_t> feed_id;  // absent for a digest over all feeds
  std::string feed_title;
  std::int64_t range_hours = 0;
  std::string content;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;  // absent while kept forever
  bool keep_forever = false;
  bool operator==(const Digest&) const = default;
};

// By column name. Fails with Db naming the column.
Result<Digest> decode_digest(const db::Row& row);

// When a digest covering `range_hours` lapses if its lifetime starts at `now`: now + range_hours ×
// 3600, clamped to the signed 64-bit range at every step so the column always holds an integer.
std::int64_t expiry(std::int64_t now, std::int64_t range_hours);

// Stores `content` (the caller trims it and refuses an empty one) with the title of `feed_id`
// copied now ("" for all feeds or a feed that does not exist, which the foreign key then refuses
// with Db). A kept digest has no expiry; otherwise it lapses at expiry(now, range_hours). Returns
// the stored row. Fails with Db.
Result<Digest> save(const Pool& pool, std::optional<std::int64_t> feed_id, std::int64_t range_hours,
                    std::string_view content, bool keep_forever);

// Deletes the digests that are not kept and lapsed before now, then lists the rest, newest first.
// Fails with Db (a purge already done stays done).
Result<std::vector<Digest>> purge_and_list(const Pool& pool);

// Deletes the digest; an unknown id is no failure. Fails with Db.
Result<void> remove(const Pool& pool, std::int64_t id);

// Keeps the digest for good, or gives it a fresh lifetime of its range from now. An unknown id is
// no failure. Fails with Db.
Result<void> set_keep(const Pool& pool, std::int64_t id, bool keep);

}  // namespace store::digests

namespace store {
using digests::Digest;
}  // namespace store

template <>
struct json::Record<store::digests::Digest> {
  using D = store::digests::Digest;
  static constexpr std::string_view name = "Digest";
  static constexpr auto members = std::make_tuple(
      json::required("id", &D::id), json::optional("feed_id", &D::feed_id),
      json::required("feed_title", &D::feed_title), json::required("range_hours", &D::range_hours),
      json::required("content", &D::content), json::required("created_at", &D::created_at),
      json::optional("expires_at", &D::expires_at),
      json::required("keep_forever", &D::keep_forever));
};
