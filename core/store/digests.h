// Digest record: a saved AI digest of one feed or of all feeds. Its queries live with the digest
// commands. Plain value and row decoder: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/error.h"
#include "core/store/db.h"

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

}  // namespace store::digests

namespace store {
using digests::Digest;
}  // namespace store
