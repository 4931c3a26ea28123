// The templates behind core/json/record.h; include that header instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error/error.h"
#include "core/json/reader.h"
#include "core/json/record.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace json {

namespace detail {

// IsOptional and IsVector let write and read pick a branch by template shape. They match the exact
// type, without cv or reference qualifiers, which is what deduction of T in write and read yields.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
concept PlainRecord = requires {
  Record<T>::members;
};
// T is a std::variant here, and variants[I] is the name of its alternative I. Writing and reading
// pair the two by index alone, so reordering one list without the other changes which name selects
// which type.
template <class T>
concept TaggedRecord = requires {
  Record<T>::tag;
  Record<T>::variants;
};
// bool and the character types count as integral in the standard library, so they are excluded by
// name. signed char and unsigned char stay in, which keeps std::int8_t and std::uint8_t numeric.
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                  !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;

template <class T>
constexpr std::size_t kMemberCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::members)>>;

// A record opts in by declaring `refuse_unknown`; without that declaration read_object passes over
// members it does not know.
template <class T>
constexpr bool refuses_unknown() {
  if constexpr (requires { Record<T>::refuse_unknown; }) {
    return Record<T>::refuse_unknown;
  } else {
    return false;
  }
}

template <class T, std::size_t... I>
constexpr auto member_names(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(Record<T>::members).name...};
}
template <class T>
inline constexpr auto kNames = member_names<T>(std::make_index_sequence<kMemberCount<T>>());

template <class T, std::size_t... I>
constexpr auto member_presences(std::index_sequence<I...>) {
  return std::array<Presence, sizeof...(I)>{std::get<I>(Record<T>::members).presence...};
}
template <class T>
inline constexpr auto kPresences = member_presences<T>(std::make_index_sequence<kMemberCount<T>>());

// Names are written without escaping; a name that would need it stops the
// build where the record is declared (a throw is not a constant expression).
constexpr void check_plain(std::string_view name) {
  // Going through unsigned char makes the range test the same whether plain char is signed or not:
  // byte 0xC3 compares as 195, not as a negative number.
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') {
      throw "JSON member and variant names must be plain ASCII";
    }
  }
}

// `{"name":` or `,"name":`, built at compile time so a member costs one append.
template <std::size_t N>
constexpr std::array<char, N + 4> key_text(char lead, std::string_view name) {
  check_plain(name);
  // The four extra characters are the lead, two quotation marks and the colon: `id` with lead `{`
  // fills six characters, `{"id":`. There is no terminating zero.
  std::array<char, N + 4> text{};
  text[0] = lead;
  text[1] = '"';
  for (std::size_t i = 0; i < N; ++i) text[i + 2] = name[i];
  text[N + 2] = '"';
  text[N + 3] = ':';
  return text;
}
template <class T, std::size_t I, char Lead>
inline constexpr auto kKeyText = key_text<std::get<I>(Record<T>::members).name.size()>(
    Lead, std::get<I>(Record<T>::members).name);

// `{"tag":"variant"` for alternative I of a tagged record.
template <class T, std::size_t I>
constexpr auto tag_text() {
  constexpr std::string_view tag = Record<T>::tag;
  constexpr std::string_view variant = Record<T>::variants[I];
  check_plain(tag);
  check_plain(variant);
  // The six extra characters are `{"`, `":"` and the closing quotation mark, so tag `kind` with
  // variant `a` takes 4 + 1 + 6 = 11. The object is left open for the members that follow.
  std::array<char, tag.size() + variant.size() + 6> text{};
  std::size_t k = 0;
  for (const char c : std::string_view("{\"")) text[k++] = c;
  for (const char c : tag) text[k++] = c;
  for (const char c : std::string_view("\":\"")) text[k++] = c;
  for (const char c : variant) text[k++] = c;
  text[k] = '"';
  return text;
}
template <class T, std::size_t I>
inline constexpr auto kTagText = tag_text<T, I>();

template <std::size_t N>
void append_array(std::string& out, const std::array<char, N>& text) {
  out.append(text.data(), N);
}

// Declared ahead because write_members and write call each other. For a member of type int,
// argument-dependent lookup would not reach this namespace, so the name must already be visible.
template <class T>
void write(std::string& out, const T& value);

// The comma fold runs left to right, so members appear in declaration order. Each key text carries
// its own separator: the first starts with Lead, the others with a comma. Lead is `{` for a record
// standing alone and `,` when a tag has already opened the object. An empty optional is still
// written, as `null`.
template <class T, char Lead, std::size_t... I>
void write_members([[maybe_unused]] std::string& out, [[maybe_unused]] const T& value,
                   std::index_sequence<I...>) {
  ((append_array(out, kKeyText<T, I, (I == 0 ? Lead : ',')>),
    write(out, value.*(std::get<I>(Record<T>::members).member))),
   ...);
}

