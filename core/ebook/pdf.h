// What the import can tell of a PDF without a PDF reader: whether its page
// tree, in plain sight, holds no page at all (the viewer would show "1 / 0").
// Pure functions, any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ebook::pdf {

// Ebook text of a PDF without a page.
inline constexpr std::string_view kNoPagesText = "PDF 里没有任何页面";

// Whether the file shows a page tree ("/Type /Pages") but no page object
// ("/Type /Page") anywhere, with no object stream that could hold one out of
// sight. A file whose objects cannot be seen (compressed into object streams,
// or no page tree in view) may have pages: false. One pass over the bytes.
bool shows_no_page(std::span<const std::uint8_t> bytes);

}  // namespace ebook::pdf
