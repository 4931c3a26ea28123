// Keeps HTML within what the tree builder can handle in linear time. The
// HTML5 tree builder scans its stack of open elements on most start and end
// tags, so parse time grows with depth times tag count; a 500 KB page of
// nested <div> takes half a minute. It reopens every formatting element a
// block closed before each new text, so 500 distinct <b> and 4,000 "<p>x"
// (2 KB) build two million elements. And it checks each attribute of a tag
// against all earlier ones. This pre-pass estimates the depth over
// html::tokenizer's tokens and drops start tags (and their end tags) that would
// open an element beyond the limit, drops the start tags of the formatting
// elements being reopened once the reopening passes its budget, and keeps the
// first attributes of a tag that has too many; text and other markup stay as
// written. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace html::nesting {

// Deeper than any real page; browsers flatten their trees at a similar depth.
inline constexpr std::size_t kMaxDepth = 512;
// Far more than any real tag; browsers keep every attribute, the tree builder
// here would take seconds for a tag of 50,000.
inline constexpr std::size_t kMaxAttributes = 256;
// Bytes of reopened formatting start tags the markup may cost beyond the
// bytes of its own tags: more than 512 tags in 512 bytes can cause (each of
// at most 512 reopenings clones at most 512 bytes of tags), so short markup
// is never scanned.
inline constexpr std::size_t kRecreatedAllowance = 512 * 512;

// The markup with the over-deep start tags and their end tags removed, the
// start tags of lingering formatting elements removed once the clones made
// by reopening them would carry more bytes of tags (names and attributes as
// written) than the tags read so far plus kRecreatedAllowance,
// and the attributes of a tag past the first kMaxAttributes (as written,
// repeated names counted) removed, the kept ones written back in double
// quotes; or nothing when none of that applies (the common case, which costs
// one scan and no copy). Raw-text elements (script, style, textarea, title,
// …) are never dropped, so their text never turns into markup. Never fails.
std::optional<std::string> limit_depth(std::string_view html, std::size_t max_depth = kMaxDepth);

}  // namespace html::nesting
