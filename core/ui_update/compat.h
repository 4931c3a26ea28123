// Versions of the program and of interface packages, and whether a package
// may run on this program. The order is Semantic Versioning's, with one
// addition that stored states and feeds rely on: when everything else is
// equal, build metadata decides (none lowest, then identifier by identifier
// like pre-release identifiers). Pure functions: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"

namespace ui_update::compat {

// The interface API level of this program.
inline constexpr std::uint32_t kApiLevel = 1;

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // dot-separated identifiers after "+"
};

// Strict MAJOR.MINOR.PATCH[-pre][+build]: no prefix, no blanks, no leading
// zeros in numbers. Fails with UiUpdate carrying a short description of the
// first problem ("unexpected character 'v' while parsing major version number").
Result<Version> parse(std::string_view text);

// <0, 0, >0 in the order described above. 0 only for identical versions.
int compare(const Version& a, const Version& b);

struct ShellRange {
  Version min;  // inclusive
  Version max;  // exclusive
};

// "invalid version", "invalid minimum shell version", "invalid maximum shell
// version" or "invalid shell version range" (min not below max), in that order.
Result<ShellRange> parse_shell_range(std::string_view version, std::string_view min_shell,
                                     std::string_view max_shell);

// parse_shell_range's texts, then "invalid shell version" (the running text),
// "incompatible shell version", "incompatible API version".
Result<void> check_compatibility(std::string_view version, std::string_view min_shell,
                                 std::string_view max_shell, std::uint32_t api_version,
                                 std::string_view shell_version, std::uint32_t shell_api_level);

}  // namespace ui_update::compat
