// Field readers for row records: each reads one named column of a result row
// by the store's record rules (NULL reads as 0, false or empty text for a
// non-optional field; texts must be valid UTF-8). Pure; any thread that owns
// the row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/store/db.h"

namespace store::row_fields {

// Each fails with Db naming the column when it is missing, holds another storage type
// (INTEGER for numbers and flags, TEXT for texts) or holds ill-formed UTF-8 text.
Result<std::int64_t> integer(const db::Row& row, std::string_view column);
Result<std::optional<std::int64_t>> optional_integer(const db::Row& row, std::string_view column);
Result<bool> flag(const db::Row& row, std::string_view column);
Result<std::string> text(const db::Row& row, std::string_view column);
Result<std::optional<std::string>> optional_text(const db::Row& row, std::string_view column);

}  // namespace store::row_fields
