// UTF-8 helpers: decoding with replacement, scalar counting, and trimming by
// the Unicode White_Space property. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the scalar at `pos` and advances `pos`. An ill-formed sequence
// yields U+FFFD and advances by the maximal ill-formed subpart (at least 1).
char32_t decode(std::string_view text, std::size_t& pos);

// True when `text` is well-formed UTF-8.
bool is_valid(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid(std::string_view text);

void append(std::string& out, char32_t scalar);

// Number of Unicode scalar values (ill-formed bytes count as one each).
std::size_t count_scalars(std::string_view text);

// The first `count` scalar values of `text`, counted as count_scalars counts them; all of it
// when it has no more.
std::string_view first_scalars(std::string_view text, std::size_t count);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without White_Space characters at both ends.
std::string_view trim(std::string_view text);

// The full Unicode lower-case mapping of `text`, not tailored to any language: one
// character may become several, and a capital sigma that ends a word becomes the final
// sigma. Ill-formed sequences become U+FFFD first.
std::string to_lower(std::string_view text);

// Appends the White_Space-separated words of `text` to `out`, one space
// before each word unless `out` is empty.
void append_words(std::string& out, std::string_view text);

}  // namespace util::utf8
