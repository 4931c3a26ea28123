// Plain-text e-book helpers. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/ebook/ebook.h"

namespace ebook::txt {

// The whole book: decoded by its byte-order mark or detected charset, split
// at chapter headings or into parts of 300 lines. Never fails.
ParsedBook read_txt(std::span<const std::uint8_t> bytes);

// The first line that is not blank, trimmed of carriage returns at its end
// and White_Space at both ends; nothing when every line is blank.
std::optional<std::string> first_nonblank_line(std::string_view text);

}  // namespace ebook::txt
