/*
 * Checks base64 decoding against a table of accepted and refused inputs, then feeds encoder output
 * back through the same decoder. One helper folds bytes and error text into a single string, so
 * both outcomes compare alike.
 */
#include "core/util/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace core_util_base64_test {

namespace {

std::string decoded_text(std::string_view input) {
  auto bytes = util::base64::decode(input);
  if (!bytes.ok()) return "error: " + bytes.error().text();
  return std::string(bytes->begin(), bytes->end());
}

TEST(Base64Test, DecodesStrictlyAndSaysWhy) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Symbols are reported by decimal character code and zero-based offset. In "aGk=" three symbols
  // carry 18 bits for two bytes, so the last two bits must be zero: 'k' is 36 (100100) and passes,
  // 'l' is 37 (100101) and is refused.
  const Case cases[] = {
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"aGk=", "hi"},
      {"aGVsbG8h", "hello!"},
      {"aGVsbG8", "error: Invalid padding"},
      {"aGVs bG8=", "error: Invalid symbol 32, offset 4."},
      {"aGVsbG8\n=", "error: Invalid symbol 10, offset 7."},
      {"aG=k", "error: Invalid padding"},
      {"aGVsbG9=", "error: Invalid last symbol 57, offset 6."},
      {"aGl=", "error: Invalid last symbol 108, offset 2."},
      {"a===", "error: Invalid padding"},
      {"aGVsb", "error: Invalid input length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(decoded_text(c.input), c.expected);
  }
}

TEST(Base64Test, EncodeRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 0 to 3 cover every padding form.
  for (std::size_t n : {0u, 1u, 2u, 3u, 255u, 256u}) {
    const std::string_view part(all.data(), n);
    const std::string text = util::base64::encode(
        std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
    EXPECT_EQ(decoded_text(text), part);
  }
}

}  // namespace

}  // namespace core_util_base64_test
