#include "core/ebook/pdf.h"

namespace ebook::pdf {
namespace {

// PDF white space and the delimiters that end a name.
bool ends_name(char c) {
  return std::string_view("\0\t\n\f\r ()<>[]{}/%", 17).find(c) != std::string_view::npos;
}

bool is_space(char c) {
  return std::string_view("\0\t\n\f\r ", 6).find(c) != std::string_view::npos;
}

}  // namespace

bool shows_no_page(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Objects packed into an object stream are compressed: pages may hide there.
  if (text.find("/ObjStm") != std::string_view::npos) return false;
  constexpr std::string_view kType = "/Type";
  constexpr std::string_view kPage = "/Page";
  bool tree = false;
  for (std::size_t at = text.find(kType); at != std::string_view::npos;
       at = text.find(kType, at + kType.size())) {
    std::size_t name = at + kType.size();
    if (name < text.size() && !ends_name(text[name])) continue;  // "/Types"
    while (name < text.size() && is_space(text[name])) ++name;
    if (text.substr(name, kPage.size()) != kPage) continue;
    const std::size_t after = name + kPage.size();
    if (after == text.size() || ends_name(text[after])) return false;  // a page
    if (text[after] == 's' && (after + 1 == text.size() || ends_name(text[after + 1]))) tree = true;
  }
  return tree;
}

}  // namespace ebook::pdf
