// Deflate64 ("enhanced deflate", ZIP method 9), which no system library
// decodes: Deflate with a 64 KiB window, length code 285 carrying 16 extra
// bits (lengths 3 to 65,538) and distance codes 30 and 31 (up to 65,536
// back). Streaming: each step takes what input it can hold (at most
// kHeldInput unread bytes) and fills the output it is given, so memory stays
// at the window and that buffer whatever the entry's size. One thread at a
// time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error/error.h"

namespace zip::deflate64 {

inline constexpr std::size_t kWindow = 1 << 16;
inline constexpr std::size_t kHeldInput = 64 << 10;

struct Progress {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool finished = false;
};

class Decoder {
 public:
  // `name` goes into the error texts.
  explicit Decoder(std::string name) : name_(std::move(name)) {}
  // Fails with Zip on damaged data; nothing is produced after a failure.
  Result<Progress> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

  struct Huffman {
    std::array<std::uint16_t, 16> count{};
    std::array<std::uint16_t, 288> symbol{};
  };

 private:
  enum class State { kHeader, kStored, kCodes, kCopy, kDone };
  enum class Got { kOk, kMore, kBad };

  Got read_bits(std::size_t& cursor, unsigned n, std::uint32_t& value) const;
  Got decode(std::size_t& cursor, const Huffman& h, int& symbol) const;
  Got read_header(std::size_t& cursor);
  Got read_dynamic(std::size_t& cursor);
  void put(std::uint8_t byte, std::span<std::uint8_t> out, std::size_t& produced);
  Error damaged(std::string_view why) const;

  std::string name_;
  State state_ = State::kHeader;
  bool last_block_ = false;
  std::vector<std::uint8_t> input_;
  std::size_t bit_ = 0;  // the next unread bit of input_
  std::array<std::uint8_t, kWindow> window_{};
  std::uint64_t total_ = 0;  // bytes produced so far
  std::uint32_t stored_left_ = 0;
  std::uint32_t copy_left_ = 0;
  std::uint32_t copy_distance_ = 0;
  Huffman lengths_;
  Huffman distances_;
};

}  // namespace zip::deflate64
