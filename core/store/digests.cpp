#include "core/store/digests.h"

#include "core/store/row_fields.h"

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

}  // namespace store::digests
