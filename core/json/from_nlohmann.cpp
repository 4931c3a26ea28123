/*
 * Rebuilds a parsed nlohmann document as a Value by walking it recursively, with one template
 * serving both document types. convert reports excess nesting through a flag shared by the whole
 * walk; convert_document owns that flag and turns it into the Error, dropping the partial tree.
 */
#include "core/json/from_nlohmann.h"

#include <nlohmann/json.hpp>

#include "core/json/reader.h"

namespace json {

namespace {

// Sets `too_deep` instead of descending past the reader's nesting limit.
template <class Json>
Value convert(const Json& document, int depth, bool& too_deep) {
  // Scalars do not count, and depth is passed by value, so siblings do not add up: 128 nested
  // arrays convert, the 129th sets the flag.
  if (document.is_structured() && ++depth > reader::kMaxDepth) {
    too_deep = true;
    return Value();
  }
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
      for (const auto& element : document) {
        elements.push_back(convert(element, depth, too_deep));
        // The flag ends each enclosing loop in turn, so the walk unwinds without converting the
        // remaining siblings.
        if (too_deep) break;
      }
      return Value::array(std::move(elements));
    }
    case nlohmann::json::value_t::object: {
      Value::Object members;
      members.reserve(document.size());
      for (const auto& [key, value] : document.items()) {
        // The 0 is the key's text offset, as there is no source text to point into.
        members.push_back(Member{key, convert(value, depth, too_deep), 0});
        if (too_deep) break;
      }
      return Value::object(std::move(members));
    }
  }
  // Reached only if type() is none of the enumerators above, since each case returns.
  return Value();
}

template <class Json>
Result<Value> convert_document(const Json& document) {
  bool too_deep = false;
  Value value = convert(document, 0, too_deep);
  if (too_deep) return Error::json("recursion limit exceeded");
  return value;
}

}  // namespace

Result<Value> from_nlohmann(const nlohmann::json& document) { return convert_document(document); }
Result<Value> from_nlohmann(const nlohmann::ordered_json& document) {
  return convert_document(document);
}

}  // namespace json
