/*
 * Reads the wall clock, through a replaceable function when one is set, and turns seconds into
 * calendar dates and bytes into hex text. unix_now() goes through clock_nanos(), so a test clock
 * governs it too.
 */
#include "core/util/util.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace util {
namespace {

std::mutex clock_mu;
std::function<std::int64_t()> test_clock;  // Guarded by clock_mu

}  // namespace

std::int64_t clock_nanos() {
  {
    std::lock_guard lock(clock_mu);
    // Runs with clock_mu held, so the test clock must not itself call clock_nanos() or
    // test_only_set_clock().
    if (test_clock) return test_clock();
  }
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

void test_only_set_clock(std::function<std::int64_t()> clock) {
  std::lock_guard lock(clock_mu);
  test_clock = std::move(clock);
}

std::int64_t unix_seconds_from_nanos(std::int64_t nanos_since_epoch) {
  if (nanos_since_epoch < 0) return 0;
  return nanos_since_epoch / 1'000'000'000;
}

CivilTime civil_time_utc(std::int64_t unix_seconds) {
  // Howard Hinnant's days-to-civil, on eras of 400 years.
  std::int64_t days = unix_seconds / 86400;
  std::int64_t secs = unix_seconds % 86400;
  // Division truncates towards zero, so times before 1970 are moved to the day below: -1 becomes
  // day -1, second 86399.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Counts days from 1 March of year 0, which puts the leap day at the end of each counted year.
  // Day 0 of 1970 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, so 1 January, and
  // the year gains one to give 1970.
  days += 719468;
  // The subtraction makes the division round down for negative days, which keeps doe in 0..146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  CivilTime out;
  out.day = doy - (153 * mp + 2) / 5 + 1;
  out.month = mp < 10 ? mp + 3 : mp - 9;
  out.year = static_cast<std::int64_t>(yoe) + era * 400 + (out.month <= 2 ? 1 : 0);
  out.seconds = static_cast<unsigned>(secs);
  return out;
}

std::int64_t unix_now() { return unix_seconds_from_nanos(clock_nanos()); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string random_hex(std::size_t bytes) {
  std::string buf(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(bytes)) != 1) {
    std::fprintf(stderr, "no random source\n");
    std::abort();
  }
  return to_hex(buf);
}

}  // namespace util
