/*
 * Turns number Values into C++ numbers within given limits and composes the texts of read
 * failures. The read functions switch on the Value's type, write out only on success, and
 * otherwise fill the caller's ReadFailure and return false. An integer outside the limits becomes
 * an "invalid value" failure and an unsuitable type an "invalid type" one; both describe the value
 * through found_text.
 */
#include "core/json/record.h"

#include <charconv>
#include <cmath>

namespace json::detail {

namespace {

// A float as the failure texts show it: shortest digits, never an exponent,
// always with a decimal point ("42.0", "0.0000001").
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss; it comes
  // out as "-0.0".
  if (std::signbit(value)) out += '-';
  if (value == 0) return out + "0.0";
  // Ample for the shortest scientific form of a double: 2.2250738585072014e-308 takes 23
  // characters.
  char sci[32];
  const char* end =
      std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific).ptr;
  std::string digits;
  const char* p = sci;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits += *p;
  }
  int exponent = 0;
  // from_chars accepts a minus but not a plus, so the plus in e+20 must be stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  // 1.5e+20 has digits 15 and point 21, so 19 zeros follow; 1.25e+01 has 125 and point 2, giving
  // 12.5; 1e-07 has point -6, so six zeros stand between "0." and the 1.
  if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else if (point > 0) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  }
  return out;
}

// The text in double quotes, with quotes, backslashes and controls escaped.
std::string quote_json(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Arrays and objects are named by kind alone, while a string is quoted in full, whatever its
// length.
std::string found_text(const Value& value) {
  switch (value.type()) {
    case Value::Type::kNull:
      return "null";
    case Value::Type::kBool:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::kUnsigned:
      return "integer `" + std::to_string(value.as_unsigned()) + "`";
    case Value::Type::kSigned:
      return "integer `" + std::to_string(value.as_signed()) + "`";
    case Value::Type::kFloat:
      return "floating point `" + float_text(value.as_float()) + "`";
    case Value::Type::kString:
      return "string " + quote_json(value.as_string());
    case Value::Type::kArray:
      return "sequence";
    case Value::Type::kObject:
      return "map";
  }
  return {};
}

// An array or object of the wrong kind is refused before it is read, so the
// failure points at its start; any other value at its end.
std::size_t failure_offset(const Value& value) {
  return value.is_container() ? value.text_begin() : value.text_end();
}

// Called for integers only, so the offset is simply the value's end.
bool fail_range(ReadFailure& failure, const Value& found, std::string_view expected) {
  return fail_at(failure,
                 "invalid value: " + found_text(found) + ", expected " + std::string(expected),
                 found.text_end());
}

}  // namespace

bool fail_at(ReadFailure& failure, std::string text, std::size_t offset) {
  failure.text = std::move(text);
  failure.offset = offset;
  return false;
}

bool fail_type(ReadFailure& failure, const Value& found, std::string_view expected) {
  return fail_at(failure,
                 "invalid type: " + found_text(found) + ", expected " + std::string(expected),
                 failure_offset(found));
}

bool read_signed(const Value& value, std::int64_t min, std::int64_t max, std::string_view expected,
                 std::int64_t& out, ReadFailure& failure) {
  switch (value.type()) {
    case Value::Type::kUnsigned:
      // max must not be negative, or the cast would make it a huge limit. min is not consulted for
      // kUnsigned, which is right as long as min is at most zero.
      if (value.as_unsigned() > static_cast<std::uint64_t>(max)) {
        return fail_range(failure, value, expected);
      }
      out = static_cast<std::int64_t>(value.as_unsigned());
      return true;
    case Value::Type::kSigned:
      // Relies on kSigned holding negative integers only, so max is not tested.
      if (value.as_signed() < min) return fail_range(failure, value, expected);
      out = value.as_signed();
      return true;
    default:
      return fail_type(failure, value, expected);
  }
}

bool read_unsigned(const Value& value, std::uint64_t max, std::string_view expected,
                   std::uint64_t& out, ReadFailure& failure) {
  switch (value.type()) {
    case Value::Type::kUnsigned:
      if (value.as_unsigned() > max) return fail_range(failure, value, expected);
      out = value.as_unsigned();
      return true;
    case Value::Type::kSigned:
      // A negative integer is the right kind of number but below every unsigned limit, hence a
      // range failure and not a type failure.
      return fail_range(failure, value, expected);
    default:
      return fail_type(failure, value, expected);
  }
}

bool read_double(const Value& value, double& out, ReadFailure& failure) {
  switch (value.type()) {
    case Value::Type::kUnsigned:
      // Integers are accepted too, but beyond 2^53 they may be rounded: 9007199254740993 reads as
      // 9007199254740992.
      out = static_cast<double>(value.as_unsigned());
      return true;
    case Value::Type::kSigned:
      out = static_cast<double>(value.as_signed());
      return true;
    case Value::Type::kFloat:
      out = value.as_float();
      return true;
    default:
      return fail_type(failure, value, "f64");
  }
}

std::string unknown_text(std::string_view what, std::string_view name,
                         std::span<const std::string_view> expected) {
  // The wording follows the number of names: none, one, two joined by "or", or a comma-separated
  // list after "one of".
  std::string out = "unknown " + std::string(what) + " `" + std::string(name) + "`, ";
  const auto tick = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  switch (expected.size()) {
    case 0:
      return out + "there are no " + std::string(what) + "s";
    case 1:
      return out + "expected " + tick(expected[0]);
    case 2:
      return out + "expected " + tick(expected[0]) + " or " + tick(expected[1]);
    default:
      out += "expected one of ";
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) out += ", ";
        out += tick(expected[i]);
      }
      return out;
  }
}

std::string struct_expected(std::string_view name) { return "struct " + std::string(name); }

std::string length_expected(std::string_view name, std::size_t count) {
  // The name NewMark with count 3 gives "struct NewMark with 3 elements"; only a count of 1 takes
  // the singular.
  return struct_expected(name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

}  // namespace json::detail
