// A read-side JSON document: numbers keep their integer or float nature,
// objects keep their members in text order including duplicate keys, and
// every value remembers where it stood in the text it was read from, so that
// record readers can point at the failing place. Plain data, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error/error.h"

namespace json {

struct Member;

class Value {
 public:
  // kUnsigned holds every non-negative integer, kSigned only negative ones;
  // a number with a fraction or exponent, or an integer beyond 64 bits, is
  // kFloat (so is "-0").
  enum class Type : std::uint8_t {
    kNull,
    kBool,
    kUnsigned,
    kSigned,
    kFloat,
    kString,
    kArray,
    kObject,
  };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;  // null
  static Value boolean(bool b);
  static Value integer(std::int64_t i);  // non-negative values become kUnsigned
  static Value count(std::uint64_t u);
  static Value floating(double d);
  static Value string(std::string s);
  static Value array(Array elements);
  static Value object(Object members);

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }
  bool is_container() const { return is_array() || is_object(); }

  // The accessors require the matching type.
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_signed() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The value of the last member named `key`; nullptr when there is none or
  // this is not an object.
  const Value* find(std::string_view key) const;

  // Byte offsets in the source text: the value's first byte and the byte
  // after its last one. Both 0 for a value that was not read from text.
  std::size_t text_begin() const { return begin_; }
  std::size_t text_end() const { return end_; }
  void set_text_span(std::size_t begin, std::size_t end) {
    begin_ = begin;
    end_ = end;
  }

  // Compares content only, member order included; positions are ignored.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct Member {
  std::string key;
  Value value;
  // Offset after the key and any white space before its ':'.
  std::size_t key_end = 0;
};

// Line (from 1) and column (the bytes before `offset` on its line) of a byte
// offset in `text`; offsets past the end count as the end.
error::JsonPosition position_at(std::string_view text, std::size_t offset);

}  // namespace json
