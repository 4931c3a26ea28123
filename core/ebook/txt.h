// Plain-text e-book helpers. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ebook::txt {

// The first line that is not blank, trimmed of carriage returns at its end
// and White_Space at both ends; nothing when every line is blank.
std::optional<std::string> first_nonblank_line(std::string_view text);

}  // namespace ebook::txt
