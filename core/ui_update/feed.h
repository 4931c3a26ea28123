// The signed release feed: a base32 payload holding one Release (the newest
// interface package: version, shell range, download URL, size, SHA-256) and
// an Ed25519 signature over the decoded payload bytes. Every size is tested
// before anything is decoded, and nothing is parsed before its signature has
// passed. Refusals are UiUpdate errors carrying the user text. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error/error.h"
#include "core/json/record.h"

namespace ui_update::feed {

inline constexpr std::size_t kMaxPayloadText = 1'677'728;
inline constexpr std::size_t kMaxPayloadBytes = 1'048'576;
inline constexpr std::size_t kSignatureText = 103;
inline constexpr std::uint64_t kMaxPackageSize = 20'971'520;

struct SignedFeed {
  std::string payload;
  std::string signature;
  bool operator==(const SignedFeed&) const = default;
};

struct Release {
  std::string version;
  std::uint64_t revision = 0;
  std::string min_shell;
  std::string max_shell;
  std::uint32_t api_version = 0;
  std::string notes;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const Release&) const = default;
};

// The digest, size and URL rules after the shell range has parsed.
Result<void> validate_release(const Release& release);

// Sizes, base32, signature with `public_key`, the Release's JSON form,
// validate_release and the shell compatibility, in that order.
Result<Release> verify_release_feed(const SignedFeed& feed, std::string_view public_key,
                                    std::string_view shell_version, std::uint32_t api_level);

}  // namespace ui_update::feed

template <>
struct json::Record<ui_update::feed::SignedFeed> {
  using T = ui_update::feed::SignedFeed;
  static constexpr std::string_view name = "SignedFeed";
  static constexpr auto members = std::make_tuple(json::required("payload", &T::payload),
                                                  json::required("signature", &T::signature));
  static constexpr bool refuse_unknown = true;
};

template <>
struct json::Record<ui_update::feed::Release> {
  using T = ui_update::feed::Release;
  static constexpr std::string_view name = "Release";
  static constexpr auto members = std::make_tuple(
      json::required("version", &T::version), json::required("revision", &T::revision),
      json::required("minShell", &T::min_shell), json::required("maxShell", &T::max_shell),
      json::required("apiVersion", &T::api_version), json::required("notes", &T::notes),
      json::required("url", &T::url), json::required("size", &T::size),
      json::required("sha256", &T::sha256));
  static constexpr bool refuse_unknown = true;
};
