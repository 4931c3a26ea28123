/*
 * Converts between bytes and base64 text with OpenSSL's block functions. encode() only sizes the
 * buffer around the call, while decode() first checks symbols, padding and leftover bits, then
 * decodes and cuts off the bytes that stand for padding.
 */
#include "core/util/base64.h"

#include <openssl/evp.h>

#include <climits>

namespace util::base64 {

namespace {

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error invalid_symbol(std::string_view kind, char c, std::size_t offset) {
  return Error::io(std::string(kind) + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                   std::to_string(offset) + ".");
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  // The extra byte is for the NUL that EVP_EncodeBlock appends: 4 input bytes need 4 * 2 + 1 = 9,
  // cut to 8 below.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  // Keeps the length within int for the cast further down.
  if (text.size() > INT_MAX / 2) return Error::io("Invalid input length");
  std::size_t pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  const std::size_t data = text.size() - pad;
  for (std::size_t i = 0; i < data; ++i) {
    if (value_of(text[i]) < 0) {
      // At most two final "=" were counted as padding, so one found here is misplaced or a third:
      // "A===" fails at offset 1.
      if (text[i] == '=') return Error::io("Invalid padding");
      return invalid_symbol("Invalid symbol ", text[i], i);
    }
  }
  if (text.size() % 4 != 0) {
    if (data % 4 == 1) return Error::io("Invalid input length");
    return Error::io("Invalid padding");
  }
  if (data % 4 == 1) return Error::io("Invalid input length");
  // The bits of the last symbol that fall outside the last byte must be zero.
  if (pad > 0) {
    const int last = value_of(text[data - 1]);
    // One "=" means 18 bits for 2 bytes, leaving 2; two mean 12 bits for 1 byte, leaving 4. "QQ=="
    // passes (16 & 15 is 0), "QR==" doesn't (17 & 15 is 1).
    const int unused_mask = pad == 1 ? 0x03 : 0x0F;
    if ((last & unused_mask) != 0)
      return invalid_symbol("Invalid last symbol ", text[data - 1], data - 1);
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  if (text.empty()) return out;
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return Error::io("Invalid input length");
  // EVP_DecodeBlock writes padding as zero bytes: "QQ==" yields 3 bytes, of which 1 is kept.
  out.resize(out.size() - pad);
  return out;
}

}  // namespace util::base64
