#include "core/ebook/txt.h"

#include "core/util/utf8.h"

namespace ebook::txt {

ParsedBook read_txt(std::span<const std::uint8_t>) { return {}; }

std::optional<std::string> first_nonblank_line(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = util::utf8::trim(line);
    if (!line.empty()) return std::string(line);
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace ebook::txt
