/*
 * Parses semantic versions strictly, orders them, and decides whether a running shell lies within
 * a required range. parse() moves one cursor through the text; the number and identifier helpers
 * advance it past what they accept, so each part starts where the last one stopped. compare()
 * works from the major number down to the build metadata and stops at the first difference.
 * check_compatibility() relies on both, and reports malformed input before any mismatch of shell
 * version or API level.
 */
#include "core/ui_update/compat.h"

#include <algorithm>
#include <limits>

namespace ui_update::compat {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool is_numeric(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), is_digit);
}

std::string describe_at(std::string_view text, std::size_t at, std::string_view what) {
  if (at >= text.size()) return "unexpected end of input while parsing " + std::string(what);
  return "unexpected character '" + std::string(1, text[at]) + "' while parsing " +
         std::string(what);
}

Result<std::uint64_t> parse_number(std::string_view text, std::size_t& at, std::string_view what) {
  const std::size_t start = at;
  std::uint64_t value = 0;
  while (at < text.size() && is_digit(text[at])) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[at] - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently: at
    // 1844674407370955161 a next digit of 5 still fits and gives the 64-bit maximum, while a 6
    // lowers the limit to 1844674407370955160 and fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return Error::ui_update("value of " + std::string(what) + " exceeds u64::MAX");
    value = value * 10 + digit;
    ++at;
  }
  if (at == start) return Error::ui_update(describe_at(text, at, what));
  // A lone "0" passes, "01" does not.
  if (text[start] == '0' && at - start > 1)
    return Error::ui_update("invalid leading zero in " + std::string(what));
  return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view text, std::size_t& at,
                                                   bool pre) {
  const std::string_view what = pre ? "pre-release identifier" : "build metadata";
  std::vector<std::string> ids;
  while (true) {
    const std::size_t start = at;
    while (at < text.size() && is_ident_char(text[at])) ++at;
    if (at == start) {
      // Tells a doubled dot, as in "1.0.0-a..b", from a list that ends or meets a foreign
      // character where an identifier must start.
      if (at < text.size() && text[at] == '.')
        return Error::ui_update("empty identifier segment in " + std::string(what));
      return Error::ui_update(describe_at(text, at, what));
    }
    std::string_view id = text.substr(start, at - start);
    // Only purely numeric pre-release identifiers are held to this: "1.0.0-01" fails, but
    // "1.0.0-01a" and "1.0.0+01" pass.
    if (pre && is_numeric(id) && id.size() > 1 && id[0] == '0')
      return Error::ui_update("invalid leading zero in " + std::string(what));
    ids.emplace_back(id);
    if (at < text.size() && text[at] == '.') {
      ++at;
      continue;
    }
    return ids;
  }
}

// Numeric identifiers of any length: shorter (without leading zeros) is lower.
int compare_numeric(std::string_view a, std::string_view b) {
  // An all-zero text makes find_first_not_of return npos, which substr would reject by throwing;
  // the min turns it into the length, leaving an empty view.
  std::string_view ta = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  std::string_view tb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  if (ta.size() != tb.size()) return ta.size() < tb.size() ? -1 : 1;
  // With equal lengths and digits only, text order is numeric order.
  if (int c = ta.compare(tb); c != 0) return c < 0 ? -1 : 1;
  // Build numbers may carry leading zeros: more of them sorts higher, which
  // keeps the order total.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = is_numeric(a[i]);
    const bool nb = is_numeric(b[i]);
    int c = 0;
    if (na && nb) {
      c = compare_numeric(a[i], b[i]);
    } else if (na != nb) {
      // A numeric identifier sorts below an alphanumeric one, so "1" comes before "alpha".
      c = na ? -1 : 1;
    } else {
      const int raw = a[i].compare(b[i]);
      c = raw < 0 ? -1 : raw > 0 ? 1 : 0;
    }
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  // When all shared identifiers are equal the longer list is higher: "alpha" sorts below
  // "alpha.1".
  return a.size() < b.size() ? -1 : 1;
}

int compare_u64(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

Result<Version> parse(std::string_view text) {
  if (text.empty()) return Error::ui_update("empty string, expected a semver version");
  Version v;
  std::size_t at = 0;
  v.major = TRY(parse_number(text, at, "major version number"));
  if (at >= text.size() || text[at] != '.')
    return Error::ui_update(describe_at(text, at, "major version number"));
  ++at;
  v.minor = TRY(parse_number(text, at, "minor version number"));
  if (at >= text.size() || text[at] != '.')
    return Error::ui_update(describe_at(text, at, "minor version number"));
  ++at;
  v.patch = TRY(parse_number(text, at, "patch version number"));
  if (at < text.size() && text[at] == '-') {
    ++at;
    v.pre = TRY(parse_identifiers(text, at, true));
  }
  // Must follow the pre-release step: a hyphen after the plus belongs to the build metadata, so
  // "1.0.0+a-b" has no pre-release.
  if (at < text.size() && text[at] == '+') {
    ++at;
    v.build = TRY(parse_identifiers(text, at, false));
  }
  if (at < text.size()) {
    std::string_view what = !v.build.empty() ? "build metadata"
                            : !v.pre.empty() ? "pre-release identifier"
                                             : "patch version number";
    return Error::ui_update(describe_at(text, at, what));
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  if (int c = compare_u64(a.major, b.major)) return c;
  if (int c = compare_u64(a.minor, b.minor)) return c;
  if (int c = compare_u64(a.patch, b.patch)) return c;
  // A release ranks above its own pre-releases, so 1.0.0-rc.1 is lower than 1.0.0; the plain list
  // comparison below would put the empty list first.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre, b.pre)) return c;
  // The tie-break that Semantic Versioning leaves out: an empty build is the
  // empty list, which sorts below any other.
  return compare_identifiers(a.build, b.build);
}

Result<ShellRange> parse_shell_range(std::string_view version, std::string_view min_shell,
                                     std::string_view max_shell) {
  if (!parse(version).ok()) return Error::ui_update("invalid version");
  auto min = parse(min_shell);
  if (!min.ok()) return Error::ui_update("invalid minimum shell version");
  auto max = parse(max_shell);
  if (!max.ok()) return Error::ui_update("invalid maximum shell version");
  // Equal bounds are refused too, because the upper bound is exclusive and nothing would fit
  // between them.
  if (compare(*min, *max) >= 0) return Error::ui_update("invalid shell version range");
  return ShellRange{std::move(*min), std::move(*max)};
}

Result<void> check_compatibility(std::string_view version, std::string_view min_shell,
                                 std::string_view max_shell, std::uint32_t api_version,
                                 std::string_view shell_version, std::uint32_t shell_api_level) {
  const ShellRange range = TRY(parse_shell_range(version, min_shell, max_shell));
  auto running = parse(shell_version);
  if (!running.ok()) return Error::ui_update("invalid shell version");
  // Pre-releases follow the same order: for 1.0.0 to 2.0.0, a shell at 2.0.0-rc.1 is accepted and
  // one at 1.0.0-rc.1 is refused.
  if (compare(*running, range.min) < 0 || compare(*running, range.max) >= 0)
    return Error::ui_update("incompatible shell version");
  if (api_version != shell_api_level) return Error::ui_update("incompatible API version");
  return error::ok();
}

}  // namespace ui_update::compat
