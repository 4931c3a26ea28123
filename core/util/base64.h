// Standard base64 (RFC 4648 alphabet, "=" padding) over OpenSSL's block
// codec, with the strict checks the codec lacks. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"

namespace util::base64 {

std::string encode(std::span<const std::uint8_t> bytes);

// Decodes `text`: padding required where the length calls for it, nothing
// outside the alphabet (no blanks inside), non-zero trailing bits refused.
// Fails with Io carrying the decoder's description ("Invalid symbol 32,
// offset 5.", "Invalid padding", "Invalid last symbol 66, offset 3.",
// "Invalid input length").
Result<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace util::base64
