#include "core/util/utf8.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace util::utf8 {

char32_t decode(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return kReplacement;
  }
  std::size_t i = pos + 1;
  for (int k = 1; k < len; ++k, ++i) {
    if (i >= text.size()) {
      pos = i;
      return kReplacement;
    }
    const unsigned char b = byte(i);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      pos = i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return cp;
}

namespace {

// The well-formed sequences of Unicode's table 3-7, checked in place; runs
// of ASCII, the bulk of most text, are skipped a word at a time.
bool is_valid_bytewise(const unsigned char* p, const unsigned char* const end) {
  while (p < end) {
#if defined(__SSE2__)
    if (end - p >= 16) {
      const auto high = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
      if (high == 0) {
        p += 16;
        continue;
      }
      p += __builtin_ctz(high);
    }
#else
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      const std::uint64_t high = word & 0x8080808080808080ULL;
      if (high == 0) {
        p += 8;
        continue;
      }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      p += __builtin_ctzll(high) / 8;
#endif
    }
#endif
    // A run of non-ASCII characters, up to the next ASCII byte.
    while (p < end) {
      const unsigned char b0 = *p;
      if (b0 < 0x80) {
        ++p;
        break;
      }
      const auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
      if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (end - p < 2 || !cont(p[1])) return false;
        p += 2;
      } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        if (end - p < 3 || p[1] < lo || p[1] > hi || !cont(p[2])) return false;
        p += 3;
      } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (end - p < 4 || p[1] < lo || p[1] > hi || !cont(p[2]) || !cont(p[3])) return false;
        p += 4;
      } else {
        return false;
      }
    }
  }
  return true;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define TL_UTF8_AVX2 1
// Per function, so that GCC and Clang both compile only these for AVX2.
#define TL_AVX2 __attribute__((target("avx2")))

// The ways a pair of neighbouring bytes can be wrong. Three tables give,
// for the high and low nibble of the first byte and the high nibble of the
// second, the ways that nibble takes part in, so the AND of three lookups is
// non-zero exactly where a pair is ill-formed (Keiser and Lemire,
// "Validating UTF-8 in less than one instruction per byte", 2021).
enum : std::uint8_t {
  kTooShort = 1 << 0,      // a lead, then no continuation
  kTooLong = 1 << 1,       // ASCII, then a continuation
  kOverlong3 = 1 << 2,     // E0 80..9F
  kTooLarge = 1 << 3,      // F4..FF 90..BF
  kSurrogate = 1 << 4,     // ED A0..BF
  kOverlong2 = 1 << 5,     // C0 or C1, then a continuation
  kTooLarge1000 = 1 << 6,  // F5..FF 80..8F
  kOverlong4 = 1 << 6,     // F0 80..8F
  kTwoConts = 1 << 7,      // two continuations: wrong only where no lead is open
  kCarry = kTooShort | kTooLong | kTwoConts,
};

// A table of sixteen bytes, in both lanes.
TL_AVX2 inline __m256i table(const std::array<std::uint8_t, 16>& bytes) {
  const __m128i lane = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data()));
  return _mm256_broadcastsi128_si256(lane);
}

TL_AVX2 inline __m256i lookup(__m256i table, __m256i nibbles) {
  return _mm256_shuffle_epi8(table, nibbles);
}

// The tables and the running state of one check.
struct Avx2Blocks {
  __m256i first_high, first_low, second_high, nibble, last_max;
  __m256i previous;
  // Non-zero where the last block opened a sequence it did not finish: an
  // error when no block follows, or when the next one is plain ASCII and
  // skips the pair checks.
  __m256i unfinished;
  __m256i error;
};

TL_AVX2 inline void avx2_step(Avx2Blocks& b, __m256i in) {
  if (_mm256_movemask_epi8(in) == 0) {
    b.error = _mm256_or_si256(b.error, b.unfinished);
    b.unfinished = _mm256_setzero_si256();
    b.previous = in;
    return;
  }
  // The bytes one, two and three places back, across the block edge.
  const __m256i edge = _mm256_permute2x128_si256(b.previous, in, 0x21);
  const __m256i back1 = _mm256_alignr_epi8(in, edge, 15);
  const __m256i back2 = _mm256_alignr_epi8(in, edge, 14);
  const __m256i back3 = _mm256_alignr_epi8(in, edge, 13);
  const __m256i pairs = _mm256_and_si256(
      _mm256_and_si256(
          lookup(b.first_high, _mm256_and_si256(_mm256_srli_epi16(back1, 4), b.nibble)),
          lookup(b.first_low, _mm256_and_si256(back1, b.nibble))),
      lookup(b.second_high, _mm256_and_si256(_mm256_srli_epi16(in, 4), b.nibble)));
  // 0x80 where a byte is the third of a three- or four-byte sequence, or
  // the fourth of a four-byte one.
  const __m256i third = _mm256_subs_epu8(back2, _mm256_set1_epi8(0xE0 - 0x80));
  const __m256i fourth = _mm256_subs_epu8(back3, _mm256_set1_epi8(0xF0 - 0x80));
  const __m256i expected =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  b.error = _mm256_or_si256(b.error, _mm256_xor_si256(expected, pairs));
  b.unfinished = _mm256_subs_epu8(in, b.last_max);
  b.previous = in;
}

