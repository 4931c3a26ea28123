#include "core/json/from_nlohmann.h"

#include <nlohmann/json.hpp>

namespace json {

namespace {

template <class Json>
Value convert(const Json& document) {
  switch (document.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value::boolean(document.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value::integer(document.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return Value::count(document.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return Value::floating(document.template get<double>());
    case nlohmann::json::value_t::string:
      return Value::string(document.template get_ref<const std::string&>());
    case nlohmann::json::value_t::binary: {
      Value::Array bytes;
      for (const std::uint8_t b : document.get_binary()) bytes.push_back(Value::count(b));
      return Value::array(std::move(bytes));
    }
    case nlohmann::json::value_t::array: {
      Value::Array elements;
      elements.reserve(document.size());
      for (const auto& element : document) elements.push_back(convert(element));
      return Value::array(std::move(elements));
    }
    case nlohmann::json::value_t::object: {
      Value::Object members;
      members.reserve(document.size());
      for (const auto& [key, value] : document.items()) {
        members.push_back(Member{key, convert(value), 0});
      }
      return Value::object(std::move(members));
    }
  }
  return Value();
}

}  // namespace

Value from_nlohmann(const nlohmann::json& document) { return convert(document); }
Value from_nlohmann(const nlohmann::ordered_json& document) { return convert(document); }

}  // namespace json
