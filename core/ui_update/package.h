// Signed interface packages: a ZIP of the interface's files with
// manifest.json (every asset's size and SHA-256) and manifest.sig (Ed25519
// over the exact manifest bytes). verify_package checks everything before
// anything of a package is used; see docs/ui_packages.md. Every refusal is a
// UiUpdate error whose text is the user message. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/zip/reader.h"

namespace ui_update::package {

// Limits, each beside the step that uses it in package.cpp.
inline constexpr std::uint64_t kMaxPackageBytes = 20'971'520;
inline constexpr std::uint64_t kMaxEntries = 4'098;
inline constexpr std::uint64_t kMaxAssets = 4'096;
inline constexpr std::uint64_t kMaxManifestBytes = 1'048'576;
inline constexpr std::uint64_t kSignatureTextBytes = 103;
inline constexpr std::uint64_t kMaxExpandedBytes = 62'914'560;

// RFC 4648 base32, upper case, no padding; the text form of keys and
// signatures. decode fails (UiUpdate, empty text) on any other character, an
// impossible length or non-zero unused low bits.
std::string base32_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> base32_decode(std::string_view text);

// Strict Ed25519 (RFC 8032, no pre-hash, no context) of `message`. Fails with
// "invalid Base32 public key", "invalid public key length", "invalid public
// key", "invalid Base32 signature", "invalid signature length" or "invalid
// signature", in that order. The key text is trimmed, the signature is not.
Result<void> verify_signature(std::span<const std::uint8_t> message, std::string_view signature,
                              std::string_view public_key);

struct AssetEntry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
};

struct Manifest {
  std::uint32_t schema = 0;
  std::string version;
  std::uint64_t revision = 0;
  std::string min_shell;
  std::string max_shell;
  std::uint32_t api_version = 0;
  std::string notes;
  std::vector<AssetEntry> files;
};

struct VerifiedPackage {
  Manifest manifest;
  // Exactly the manifest's assets, by path in byte order.
  std::map<std::string, std::string, std::less<>> files;
};

// "invalid asset path: {path}" unless a non-empty "/"-separated path with no
// empty, "." or ".." part and no NUL, ":" or "\".
Result<void> validate_asset_path(std::string_view path);

// The manifest rules after its signature and JSON form have passed.
Result<void> validate_manifest(const Manifest& manifest);

// The entry's data, stopping one chunk past `limit`: "read asset: {reader
// text}" or "expanded size exceeds limit".
Result<std::string> read_entry_bounded(const zip::Reader& reader, const zip::Entry& entry,
                                       std::uint64_t limit);

// The whole check of a package held in memory against the key text, the
// running program's version and API level. Returns the manifest and every
// asset's bytes, or the first failing step's text.
Result<VerifiedPackage> verify_package(std::span<const std::uint8_t> package,
                                       std::string_view public_key, std::string_view shell_version,
                                       std::uint32_t api_level);

// Lower-case hex SHA-256.
std::string sha256_hex(std::string_view bytes);

}  // namespace ui_update::package
