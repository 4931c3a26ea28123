// Small pure helpers shared by several subsystems, and the wall clock.
// Thread-safe; the clock seam is for tests only.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace util {

// Whole Unix seconds now, truncated; a clock before the epoch reads 0.
std::int64_t unix_now();

// Whole Unix seconds of a reading given as nanoseconds since the epoch
// (negative before it); the rule unix_now applies.
std::int64_t unix_seconds_from_nanos(std::int64_t nanos_since_epoch);

// Replaces the system clock with `clock` (nanoseconds since the epoch) until
// reset with an empty function. Tests only.
void test_only_set_clock(std::function<std::int64_t()> clock);

// Nanoseconds since the epoch from the clock (system or test seam).
std::int64_t clock_nanos();

// The UTC calendar date and time of day of a Unix time (proleptic Gregorian
// calendar, any int64 input).
struct CivilTime {
  std::int64_t year = 1970;
  unsigned month = 1;    // 1..12
  unsigned day = 1;      // 1..31
  unsigned seconds = 0;  // of the day, 0..86399
};
CivilTime civil_time_utc(std::int64_t unix_seconds);

// Signed 64-bit products, sums and differences clamped to the type's range instead of overflowing.
inline std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) == (b < 0) ? std::numeric_limits<std::int64_t>::max()
                            : std::numeric_limits<std::int64_t>::min();
}
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::min()
               : std::numeric_limits<std::int64_t>::max();
}
inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

// Lower-case hexadecimal text of the bytes, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// `bytes` random bytes from OpenSSL's generator in hex, for secrets and names
// no one may guess; aborts without a random source. Any thread.
std::string random_hex(std::size_t bytes);

// ASCII case folding: only A-Z change, every other byte (UTF-8 sequences
// included) stays as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
std::string ascii_lower(std::string_view text);
// Equal after ascii_lower of both.
bool ascii_iequals(std::string_view a, std::string_view b);

// `text` without the slashes at its end: how stored endpoints are compared.
constexpr std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace util
