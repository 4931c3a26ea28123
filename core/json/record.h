// Records as JSON. A record's members are described once, in a
// specialisation of json::Record, and that description drives both the
// compact writer and the reader with its exact failure texts. Pure
// templates over plain data: any thread.
//
//   template <> struct json::Record<NewMark> {
//     static constexpr std::string_view name = "NewMark";  // in "struct NewMark"
//     static constexpr auto members = std::make_tuple(
//         json::required("article_id", &NewMark::article_id),
//         json::defaulted("note", &NewMark::note),     // absent: the C++ default
//         json::optional("since", &NewMark::since));   // a std::optional
//     static constexpr bool refuse_unknown = true;     // optional; unknown members
//   };                                                 // are skipped without it
//
// A record that extends a base record (struct Detail : Article) is one flat
// object, the base's members first:
//   static constexpr auto members = json::extend<Article>(json::required("x", &Detail::x));
// A tagged record is a std::variant of records, written as one object with
// the tag member first, then the chosen variant's members:
//   template <> struct json::Record<std::variant<NotModified, Fetched>> {
//     static constexpr std::string_view name = "RefreshOutcome";
//     static constexpr std::string_view tag = "kind";
//     static constexpr std::array<std::string_view, 2> variants = {"not_modified", "fetched"};
//   };
// Member kinds follow the C++ type: bool, signed and unsigned integers of
// any width ("i64", "u32", ...), double, std::string, std::optional,
// std::vector (json::Bytes is a list of u8), records, json::Value (any JSON
// value) and json::Raw. Records must be default-constructible. Member and
// variant names must be plain ASCII; any other name fails to compile.
//
// Reading a record accepts an object (members matched byte for byte, each at
// most once) or an array holding the members in declaration order. A tagged
// record is read from an object only, by its tag wherever it stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error/error.h"
#include "core/json/value.h"

namespace json {

template <class T>
struct Record {};

enum class Presence : std::uint8_t {
  kRequired,   // absent: "missing field"
  kDefaulted,  // absent (also at the end of an array form): keeps its default
  kOptional,   // absent from an object: no value; an array form must reach it
};

template <class Owner, class M>
struct Field {
  std::string_view name;
  M Owner::*member;
  Presence presence;
};

template <class Owner, class M>
constexpr Field<Owner, M> required(std::string_view name, M Owner::*member) {
  return {name, member, Presence::kRequired};
}
template <class Owner, class M>
constexpr Field<Owner, M> defaulted(std::string_view name, M Owner::*member) {
  return {name, member, Presence::kDefaulted};
}
template <class Owner, class M>
constexpr Field<Owner, std::optional<M>> optional(std::string_view name,
                                                  std::optional<M> Owner::*member) {
  return {name, member, Presence::kOptional};
}

// The members of `Base` followed by `fields`: the flattened list form.
template <class Base, class... Fields>
constexpr auto extend(Fields... fields) {
  return std::tuple_cat(Record<Base>::members, std::make_tuple(fields...));
}

// JSON text kept as it is: written unchanged (it must hold one valid JSON
// value) and read as the compact text of whatever value stands there.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

using Bytes = std::vector<std::uint8_t>;

// Appends the compact JSON form of a record, list, optional or scalar.
template <class T>
void append_json(std::string& out, const T& value);

// The compact JSON text of a record, list, optional or scalar.
template <class T>
std::string to_json(const T& value) {
  std::string out;
  append_json(out, value);
  return out;
}

// Reads a T from a value that was not read from text (a command argument).
// Fails with a Json error without position holding the record reader's text
// ("invalid type: null, expected a boolean", "missing field `kind`", ...).
template <class T>
Result<T> read_value(const Value& value);

// Reads a T from JSON text (a service reply). Fails with a Json error holding
// the syntax text or the record reader's text, with the position: the end of
// the offending value (the start of an array or object of the wrong kind),
// after the key of a duplicate or refused member, after the closing brace
// for a missing field.
template <class T>
Result<T> read_text(std::string_view text);

}  // namespace json

#include "core/json/record_detail.h"  // IWYU pragma: export
