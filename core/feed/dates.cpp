/*
 * Turns date text from feeds into Unix seconds, using plain integer arithmetic and no locale or
 * time zone database. parse_date trims the text and picks one of two parsers by its shape, with no
 * second try by the other. Both parsers collect the date, time and zone offset as integers and
 * finish in to_unix, which checks the ranges and counts the days. A part that cannot be read gives
 * nullopt, which passes straight up to the caller.
 */
#include "core/feed/dates.h"

#include <array>
#include <string>
#include <vector>

#include "core/util/utf8.h"
#include "core/util/util.h"

namespace feed::dates {
namespace {

// Counts days from 1970-01-01 in the Gregorian calendar, with the year starting in March so that a
// leap day comes last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
// 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; y = -1
  // gives era -1 and yoe 399, keeping yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March counts as month 0. The formula gives the days before each month: 0 for March, 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
using util::ascii_lower;

// Reads exactly `count` digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
  // The length is checked before any read, and pos moves only on success; value may hold a partial
  // number after a failure.
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!is_digit(text[pos + i])) return false;
    value = value * 10 + (text[pos + i] - '0');
  }
  pos += count;
  return true;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Has no digit or overflow check of its own: callers pass text already known to be digits, four at
// most.
int to_int(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

// Both parsers leave the range checks to this step. The offset is subtracted because it says how
// far local time is ahead of UTC: 10:00 at +0200 is 08:00 UTC.
std::optional<std::int64_t> to_unix(int year, int month, int day, int hour, int minute, int second,
                                    int offset_seconds) {
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return std::nullopt;
  // Hour 24 and second 60 are let through and carry over in the sum, so 23:59:60 equals 00:00:00
  // of the next day.
  if (hour > 24 || minute > 59 || second > 60) return std::nullopt;
  std::int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
}

// Matches whole names, so "Oct" and "October" give 10 but "Octo" gives nothing. parse_rfc822 also
// relies on the nullopt to tell a weekday from a month.
std::optional<int> month_number(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (name.size() < 3) return std::nullopt;
  std::string lowered;
  for (char c : name) lowered.push_back(ascii_lower(c));
  static constexpr std::array<std::string_view, 12> kFull = {
      "january", "february", "march",     "april",   "may",      "june",
      "july",    "august",   "september", "october", "november", "december"};
  for (int i = 0; i < 12; ++i) {
    if (lowered == kMonths[i] || lowered == kFull[i] || (i == 8 && lowered == "sept")) {
      return i + 1;
    }
  }
  return std::nullopt;
}

std::optional<int> zone_offset(std::string_view zone) {
  if (zone.empty()) return 0;
  if (zone[0] == '+' || zone[0] == '-') {
    std::string digits;
    for (char c : zone.substr(1)) {
      if (c != ':') digits.push_back(c);
    }
    // Colons are gone by now, so "+02:00", "+0200" and "+02" pass, while "+2" and "+200" are
    // refused.
    if (!all_digits(digits) || (digits.size() != 4 && digits.size() != 2)) return std::nullopt;
    int hours = to_int(std::string_view(digits).substr(0, 2));
    int minutes = digits.size() == 4 ? to_int(std::string_view(digits).substr(2)) : 0;
    int offset = hours * 3600 + minutes * 60;
    // The sign applies to hours and minutes together: "-0330" is -12600 seconds.
    return zone[0] == '-' ? -offset : offset;
  }
  struct Named {
    std::string_view name;
    int hours;
  };
  static constexpr Named kZones[] = {{"gmt", 0},  {"ut", 0},   {"utc", 0},  {"z", 0},
                                     {"est", -5}, {"edt", -4}, {"cst", -6}, {"cdt", -5},
                                     {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
  for (const Named& named : kZones) {
    if (util::ascii_iequals(zone, named.name)) return named.hours * 3600;
  }
  // Military letters are too often misused to carry meaning.
  if (zone.size() == 1 && ((zone[0] | 0x20) >= 'a' && (zone[0] | 0x20) <= 'z')) return 0;
  // An unknown name such as "CET" fails the whole date instead of passing as UTC and shifting it
  // by hours.
  return std::nullopt;
}

// Cuts the text into tokens at white space and commas, then reads them by position: optional
// weekday, day and month in either order, year, optional time, optional zone. The tokens are views
// into the argument.
std::optional<std::int64_t> parse_rfc822(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == ',' || text[pos] == '\t' ||
                                 text[pos] == '\n' || text[pos] == '\r')) {
      ++pos;
    }
    std::size_t start = pos;
    while (pos < text.size() && text[pos] != ' ' && text[pos] != ',' && text[pos] != '\t' &&
           text[pos] != '\n' && text[pos] != '\r') {
      ++pos;
    }
    if (pos > start) tokens.push_back(text.substr(start, pos - start));
  }
  // "02-Oct-2002" as three tokens.
  std::vector<std::string_view> split;
  for (std::string_view token : tokens) {
    // A dashed date is split only while fewer than three tokens are out and when it starts with a
    // digit and has no colon. That keeps a zone such as "-0500" whole, and a time with a zone
    // glued on.
    std::size_t dash = token.find('-');
    if (split.size() < 3 && dash != std::string_view::npos && dash > 0 && is_digit(token[0]) &&
        token.find(':') == std::string_view::npos) {
      while (dash != std::string_view::npos) {
        split.push_back(token.substr(0, dash));
        token.remove_prefix(dash + 1);
        dash = token.find('-');
      }
    }
    if (!token.empty()) split.push_back(token);
  }
  tokens = std::move(split);
  std::size_t i = 0;
  if (i < tokens.size() && !is_digit(tokens[i][0]) && !month_number(tokens[i])) ++i;  // weekday
  // The unchecked reads of tokens i to i + 2 below depend on this test.
  if (tokens.size() < i + 3) return std::nullopt;
  std::optional<int> month;
  std::string_view day_text;
  if ((month = month_number(tokens[i]))) {  // "Oct 02 2002"
    day_text = tokens[i + 1];
    // The C library's own form puts the time before the year: "Jan  6 10:00:00 2025".
    if (tokens.size() > i + 3 && tokens[i + 2].find(':') != std::string_view::npos &&
        all_digits(tokens[i + 3]) && tokens[i + 3].size() == 4) {
      // After the swap the year and time stand where the common code below expects them: "Jan 6
      // 2025 10:00:00".
      std::swap(tokens[i + 2], tokens[i + 3]);
    }
  } else {
    day_text = tokens[i];
    month = month_number(tokens[i + 1]);
  }
  if (!month || !all_digits(day_text) || day_text.size() > 2) return std::nullopt;
  std::string_view year_text = tokens[i + 2];
  if (!all_digits(year_text) || (year_text.size() != 2 && year_text.size() != 4)) {
    return std::nullopt;
  }
  int year = to_int(year_text);
  // Two-digit years pivot at 50: "49" is 2049 and "50" is 1950.
  if (year_text.size() == 2) year += year < 50 ? 2000 : 1900;
  i += 3;
  int hour = 0, minute = 0, second = 0;
  // Without a colon the token is left in place to be read as the zone, and the time stays
  // midnight.
  if (i < tokens.size() && tokens[i].find(':') != std::string_view::npos) {
    std::string_view time = tokens[i++];
    std::size_t p = 0;
    auto read_part = [&](int& out) {
      std::size_t start = p;
      while (p < time.size() && is_digit(time[p])) ++p;
      // One or two digits are accepted, so "4:00" works and "004:00" fails.
      if (p == start || p - start > 2) return false;
      out = to_int(time.substr(start, p - start));
      return true;
    };
    if (!read_part(hour) || p >= time.size() || time[p++] != ':' || !read_part(minute)) {
      return std::nullopt;
    }
    if (p < time.size() && time[p] == ':') {
      ++p;
      if (!read_part(second)) return std::nullopt;
    }
    if (p < time.size() && time[p] == '.') {  // fractions are dropped
      ++p;
      while (p < time.size() && is_digit(time[p])) ++p;
    }
    // A zone glued to the time ("13:00:00+0200" or "13:00:00Z").
    if (p < time.size()) {
      auto offset = zone_offset(time.substr(p));
      if (!offset) return std::nullopt;
      return to_unix(year, *month, to_int(day_text), hour, minute, second, *offset);
    }
  }
  int offset = 0;
  // Only one token is read as the zone, so a trailing remark such as "(UTC)" after "+0000" is
  // ignored.
  if (i < tokens.size()) {
    auto parsed = zone_offset(tokens[i]);
    if (!parsed) return std::nullopt;
    offset = *parsed;
  }
  return to_unix(year, *month, to_int(day_text), hour, minute, second, offset);
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  int year, month, day, hour = 0, minute = 0, second = 0;
  // The order of the operands matters: each one advances pos for the next, and all three fields
  // are set once the test passes.
  if (!read_digits(text, pos, 4, year) || pos >= text.size() || text[pos++] != '-' ||
      !read_digits(text, pos, 2, month) || pos >= text.size() || text[pos++] != '-' ||
      !read_digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  int offset = 0;
  // A date alone is taken as midnight UTC.
  if (pos < text.size()) {
    char separator = text[pos++];
    if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
    if (!read_digits(text, pos, 2, hour) || pos >= text.size() || text[pos++] != ':' ||
        !read_digits(text, pos, 2, minute)) {
      return std::nullopt;
    }
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!read_digits(text, pos, 2, second)) return std::nullopt;
    }
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
      ++pos;
      while (pos < text.size() && is_digit(text[pos])) ++pos;
    }
    std::string_view zone = text.substr(pos);
    while (!zone.empty() && zone.front() == ' ') zone.remove_prefix(1);
    // zone_offset would also accept names such as "EST"; this form allows just "Z" or a signed
    // offset.
    if (!zone.empty() && zone != "Z" && zone != "z" && zone[0] != '+' && zone[0] != '-') {
      return std::nullopt;
    }
    auto parsed = zone_offset(zone);
    if (!parsed) return std::nullopt;
    offset = *parsed;
  }
  return to_unix(year, month, day, hour, minute, second, offset);
}

}  // namespace

std::optional<std::int64_t> parse_date(std::string_view text) {
  std::string_view trimmed = util::utf8::trim(text);
  if (trimmed.empty()) return std::nullopt;
  // The length test makes reading index 4 valid. A dash there means a four-digit year first;
  // "02-Oct-2002" has its dash at index 2 and goes to the other parser.
  if (trimmed.size() >= 10 && is_digit(trimmed[0]) && trimmed[4] == '-') {
    return parse_rfc3339(trimmed);
  }
  return parse_rfc822(trimmed);
}

}  // namespace feed::dates
