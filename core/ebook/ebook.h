// Where imported books live and which relative paths may name a file inside
// a book's directory. Pure functions; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace ebook {

// `text` split at every "/" and "\" and joined again as a relative path, or
// nothing when it is empty or any component is empty, ".", "..", or holds
// ":" or a NUL byte, so the result can never leave the directory it is
// joined to.
std::optional<std::filesystem::path> safe_relative_path(std::string_view text);

}  // namespace ebook
