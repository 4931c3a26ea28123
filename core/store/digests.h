// Digest record: a saved AI digest of one feed or of all feeds. Its queries live with the digest
// commands. Plain value and row decoder: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error/error.h"
#include "core/json/record.h"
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