TL_AVX2 inline bool avx2_finish(Avx2Blocks& b) {
  b.error = _mm256_or_si256(b.error, b.unfinished);
  return _mm256_testz_si256(b.error, b.error) != 0;
}

// 32 bytes a step. The third and fourth bytes of long sequences are pairs
// of continuations, which must show kTwoConts exactly there.
TL_AVX2 bool is_valid_avx2(const unsigned char* p, const unsigned char* const end) {
  constexpr std::uint8_t kLarge = kTooLarge | kTooLarge1000;
  const __m256i first_high =
      table({kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
             kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
             kTooShort | kOverlong3 | kSurrogate, kTooShort | kLarge | kOverlong4});
  const __m256i first_low =
      table({kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
             kCarry | kTooLarge, kCarry | kLarge, kCarry | kLarge, kCarry | kLarge, kCarry | kLarge,
             kCarry | kLarge, kCarry | kLarge, kCarry | kLarge, kCarry | kLarge,
             kCarry | kLarge | kSurrogate, kCarry | kLarge, kCarry | kLarge});
  constexpr std::uint8_t kCont = kTooLong | kOverlong2 | kTwoConts;
  const __m256i second_high =
      table({kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
             kCont | kOverlong3 | kTooLarge1000 | kOverlong4, kCont | kOverlong3 | kTooLarge,
             kCont | kSurrogate | kTooLarge, kCont | kSurrogate | kTooLarge, kTooShort, kTooShort,
             kTooShort, kTooShort});
  Avx2Blocks blocks{
      first_high, first_low, second_high, _mm256_set1_epi8(0x0F),
      // The largest byte that opens no sequence the block cannot
      // finish, for each of its last three places.
      _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                       static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1)),
      _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  for (; end - p >= 32; p += 32)
    avx2_step(blocks, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  if (p < end) {
    // Zeros after the last bytes read as ASCII, so a cut sequence shows.
    alignas(32) unsigned char last[32] = {};
    std::memcpy(last, p, static_cast<std::size_t>(end - p));
    avx2_step(blocks, _mm256_load_si256(reinterpret_cast<const __m256i*>(last)));
  }
  return avx2_finish(blocks);
}
#undef TL_AVX2
#endif

}  // namespace

bool is_valid(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
#if defined(TL_UTF8_AVX2)
  // The build targets every x86-64, so the wide path is chosen at run time;
  // short texts are not worth the set-up.
  static const bool has_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  if (has_avx2 && text.size() >= 64) return is_valid_avx2(p, end);
#endif
  return is_valid_bytewise(p, end);
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string to_valid(std::string_view text) {
  if (is_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) append(out, decode(text, pos));
  return out;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0, pos = 0;
  while (pos < text.size()) {
    decode(text, pos);
    ++n;
  }
  return n;
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) decode(text, pos);
  return text.substr(0, pos);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the previous scalar.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4)
      --start;
    std::size_t probe = start;
    const char32_t c = decode(text, probe);
    if (probe != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

void append_words(std::string& out, std::string_view text) {
  const auto is_ascii_space = [](unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); };
  const auto space_at = [&](std::size_t pos, std::size_t& next) {
    const auto b = static_cast<unsigned char>(text[pos]);
    next = pos + 1;
    if (b < 0x80) return is_ascii_space(b);
    next = pos;
    return is_white_space(decode(text, next));
  };
  const auto skip_space = [&](std::size_t pos) {
    std::size_t next = pos;
    while (pos < text.size() && space_at(pos, next)) pos = next;
    return pos;
  };
  const auto word_end = [&](std::size_t pos) {
    std::size_t next = pos;
    while (pos < text.size() && !space_at(pos, next)) pos = next;
    return pos;
  };
  std::size_t pos = skip_space(0);
  while (pos < text.size()) {
    // Words already parted by one plain space are copied as one run, not word by word.
    const std::size_t run_start = pos;
    std::size_t end = word_end(pos);
    std::size_t next = 0;
    while (end + 1 < text.size() && text[end] == ' ' && !space_at(end + 1, next))
      end = word_end(end + 1);
    if (!out.empty()) out.push_back(' ');
    out.append(text.data() + run_start, end - run_start);
    pos = skip_space(end);
  }
}

std::string to_lower(std::string_view text) {
  std::string valid = is_valid(text) ? std::string(text) : to_valid(text);
  bool ascii = true;
  for (char c : valid) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    for (char& c : valid) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return valid;
  }
  std::string out;
  out.reserve(valid.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no Turkish dotless i or other tailoring.
  icu::CaseMap::utf8ToLower("", 0,
                            icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) return valid;
  return out;
}

}  // namespace util::utf8
