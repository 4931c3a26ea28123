// The EPUB reader: container, package document, spine, table of contents,
// cover, images and sanitised chapters. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/ebook/ebook.h"
#include "core/error/error.h"

namespace ebook::epub {

// The whole book; chapter images point at `resource_base` + "/" + path.
// Fails with Ebook.
Result<ParsedBook> read_epub(std::span<const std::uint8_t> bytes, std::string_view resource_base);

// The text before the last "/", or empty when there is none.
std::string parent_dir(std::string_view path);

}  // namespace ebook::epub