template <class T>
void write_record(std::string& out, const T& value) {
  // The opening brace is part of the first key text, so a record without members has nothing to
  // carry it and is written whole here.
  if constexpr (kMemberCount<T> == 0) {
    out.append("{}", 2);
  } else {
    write_members<T, '{'>(out, value, std::make_index_sequence<kMemberCount<T>>());
    out.push_back('}');
  }
}

template <class T, std::size_t... I>
void write_tagged(std::string& out, const T& value, std::index_sequence<I...>) {
  static_cast<void>(
      ((value.index() == I
            ? (append_array(out, kTagText<T, I>),
               write_members<std::variant_alternative_t<I, T>, ','>(
                   out, std::get<I>(value),
                   std::make_index_sequence<kMemberCount<std::variant_alternative_t<I, T>>>()),
               true)
            : false) ||
       ...));
  out.push_back('}');
}

template <class T>
void write(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    writer::write_flag(out, value);
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    writer::write_integer(out, value);
  } else if constexpr (Integer<T>) {
    writer::write_count(out, value);
  } else if constexpr (std::is_floating_point_v<T>) {
    // A float is widened before its digits are chosen, so 0.1f comes out as 0.10000000149011612.
    writer::write_decimal(out, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    // Takes whatever converts implicitly to std::string_view, and is tested before the record
    // branches. read handles only std::string among these types, so a std::string_view member can
    // be written but not read.
    writer::write_text(out, value);
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      write(out, *value);
    } else {
      writer::write_null(out);
    }
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      write(out, element);
    }
    out.push_back(']');
  } else if constexpr (std::is_same_v<T, Value>) {
    writer::write_value(out, value);
  } else if constexpr (std::is_same_v<T, Raw>) {
    // The text is appended as it stands, with no quoting or check, so it must already be one
    // complete JSON value for the output to be JSON.
    out += value.text;
  } else if constexpr (TaggedRecord<T>) {
    write_tagged(out, value, std::make_index_sequence<std::variant_size_v<T>>());
  } else if constexpr (PlainRecord<T>) {
    write_record(out, value);
  } else {
    // The condition depends on T, so it is evaluated only when this branch is instantiated, that
    // is, for a type none of the branches above accept.
    static_assert(PlainRecord<T>, "no JSON form for this type: declare json::Record<T>");
  }
}

// Where a read failed: the reader's text and the byte offset it points at.
struct ReadFailure {
  // Meaningful only after a read returned false. The offset counts bytes from the start of the
  // whole source text, not from the value being read.
  std::string text;
  std::size_t offset = 0;
};

bool fail_at(ReadFailure& failure, std::string text, std::size_t offset);
// "invalid type: {found}, expected {expected}".
bool fail_type(ReadFailure& failure, const Value& found, std::string_view expected);
// Callers pass the limits of the target type and then narrow `out` with a plain cast, so a
// successful result has to lie within min and max.
bool read_signed(const Value& value, std::int64_t min, std::int64_t max, std::string_view expected,
                 std::int64_t& out, ReadFailure& failure);
bool read_unsigned(const Value& value, std::uint64_t max, std::string_view expected,
                   std::uint64_t& out, ReadFailure& failure);
bool read_double(const Value& value, double& out, ReadFailure& failure);
// "unknown field `{name}`, expected one of `a`, `b`" and its shorter forms.
std::string unknown_text(std::string_view what, std::string_view name,
                         std::span<const std::string_view> expected);
std::string struct_expected(std::string_view name);
std::string length_expected(std::string_view name, std::size_t count);

// Chosen by size and sign rather than by type name, so long and long long give the same name
// wherever both have eight bytes.
template <class T>
constexpr std::string_view integer_name() {
  constexpr bool kSigned = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return kSigned ? "i8" : "u8";
    case 2:
      return kSigned ? "i16" : "u16";
    case 4:
      return kSigned ? "i32" : "u32";
    default:
      return kSigned ? "i64" : "u64";
  }
}

// V is Value (strings may be moved out) or const Value.
template <class V, class T>
bool read(V& value, T& out, ReadFailure& failure);

// Selects a member by run-time index: the fold compares it with each I, reads into the matching
// member and stops. An index outside the tuple would match nothing and still return true, so
// callers keep it below the member count.
template <class T, class V, std::size_t... I>
bool read_member_at([[maybe_unused]] std::size_t index, [[maybe_unused]] V& value,
                    [[maybe_unused]] T& out, [[maybe_unused]] ReadFailure& failure,
                    std::index_sequence<I...>) {
  bool ok = true;
  static_cast<void>((
      (index == I ? (ok = read(value, out.*(std::get<I>(Record<T>::members).member), failure), true)
                  : false) ||
      ...));
  return ok;
}

