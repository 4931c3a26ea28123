// The strict JSON text reader behind service replies and stored JSON text.
// Its failure texts and positions are part of what the interface and the
// services' peers see, so they are fixed here. Pure functions, any thread.
#pragma once

#include <string_view>

#include "core/error/error.h"
#include "core/json/value.h"

namespace json::reader {

// Arrays and objects may nest this deep; one more level is refused.
inline constexpr int kMaxDepth = 128;

// Reads exactly one JSON value, with only space, tab, LF and CR around it.
// Success returns the document with every value's text span set. Fails with
// a Json error carrying the syntax text ("expected value", "trailing comma",
// "EOF while parsing a string", ...) and its position: just after a character
// that was looked at but did not fit, just after the offending bytes inside a
// string (after the closing quote for ill-formed UTF-8), or the end of the
// text when it ended early.
Result<Value> parse(std::string_view text);

}  // namespace json::reader
