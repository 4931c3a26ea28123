// Compact JSON text writing: the scalar forms every record and reply uses.
// Each function appends to `out` and cannot fail. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace json {
class Value;
}

namespace json::writer {

void write_null(std::string& out);
// `true` or `false`.
void write_flag(std::string& out, bool value);
void write_integer(std::string& out, std::int64_t value);
void write_count(std::string& out, std::uint64_t value);

// The shortest digits that read back to `value`, laid out as plain digits
// ("12.5", whole values keep ".0") from 1e-5 up to 1e16, otherwise with an
// exponent ("1e16", "1.5e-7"); a value that is not finite is written `null`.
void write_decimal(std::string& out, double value);

// A JSON string. Only the quotation mark, the backslash and characters below
// U+0020 are escaped (\b \t \n \f \r by name, the rest as \u00xx); non-ASCII
// text and "/" stay as they are. Each ill-formed UTF-8 sequence is written
// as U+FFFD.
void write_text(std::string& out, std::string_view text);

// The value in compact form, members in their stored order (duplicates too).
void write_value(std::string& out, const Value& value);

}  // namespace json::writer
