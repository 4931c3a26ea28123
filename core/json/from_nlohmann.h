// Turning a document that nlohmann::json already parsed (the shell's invoke
// payloads) into our Value, so that arguments go through the same record
// reader as service replies. Pure functions, any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/error/error.h"
#include "core/json/value.h"

namespace json {

// The same document as a Value: integers stay integers (non-negative ones
// kUnsigned), floats kFloat, binary values become arrays of bytes, objects
// keep nlohmann's member order (a key occurs once there: the last one given
// in the text). Text spans are 0. Fails with the Json error "recursion limit
// exceeded" (no position) when arrays and objects nest deeper than the text
// reader allows, as converting and later reading would recurse that deep.
Result<Value> from_nlohmann(const nlohmann::json& document);
Result<Value> from_nlohmann(const nlohmann::ordered_json& document);

}  // namespace json