template <class T>
std::size_t find_member(std::string_view key, std::size_t hint) {
  constexpr std::size_t n = kMemberCount<T>;
  // Members usually arrive in declaration order: try the next one first.
  for (std::size_t k = 0; k < n; ++k) {
    // Walks the names as a ring starting at the hint. With four members and hint 3 the order is 3,
    // 0, 1, 2. A hint equal to n, left after the last member matched, wraps to 0 at once.
    const std::size_t i = hint + k < n ? hint + k : hint + k - n;
    if (kNames<T>[i] == key) return i;
  }
  // n is no valid index and tells the caller that the name is unknown.
  return n;
}

// `skip` names a member to pass over (the tag of a tagged record).
template <class T, class V>
bool read_object(V& value, T& out, ReadFailure& failure, std::string_view skip = {}) {
  constexpr std::size_t n = kMemberCount<T>;
  // Serves two checks: a second occurrence of a known member fails at once, and members never seen
  // are judged after the loop.
  std::array<bool, n> seen{};
  std::size_t hint = 0;
  for (auto& member : value.as_object()) {
    const std::size_t index = find_member<T>(member.key, hint);
    if (index == n) {
      // Reached only for names the record does not declare. Without it, an alternative that
      // refuses unknown fields would reject the tag of its own object.
      if (!skip.empty() && member.key == skip) continue;
      if constexpr (refuses_unknown<T>()) {
        return fail_at(failure, unknown_text("field", member.key, kNames<T>), member.key_end);
      }
      // Ignored members are not tracked, so an unknown name may occur more than once without
      // failing.
      continue;
    }
    if (seen[index]) {
      return fail_at(failure, "duplicate field `" + member.key + "`", member.key_end);
    }
    seen[index] = true;
    hint = index + 1;
    if (!read_member_at(index, member.value, out, failure, std::make_index_sequence<n>())) {
      return false;
    }
  }
  // Runs after all members were read, so a bad value is reported before a missing one, and the
  // first gap in declaration order wins. Members with another presence keep what `out` already
  // held.
  for (std::size_t i = 0; i < n; ++i) {
    if (!seen[i] && kPresences<T>[i] == Presence::kRequired) {
      return fail_at(failure, "missing field `" + std::string(kNames<T>[i]) + "`",
                     value.text_end());
    }
  }
  return true;
}

// Reads a record from an array, element i into member i. This form is stricter about gaps than the
// object form: a place past the end is accepted only for a kDefaulted member, not for every member
// that is not kRequired.
template <class T, class V>
bool read_sequence(V& value, T& out, ReadFailure& failure) {
  constexpr std::size_t n = kMemberCount<T>;
  auto& elements = value.as_array();
  const std::size_t given = elements.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i < given) {
      if (!read_member_at(i, elements[i], out, failure, std::make_index_sequence<n>())) {
        return false;
      }
    } else if (kPresences<T>[i] != Presence::kDefaulted) {
      // The length reported is the index of the first place that could not be left out. With four
      // members, two elements given and only the third member defaulted, that is 3.
      return fail_at(failure,
                     "invalid length " + std::to_string(i) + ", expected " +
                         length_expected(Record<T>::name, n),
                     value.text_end());
    }
  }
  // Surplus elements are checked last, so a bad value among the first n is reported in preference
  // to the length.
  if (given > n) {
    return fail_at(failure,
                   "invalid length " + std::to_string(given) + ", expected fewer elements in array",
                   value.text_end());
  }
  return true;
}

// emplace replaces whatever the variant held with a fresh alternative before its members are read,
// so nothing of the old content survives. On failure `out` is left holding the partly filled
// alternative.
template <class T, class V, std::size_t... I>
bool read_alternative(std::size_t index, V& value, T& out, ReadFailure& failure,
                      std::index_sequence<I...>) {
  bool ok = true;
  static_cast<void>(
      ((index == I
            ? (ok = read_object(value, out.template emplace<I>(), failure, Record<T>::tag), true)
            : false) ||
       ...));
  return ok;
}

