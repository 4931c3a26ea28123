// The Windows path rules of the Docker disk move (see docker_disk.h).
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/companion/docker_disk.h"
#include "core/companion/runner.h"

namespace companion::docker_disk {

// A drive letter counts only with a separator after the colon: "C:\x" and "C:/x" pass, while
// "C:x", which Windows resolves against that drive's current directory, does not.
bool is_windows_absolute(std::string_view path) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      sep(path[2]))
    return true;
  return path.size() >= 2 && sep(path[0]) && sep(path[1]);
}

// Reduces a path to its drive or share, with ASCII letters upper-cased so that keys compare by
// plain equality. "c:/data" gives "C:", and "\\srv\disk\x" and "\\?\UNC\srv\disk\x" both give
// "\\SRV\DISK". Empty when neither a drive nor a complete server and share is found.
std::string windows_volume_key(std::string_view path) {
  auto upper = [](std::string text) {
    for (char& c : text)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
  };
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  auto drive = [&](std::string_view rest) -> std::string {
    if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':')
      return upper(std::string(rest.substr(0, 2)));
    return {};
  };
  // "\\server\share" from the text after the two leading separators.
  auto share = [&](std::string_view rest) -> std::string {
    std::size_t first = 0;
    while (first < rest.size() && !sep(rest[first])) ++first;
    if (first == 0 || first == rest.size()) return {};
    std::size_t second = first + 1;
    while (second < rest.size() && !sep(rest[second])) ++second;
    if (second == first + 1) return {};
    return upper("\\\\" + std::string(rest.substr(0, first)) + "\\" +
                 std::string(rest.substr(first + 1, second - first - 1)));
  };
  // Must be tested before the plain share form below, which would read "\\?\C:\x" as server "?"
  // with share "C:".
  if (path.size() >= 4 && sep(path[0]) && sep(path[1]) && (path[2] == '?' || path[2] == '.') &&
      sep(path[3])) {
    std::string_view rest = path.substr(4);
    if (rest.size() >= 4 && upper(std::string(rest.substr(0, 3))) == "UNC" && sep(rest[3]))
      return share(rest.substr(4));
    return drive(rest);
  }
  if (path.size() >= 2 && sep(path[0]) && sep(path[1])) return share(path.substr(2));
  return drive(path);
}

// Answers for drive keys such as "C:" only; a share key is longer than two characters and gives
// nullopt without starting PowerShell.
std::optional<std::uint64_t> windows_free_bytes(std::string_view volume_key) {
  if (volume_key.size() != 2 || volume_key[1] != ':') return std::nullopt;
  auto out = runner::run_program(
      "powershell",
      {"-NoProfile", "-Command", "(Get-PSDrive -Name " + std::string(1, volume_key[0]) + ").Free"});
  if (!out.ok() || out->exit_code != 0) return std::nullopt;
  std::string text = runner::decode_trimmed(out->stdout_bytes);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole output must be one number: trailing text such as "12 GB" and a value beyond 64 bits
  // both give nullopt.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace companion::docker_disk
