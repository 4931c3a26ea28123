/*
 * Builds JSON values, searches and compares them, and turns byte offsets into line and column. The
 * factories store their argument in the variant whose active index serves as the value's type, and
 * they leave the text span at zero. Lookup and comparison check that type before using the
 * accessors, which throw on a mismatch.
 */
#include "core/json/value.h"

#include <algorithm>

namespace json {

Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}

Value Value::integer(std::int64_t i) {
  // Keeps one representation per integer, so integer(5) equals count(5); operator== would
  // otherwise see two types.
  if (i >= 0) return count(static_cast<std::uint64_t>(i));
  Value v;
  v.data_ = i;
  return v;
}

Value Value::count(std::uint64_t u) {
  Value v;
  v.data_ = u;
  return v;
}

Value Value::floating(double d) {
  Value v;
  v.data_ = d;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.data_ = std::move(s);
  return v;
}

Value Value::array(Array elements) {
  Value v;
  v.data_ = std::move(elements);
  return v;
}

Value Value::object(Object members) {
  Value v;
  v.data_ = std::move(members);
  return v;
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& members = as_object();
  // Searching backwards makes the last duplicate win: for `{"a":1,"a":2}` the result is 2.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  // Numbers of different kinds are never equal, so 1 and 1.0 differ.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::kNull:
      return true;
    case Value::Type::kBool:
      return a.as_bool() == b.as_bool();
    case Value::Type::kUnsigned:
      return a.as_unsigned() == b.as_unsigned();
    case Value::Type::kSigned:
      return a.as_signed() == b.as_signed();
    case Value::Type::kFloat:
      return a.as_float() == b.as_float();
    case Value::Type::kString:
      return a.as_string() == b.as_string();
    case Value::Type::kArray:
      return a.as_array() == b.as_array();
    case Value::Type::kObject:
      return std::equal(
          a.as_object().begin(), a.as_object().end(), b.as_object().begin(), b.as_object().end(),
          [](const Member& x, const Member& y) { return x.key == y.key && x.value == y.value; });
  }
  return false;
}

error::JsonPosition position_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const auto lines = static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
  return error::JsonPosition{lines + 1, offset - line_start};
}

}  // namespace json
