/*
 * Decodes a Deflate64 stream piece by piece, with input and output buffers of whatever size the
 * caller has. step() moves input into input_, then runs a state machine: a block header leads to
 * stored bytes or to Huffman codes, and a length and distance pair leads to a copy out of window_.
 * Parsing works on a trial cursor, and bit_ moves only once a whole item has been read, so running
 * out of input means reading that item again on a later call. put() keeps the output, the window
 * and total_ in step.
 */
#include "core/zip/deflate64.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace zip::deflate64 {
namespace {

// Turns a running position into a window index, which works only while kWindow is a power of two.
constexpr std::size_t kMask = kWindow - 1;
constexpr unsigned kMaxBits = 15;
constexpr int kMaxLiteralCodes = 286;
constexpr int kMaxDistanceCodes = 32;

// Symbols 257 to 285; 285 is Deflate's 258 with no extra bits, here 3 + 16 bits.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
// Extra bits are added to the base: symbol 265 has base 11 and one bit, so it means 11 or 12,
// while symbol 285 spans 3 to 65538.
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Codes 30 and 31 reach the second half of the 64 KiB window.
constexpr std::array<std::uint32_t, 32> kDistanceBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
// Code 31 has base 49153 and 14 extra bits, so the farthest distance is 49153 + 16383 = 65536.
constexpr std::array<std::uint8_t, 32> kDistanceExtra = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                         4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                         10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic header sends the lengths of its code-length code; those it leaves
// out stay zero.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// Canonical code from code lengths. Returns how many codes are left unused:
// negative when over-subscribed, 0 when complete.
int construct(Decoder::Huffman& h, const std::uint8_t* length, int n) {
  h.count.fill(0);
  for (int s = 0; s < n; ++s) ++h.count[length[s]];
  // A table with no codes counts as complete, which lets a block of literals alone have no
  // distance codes. Decoding with such a table finds no symbol and gives kBad.
  if (h.count[0] == n) return 0;
  int left = 1;
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    // Each further bit doubles the free codes, and the codes of that length use some up. Lengths
    // 1, 2, 2 leave 1 and then 0, a complete code.
    left <<= 1;
    left -= h.count[len];
    if (left < 0) return left;
  }
  // Sorts the symbols by code length, then by value, as decode() expects: lengths {2, 1, 2} give
  // the order 1, 0, 2.
  std::array<std::uint16_t, kMaxBits + 1> offs{};
  for (unsigned len = 1; len < kMaxBits; ++len) offs[len + 1] = offs[len] + h.count[len];
  for (int s = 0; s < n; ++s)
    if (length[s] != 0) h.symbol[offs[length[s]]++] = static_cast<std::uint16_t>(s);
  return left;
}

// The tables of fixed blocks. Symbols 286 and 287 get lengths only because the code is not
// complete without them; step() refuses them when they turn up in data. All 32 distance codes are
// valid here.
struct Fixed {
  Decoder::Huffman lengths;
  Decoder::Huffman distances;
  Fixed() {
    std::array<std::uint8_t, 288> l{};
    std::fill(l.begin(), l.begin() + 144, 8);
    std::fill(l.begin() + 144, l.begin() + 256, 9);
    std::fill(l.begin() + 256, l.begin() + 280, 7);
    std::fill(l.begin() + 280, l.end(), 8);
    construct(lengths, l.data(), 288);
    std::array<std::uint8_t, 32> d{};
    d.fill(5);
    construct(distances, d.data(), 32);
  }
};

const Fixed& fixed() {
  static const Fixed tables;
  return tables;
}

}  // namespace

Error Decoder::damaged(std::string_view why) const {
  return Error::zip("damaged deflate64 data in " + name_ + ": " + std::string(why));
}

// Reads `n` bits, lowest first, so the bits 0, 1, 1 give 6. On kMore neither the cursor nor
// `value` has changed, and zero bits give 0.
Decoder::Got Decoder::read_bits(std::size_t& cursor, unsigned n, std::uint32_t& value) const {
  if (input_.size() * 8 - cursor < n) return Got::kMore;
  value = 0;
  for (unsigned i = 0; i < n; ++i, ++cursor)
    value |= static_cast<std::uint32_t>((input_[cursor >> 3] >> (cursor & 7)) & 1) << i;
  return Got::kOk;
}

// Huffman codes are packed from their first bit on, one bit at a time.
Decoder::Got Decoder::decode(std::size_t& cursor, const Huffman& h, int& symbol) const {
  // `first` is the smallest code of the current length and `index` the place of its symbol. With
  // lengths {2, 1, 2}, the bits 1, 1 fail at length 1, then give code 3 against first 2 and index
  // 1, so symbol[2], which is 2.
  int code = 0;
  int first = 0;
  int index = 0;
  const std::size_t end = input_.size() * 8;
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    if (cursor >= end) return Got::kMore;
    code |= (input_[cursor >> 3] >> (cursor & 7)) & 1;
    ++cursor;
    const int count = h.count[len];
    if (code - count < first) {
      symbol = h.symbol[static_cast<std::size_t>(index + (code - first))];
      return Got::kOk;
    }
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  // Only an incomplete or empty code gets here, after 15 bits without a match.
  return Got::kBad;
}

