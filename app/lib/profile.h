// Where this instance keeps its data: the application identifier (with the
// test-profile switch) and the data directory under $XDG_DATA_HOME.
// Pure functions of their inputs; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace lib::profile {

inline constexpr std::string_view kIdentifier = "com.velthorn.app";
inline constexpr std::string_view kProductName = "Tessaloom";

// "com.velthorn.app.qa-{profile}" when `profile` (TESSALOOM_TEST_PROFILE) is
// 1 to 48 ASCII letters, digits or "-", taken verbatim; otherwise the normal
// identifier.
std::string identifier(const char* test_profile);

// $XDG_DATA_HOME/{identifier}, or ~/.local/share/{identifier}. Fails with
// Io when neither variable gives an absolute directory. `env` looks a
// variable up (getenv by default).
Result<std::filesystem::path> data_dir(std::string_view identifier,
                                       const std::function<const char*(const char*)>& env = {});

// The local (not roaming) folder: $XDG_CACHE_HOME/{identifier}, or
// ~/.cache/{identifier}. Fails like data_dir.
Result<std::filesystem::path> local_dir(std::string_view identifier,
                                        const std::function<const char*(const char*)>& env = {});

}  // namespace lib::profile
