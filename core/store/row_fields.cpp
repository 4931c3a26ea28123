/*
 * Reads named columns as optionals, so that NULL arrives as an empty value and not as a failure,
 * then fills in the default where the field is not optional.
 */
#include "core/store/row_fields.h"

#include "core/util/utf8.h"

namespace store::row_fields {

Result<std::int64_t> integer(const db::Row& row, std::string_view column) {
  return TRY(row.get<std::optional<std::int64_t>>(column)).value_or(0);
}

Result<std::optional<std::int64_t>> optional_integer(const db::Row& row, std::string_view column) {
  return row.get<std::optional<std::int64_t>>(column);
}

Result<bool> flag(const db::Row& row, std::string_view column) {
  return TRY(row.get<std::optional<bool>>(column)).value_or(false);
}

Result<std::optional<std::string>> optional_text(const db::Row& row, std::string_view column) {
  auto value = TRY(row.get<std::optional<std::string>>(column));
  // SQLite does not check that stored TEXT is well-formed, so it is checked here; text() inherits
  // the check by going through this function.
  if (value && !util::utf8::is_valid(*value)) {
    return Error::db("error occurred while decoding column \"" + std::string(column) +
                     "\": invalid UTF-8 text");
  }
  return value;
}

Result<std::string> text(const db::Row& row, std::string_view column) {
  return TRY(optional_text(row, column)).value_or(std::string());
}

}  // namespace store::row_fields