// May overwrite lengths_ and distances_ and still fail; that does no harm on kMore, because state_
// stays kHeader and the whole header is read again from its first bit.
Decoder::Got Decoder::read_dynamic(std::size_t& cursor) {
  std::uint32_t nlen = 0;
  std::uint32_t ndist = 0;
  std::uint32_t ncode = 0;
  for (auto [value, bits, base] :
       {std::tuple{&nlen, 5u, 257u}, std::tuple{&ndist, 5u, 1u}, std::tuple{&ncode, 4u, 4u}}) {
    if (Got g = read_bits(cursor, bits, *value); g != Got::kOk) return g;
    *value += base;
  }
  // Five bits can give up to 288 literal codes, more than `lengths` has room for beside the
  // distances.
  if (nlen > kMaxLiteralCodes || ndist > kMaxDistanceCodes) return Got::kBad;
  std::array<std::uint8_t, kMaxLiteralCodes + kMaxDistanceCodes> lengths{};
  for (std::uint32_t i = 0; i < ncode; ++i) {
    std::uint32_t v = 0;
    if (Got g = read_bits(cursor, 3, v); g != Got::kOk) return g;
    lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(v);
  }
  Huffman codes;
  if (construct(codes, lengths.data(), 19) != 0) return Got::kBad;
  lengths.fill(0);
  std::uint32_t at = 0;
  // Literal and distance lengths form one sequence, so a repeat may run from the first group into
  // the second.
  while (at < nlen + ndist) {
    int symbol = 0;
    if (Got g = decode(cursor, codes, symbol); g != Got::kOk) return g;
    if (symbol < 16) {
      lengths[at++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t repeated = 0;
    std::uint32_t times = 0;
    if (symbol == 16) {
      // Symbol 16 repeats the length before it, and at the start there is none.
      if (at == 0) return Got::kBad;
      repeated = lengths[at - 1];
      if (Got g = read_bits(cursor, 2, times); g != Got::kOk) return g;
      times += 3;
    } else if (symbol == 17) {
      if (Got g = read_bits(cursor, 3, times); g != Got::kOk) return g;
      times += 3;
    } else {
      if (Got g = read_bits(cursor, 7, times); g != Got::kOk) return g;
      times += 11;
    }
    // Checked before the fill, so a repeat cannot write past the announced lengths.
    if (at + times > nlen + ndist) return Got::kBad;
    while (times-- > 0) lengths[at++] = repeated;
  }
  if (lengths[256] == 0) return Got::kBad;  // no end-of-block code
  // An incomplete code is allowed only as a single code of one bit.
  int left = construct(lengths_, lengths.data(), static_cast<int>(nlen));
  if (left < 0 || (left > 0 && nlen != lengths_.count[0] + lengths_.count[1])) return Got::kBad;
  left = construct(distances_, lengths.data() + nlen, static_cast<int>(ndist));
  if (left < 0 || (left > 0 && ndist != distances_.count[0] + distances_.count[1]))
    return Got::kBad;
  return Got::kOk;
}

Decoder::Got Decoder::read_header(std::size_t& cursor) {
  std::uint32_t header = 0;
  if (Got g = read_bits(cursor, 3, header); g != Got::kOk) return g;
  const bool last = (header & 1) != 0;
  switch (header >> 1) {
    case 0: {
      // Stored data starts on a byte boundary: after a header at bits 0 to 2, the cursor moves
      // from 3 to 8.
      cursor = (cursor + 7) & ~std::size_t{7};
      std::uint32_t len = 0;
      std::uint32_t nlen = 0;
      if (Got g = read_bits(cursor, 16, len); g != Got::kOk) return g;
      if (Got g = read_bits(cursor, 16, nlen); g != Got::kOk) return g;
      // The length is followed by its complement, so 5 must come with 0xFFFA.
      if ((len ^ 0xFFFF) != nlen) return Got::kBad;
      stored_left_ = len;
      state_ = State::kStored;
      break;
    }
    case 1:
      lengths_ = fixed().lengths;
      distances_ = fixed().distances;
      state_ = State::kCodes;
      break;
    case 2:
      if (Got g = read_dynamic(cursor); g != Got::kOk) return g;
      state_ = State::kCodes;
      break;
    default:
      return Got::kBad;
  }
  // Set only when the whole header has been read.
  last_block_ = last;
  return Got::kOk;
}

// total_ is both the count of bytes produced so far and the next window position, so every output
// byte has to pass through here for later distances to be right.
void Decoder::put(std::uint8_t byte, std::span<std::uint8_t> out, std::size_t& produced) {
  out[produced++] = byte;
  window_[total_ & kMask] = byte;
  ++total_;
}

// `consumed` counts the bytes taken into input_, not those decoded, so it can include bytes beyond
// the end of the stream. Running out of input is no error: `finished` just stays false, and the
// caller must notice a stream that was cut short.
Result<Progress> Decoder::step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  Progress progress;
  if (state_ == State::kDone) {
    progress.finished = true;
    return progress;
  }
  // Drop what has been read, then hold up to kHeldInput unread bytes.
  if (const std::size_t read = bit_ >> 3; read > 0 && read >= input_.size() / 2) {
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(read));
    bit_ -= read * 8;
  }
  const std::size_t unread = input_.size() - (bit_ >> 3);
  // Items are reread from their start until they fit, so kHeldInput must be large enough for the
  // longest block header, or decoding would stall.
  if (unread < kHeldInput) {
    progress.consumed = std::min(in.size(), kHeldInput - unread);
    input_.insert(input_.end(), in.begin(),
                  in.begin() + static_cast<std::ptrdiff_t>(progress.consumed));
  }

  std::size_t& produced = progress.produced;
  // A header needs no output room, so it is read even when `out` is full. The end of a block does
  // need room in `out` to be noticed, so a stream that exactly fills `out` finishes on a later
  // call.
  while (produced < out.size() || state_ == State::kHeader) {
    std::size_t cursor = bit_;
    if (state_ == State::kHeader) {
      const Got g = read_header(cursor);
      if (g == Got::kMore) break;
      if (g == Got::kBad) return damaged("invalid block header");
      bit_ = cursor;
    } else if (state_ == State::kStored) {
      // Also reached at once by a stored block of length zero.
      if (stored_left_ == 0) {
        state_ = last_block_ ? State::kDone : State::kHeader;
      } else {
        const std::size_t available = input_.size() - (bit_ >> 3);
        if (available == 0) break;
        const std::size_t n = std::min<std::size_t>(
            {available, out.size() - produced, static_cast<std::size_t>(stored_left_)});
        // bit_ is a multiple of 8 all through a stored block, since the header ended on a byte
        // boundary.
        const std::uint8_t* from = input_.data() + (bit_ >> 3);
        for (std::size_t i = 0; i < n; ++i) put(from[i], out, produced);
        bit_ += n * 8;
        stored_left_ -= static_cast<std::uint32_t>(n);
      }
    } else if (state_ == State::kCopy) {
      while (copy_left_ > 0 && produced < out.size()) {
        // One byte at a time, because source and target may overlap: distance 1 and length 5
        // repeat the last byte five times. When `out` fills first, copy_left_ and copy_distance_
        // carry the rest over to the next call.
        put(window_[(total_ - copy_distance_) & kMask], out, produced);
        --copy_left_;
      }
      if (copy_left_ == 0) state_ = State::kCodes;
    } else if (state_ == State::kCodes) {
      // A symbol and its extra bits go together: on too little input the
      // cursor is dropped and the step waits for more.
      int symbol = 0;
      Got g = decode(cursor, lengths_, symbol);
      if (g == Got::kMore) break;
      if (g == Got::kBad) return damaged("invalid literal or length code");
      if (symbol < 256) {
        bit_ = cursor;
        put(static_cast<std::uint8_t>(symbol), out, produced);
        continue;
      }
      if (symbol == 256) {
        bit_ = cursor;
        state_ = last_block_ ? State::kDone : State::kHeader;
        continue;
      }
      if (symbol > 285) return damaged("invalid length code");
      const std::size_t li = static_cast<std::size_t>(symbol - 257);
      std::uint32_t extra = 0;
      // For symbol 285 this reads 16 bits, so an extra value of 255 gives length 258.
      g = read_bits(cursor, kLengthExtra[li], extra);
      if (g == Got::kMore) break;
      const std::uint32_t length = kLengthBase[li] + extra;
      int dsym = 0;
      g = decode(cursor, distances_, dsym);
      if (g == Got::kMore) break;
      if (g == Got::kBad) return damaged("invalid distance code");
      const std::size_t di = static_cast<std::size_t>(dsym);
      g = read_bits(cursor, kDistanceExtra[di], extra);
      if (g == Got::kMore) break;
      const std::uint32_t distance = kDistanceBase[di] + extra;
      // Refuses a copy from before the first output byte, which also keeps total_ - copy_distance_
      // from wrapping below zero.
      if (distance > total_) return damaged("distance too far back");
      // Symbol, distance and extra bits are all read, so the input position can move on for good.
      bit_ = cursor;
      copy_left_ = length;
      copy_distance_ = distance;
      state_ = State::kCopy;
    } else {
      break;  // kDone
    }
    if (state_ == State::kDone) break;
  }
  progress.finished = state_ == State::kDone;
  return progress;
}

}  // namespace zip::deflate64
