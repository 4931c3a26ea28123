// The HTML elements that have no end tag and no content ("void elements"), by
// the lower-case names the standard gives them, for the serialisers, the tree
// builders' estimates and the XHTML writer. Header only; any thread.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace html::elements {

inline constexpr std::array<std::string_view, 18> kVoid = {
    "area", "base",  "basefont", "bgsound", "br",   "col",   "embed",  "frame", "hr",
    "img",  "input", "keygen",   "link",    "meta", "param", "source", "track", "wbr"};

// Whether `name` (an HTML element's lower-case local name) is a void element.
constexpr bool is_void(std::string_view name) {
  return std::find(kVoid.begin(), kVoid.end(), name) != kVoid.end();
}

}  // namespace html::elements
