// Field readers for the store's row records: one call per record field, with the value rules every
// record shares (NULL in a non-optional field reads as 0, false or empty text; only INTEGER fills
// integer and flag fields; only valid UTF-8 TEXT fills text fields). Any thread that owns the row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/store/db.h"

namespace store::row_fields {

// Each fails with Db naming the column: missing column, a value of another storage class, or text
// that is not valid UTF-8.
Result<std::int64_t> integer(const db::Row& row, std::string_view column);
Result<bool> flag(const db::Row& row, std::string_view column);
Result<std::string> text(const db::Row& row, std::string_view column);
Result<std::optional<std::int64_t>> optional_integer(const db::Row& row, std::string_view column);
Result<std::optional<std::string>> optional_text(const db::Row& row, std::string_view column);

}  // namespace store::row_fields
