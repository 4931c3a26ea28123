// Keeps HTML from nesting deeper than the tree builder can handle in linear
// time. The HTML5 tree builder scans its stack of open elements on most start
// and end tags, so parse time grows with depth times tag count; a 500 KB page
// of nested <div> takes half a minute. This pre-pass estimates the depth over
// html::tokenizer's tokens and drops start tags (and their end tags) that would
// open an element beyond the limit; text and shallower markup stay as written.
// Pure functions, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace html::nesting {

// Deeper than any real page; browsers flatten their trees at a similar depth.
inline constexpr std::size_t kMaxDepth = 512;

// The markup with the over-deep start tags and their end tags removed, or
// nothing when no element would open beyond `max_depth` (the common case,
// which costs one scan and no copy). Raw-text elements (script, style,
// textarea, title, …) are never dropped, so their text never turns into markup.
// Never fails.
std::optional<std::string> limit_depth(std::string_view html, std::size_t max_depth = kMaxDepth);

}  // namespace html::nesting
