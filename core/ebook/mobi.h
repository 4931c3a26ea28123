// The MOBI reader: PalmDB records, record 0, PalmDOC text, images and the
// cover. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/ebook/ebook.h"
#include "core/error/error.h"

namespace ebook::mobi {

// The whole book; images point at `resource_base` + "/" + path. Fails with Ebook.
Result<ParsedBook> read_mobi(std::span<const std::uint8_t> bytes, std::string_view resource_base);

}  // namespace ebook::mobi