template <class T, class V>
bool read_tagged(V& value, T& out, ReadFailure& failure) {
  if (!value.is_object()) {
    return fail_type(failure, value, "internally tagged enum " + std::string(Record<T>::name));
  }
  constexpr std::string_view tag = Record<T>::tag;
  constexpr auto& variants = Record<T>::variants;
  // The size of the list stands for "no tag seen yet"; an index below it means the tag was found.
  std::size_t chosen = variants.size();
  // The whole object is scanned before any member is read, so the tag may stand anywhere and a
  // second tag is caught. The const reference keeps this pass from moving anything out.
  for (const auto& member : value.as_object()) {
    if (member.key != tag) continue;
    if (chosen != variants.size()) {
      return fail_at(failure, "duplicate field `" + std::string(tag) + "`", member.key_end);
    }
    if (!member.value.is_string()) return fail_type(failure, member.value, "variant identifier");
    const std::string& name = member.value.as_string();
    // The search counts with `chosen` itself, so running off the end restores the "none" value,
    // which the next test reports as an unknown variant.
    for (chosen = 0; chosen < variants.size() && variants[chosen] != name; ++chosen) {
    }
    if (chosen == variants.size()) {
      return fail_at(failure, unknown_text("variant", name, variants), member.value.text_end());
    }
  }
  if (chosen == variants.size()) {
    return fail_at(failure, "missing field `" + std::string(tag) + "`", value.text_end());
  }
  if (!read_alternative(chosen, value, out, failure,
                        std::make_index_sequence<std::variant_size_v<T>>())) {
    // The variant's members are judged once the whole object is known.
    failure.offset = value.text_end();
    return false;
  }
  return true;
}

template <class V, class T>
bool read(V& value, T& out, ReadFailure& failure) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_bool()) return fail_type(failure, value, "a boolean");
    out = value.as_bool();
    return true;
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    std::int64_t v = 0;
    // For std::int8_t this passes -128, 127 and `i8`, which is why the cast below cannot lose
    // anything after success.
    if (!read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                     integer_name<T>(), v, failure)) {
      return false;
    }
    out = static_cast<T>(v);
    return true;
  } else if constexpr (Integer<T>) {
    std::uint64_t v = 0;
    if (!read_unsigned(value, std::numeric_limits<T>::max(), integer_name<T>(), v, failure)) {
      return false;
    }
    out = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    return read_double(value, out, failure);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return fail_type(failure, value, "a string");
    // read_text hands over a mutable document, so its strings are moved; read_value has a const
    // one, so they are copied.
    if constexpr (std::is_const_v<V>) {
      out = value.as_string();
    } else {
      out = std::move(value.as_string());
    }
    return true;
  } else if constexpr (IsOptional<T>::value) {
    // Only an explicit null arrives here. A member absent from the object is never read, and its
    // presence setting decides instead.
    if (value.is_null()) {
      out.reset();
      return true;
    }
    return read(value, out.emplace(), failure);
  } else if constexpr (IsVector<T>::value) {
    if (!value.is_array()) return fail_type(failure, value, "a sequence");
    auto& elements = value.as_array();
    // Clearing before resizing makes each element newly constructed. Resizing alone would keep old
    // elements, and members left out of the text would retain their previous values.
    out.clear();
    out.resize(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (!read(elements[i], out[i], failure)) return false;
    }
    return true;
  } else if constexpr (std::is_same_v<T, Value>) {
    if constexpr (std::is_const_v<V>) {
      out = value;
    } else {
      out = std::move(value);
    }
    return true;
  } else if constexpr (std::is_same_v<T, Raw>) {
    // The text is rendered again from the parsed value, so the source's spacing and number
    // spelling are not kept: `[1, 2.50]` becomes `[1,2.5]`.
    out.text.clear();
    writer::write_value(out.text, value);
    return true;
  } else if constexpr (TaggedRecord<T>) {
    return read_tagged(value, out, failure);
  } else if constexpr (PlainRecord<T>) {
    // Objects are matched by name and arrays by position; other kinds of value are refused.
    if (value.is_object()) return read_object(value, out, failure);
    if (value.is_array()) return read_sequence(value, out, failure);
    return fail_type(failure, value, struct_expected(Record<T>::name));
  } else {
    static_assert(PlainRecord<T>, "no JSON form for this type: declare json::Record<T>");
  }
}

}  // namespace detail

template <class T>
void append_json(std::string& out, const T& value) {
  detail::write(out, value);
}

template <class T>
Result<T> read_value(const Value& value) {
  T out{};
  detail::ReadFailure failure;
  // Only the message is passed on. The offset refers to a source text that this function does not
  // have, so no line or column can be derived.
  if (!detail::read(value, out, failure)) return Error::json(std::move(failure.text));
  return out;
}

template <class T>
Result<T> read_text(std::string_view text) {
  Result<Value> document = reader::parse(text);
  if (!document.ok()) return std::move(document).error();
  if constexpr (std::is_same_v<T, Value>) {
    return document;
  } else {
    T out{};
    detail::ReadFailure failure;
    if (!detail::read(*document, out, failure)) {
      // The offset was counted in this same `text`, so it can be turned into a line and column
      // here.
      return Error::json(std::move(failure.text), position_at(text, failure.offset));
    }
    return out;
  }
}

}  // namespace json
