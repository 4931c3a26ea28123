#include "core/ebook/ebook.h"

namespace ebook {

std::optional<std::filesystem::path> safe_relative_path(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::filesystem::path out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(text.find_first_of("/\\", start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." ||
        part.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos)
      return std::nullopt;
    out /= std::filesystem::path(std::string(part));
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

}  // namespace ebook
