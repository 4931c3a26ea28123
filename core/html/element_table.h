// Name lookup for the constant element table of html::body_order, which the
// passes that follow the tree builder for a subset of elements share (text
// extraction, the in-order tree builder, the sanitiser). Header only; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace html {

inline constexpr std::uint8_t kUnknownElement = 255;

// The index in `Table` (an array of entries with a lower-case `name`, each led
// by a letter a–z, at most 16 per letter) of the entry named `name`, or
// kUnknownElement. The names are bucketed by first letter once, on first use.
template <const auto& Table>
std::uint8_t element_id(std::string_view name) {
  static_assert(Table.size() < kUnknownElement);
  struct Index {
    std::array<std::array<std::uint8_t, 16>, 26> by_letter{};
    std::array<std::uint8_t, 26> count{};
  };
  static const Index index = [] {
    Index built;
    for (std::size_t i = 0; i < Table.size(); ++i) {
      const int letter = Table[i].name[0] - 'a';
      built.by_letter[letter][built.count[letter]++] = static_cast<std::uint8_t>(i);
    }
    return built;
  }();
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return kUnknownElement;
  const int letter = name[0] - 'a';
  for (std::uint8_t k = 0; k < index.count[letter]; ++k) {
    const std::uint8_t id = index.by_letter[letter][k];
    if (Table[id].name == name) return id;
  }
  return kUnknownElement;
}

}  // namespace html
