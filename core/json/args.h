// Command arguments: looking up each argument in the invoke payload under its
// camelCase key and reading it by the record rules. A failure is not an
// Error but the command's complete reply text, which the dispatch sends
// unchanged; the command body does not run. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/json/record.h"
#include "core/json/value.h"

namespace json::args {

// What a command call carried: a JSON payload (normally an object) or raw
// bytes, in which case no argument can be read.
class Payload {
 public:
  explicit Payload(Value json) : json_(std::move(json)) {}
  // A null payload. Built in place: moving in an empty Value made g++ warn of
  // the alternatives it never holds as maybe uninitialised.
  Payload() = default;
  static Payload raw_bytes() {
    Payload payload;
    payload.raw_bytes_ = true;
    return payload;
  }

  bool is_raw_bytes() const { return raw_bytes_; }
  // The value under `key`; nullptr when absent or the payload is no object.
  const Value* find(std::string_view key) const { return json_.find(key); }

 private:
  Value json_;
  bool raw_bytes_ = false;
};

// An argument, or the reply text of its failure:
// "invalid args `{key}` for command `{command}`: {reason}".
template <class T>
class [[nodiscard]] ArgResult {
 public:
  static ArgResult success(T value) { return ArgResult(std::in_place_index<0>, std::move(value)); }
  static ArgResult failure(std::string reply) {
    return ArgResult(std::in_place_index<1>, std::move(reply));
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  // The text the command replies with; only on failure.
  const std::string& reply() const { return std::get<1>(v_); }

 private:
  template <std::size_t I, class U>
  ArgResult(std::in_place_index_t<I> index, U&& u) : v_(index, std::forward<U>(u)) {}

  std::variant<T, std::string> v_;
};

namespace detail {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);
std::string bytes_payload_reason(std::string_view command, std::string_view key);
std::string missing_key_reason(std::string_view command, std::string_view key);

template <class T>
ArgResult<T> read_arg(const Value& value, std::string_view command, std::string_view key) {
  Result<T> read = read_value<T>(value);
  if (!read.ok()) return ArgResult<T>::failure(invalid_args(command, key, read.error().text()));
  return ArgResult<T>::success(std::move(read).value());
}

}  // namespace detail

// The argument under `key`, read as a T. An absent key fails with "command
// {command} missing required key {key}"; `null` is read as a T (a wrong type
// unless T is optional).
template <class T>
ArgResult<T> required(const Payload& payload, std::string_view command, std::string_view key) {
  if (payload.is_raw_bytes()) {
    return ArgResult<T>::failure(
        detail::invalid_args(command, key, detail::bytes_payload_reason(command, key)));
  }
  const Value* value = payload.find(key);
  if (value == nullptr) {
    return ArgResult<T>::failure(
        detail::invalid_args(command, key, detail::missing_key_reason(command, key)));
  }
  return detail::read_arg<T>(*value, command, key);
}

// The argument under `key`: no value when the key is absent or `null`.
template <class T>
ArgResult<std::optional<T>> optional(const Payload& payload, std::string_view command,
                                     std::string_view key) {
  if (payload.is_raw_bytes()) {
    return ArgResult<std::optional<T>>::failure(
        detail::invalid_args(command, key, detail::bytes_payload_reason(command, key)));
  }
  const Value* value = payload.find(key);
  if (value == nullptr || value->is_null()) {
    return ArgResult<std::optional<T>>::success(std::nullopt);
  }
  return detail::read_arg<std::optional<T>>(*value, command, key);
}

}  // namespace json::args
