/*
 * Composes the application identifier and the per-user data and cache paths that end in it.
 * Different identifiers therefore get separate folders. The paths are only built here; no
 * directory is created or checked.
 */
#include "app/lib/profile.h"

#include <cstdlib>

namespace lib::profile {

std::string identifier(const char* test_profile) {
  if (test_profile == nullptr) return std::string(kIdentifier);
  const std::string_view value(test_profile);
  if (value.empty() || value.size() > 48) return std::string(kIdentifier);
  for (const unsigned char c : value) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    // One character outside the set rejects the whole value. With "/" and "." excluded, a profile
    // cannot add a path component.
    if (!ok) return std::string(kIdentifier);
  }
  // A profile of "run-1" gives "com.velthorn.app.qa-run-1".
  return std::string(kIdentifier) + ".qa-" + std::string(value);
}

Result<std::filesystem::path> data_dir(std::string_view identifier,
                                       const std::function<const char*(const char*)>& env) {
  const auto lookup = [&](const char* name) -> const char* {
    return env ? env(name) : std::getenv(name);
  };
  // An XDG variable that is not absolute is to be ignored.
  if (const char* xdg = lookup("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::filesystem::path(xdg) / std::string(identifier);
  // An empty value has its terminator at index 0, so it is passed over just like a relative path.
  if (const char* home = lookup("HOME"); home != nullptr && home[0] == '/')
    return std::filesystem::path(home) / ".local" / "share" / std::string(identifier);
  return Error::io("neither XDG_DATA_HOME nor HOME names an absolute directory");
}

Result<std::filesystem::path> local_dir(std::string_view identifier,
                                        const std::function<const char*(const char*)>& env) {
  const auto lookup = [&](const char* name) -> const char* {
    return env ? env(name) : std::getenv(name);
  };
  // Same order as data_dir: an absolute XDG_CACHE_HOME wins, and HOME is tried only when that one
  // is unset, empty or relative.
  if (const char* xdg = lookup("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::filesystem::path(xdg) / std::string(identifier);
  if (const char* home = lookup("HOME"); home != nullptr && home[0] == '/')
    return std::filesystem::path(home) / ".cache" / std::string(identifier);
  return Error::io("neither XDG_CACHE_HOME nor HOME names an absolute directory");
}

}  // namespace lib::profile
