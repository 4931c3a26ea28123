// The program release check: asks the maker's version service for the newest
// program release, checks the unsigned answer strictly (the announcement link
// must be a release page of the project or on the announcement site; download
// addresses are built from the download location, not taken from the answer)
// and tells whether the running program is ahead, current or behind. Texts
// are Chinese, as the interface shows them. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error/error.h"
#include "core/http/client.h"
#include "core/json/record.h"

namespace ui_update::release_check {

// The answer is read into memory only up to this size.
inline constexpr std::size_t kMaxBody = 65'536;

// Deployment settings of the maker's sites.
struct Sites {
  std::string version_service;    // https origin; "/api/version" is asked
  std::string download_location;  // https address ending in "/download/"
  std::string announcement_host;
  std::string code_host;  // e.g. "github.com"
  std::string owner;
  std::string repository;
};

struct ReleaseDownload {
  std::string platform;
  std::string file;
  std::uint64_t size = 0;
  std::string sha256;
  std::string url;
};

struct ReleaseManifest {
  std::string version;
  std::string published_at;
  std::string announcement_url;
  std::vector<ReleaseDownload> downloads;
};

struct AppUpdateCheck {
  std::string status;  // "ahead", "current", "available" or "unpublished"
  std::string current_version;
  ReleaseManifest release;
};

// The pieces after "/{owner}/{repository}/releases/{kind}/" of an https
// address on the code host without credentials, port, query or fragment.
std::optional<std::vector<std::string>> release_path_segments(const Sites& sites,
                                                              std::string_view url,
                                                              std::string_view kind);

Result<AppUpdateCheck> evaluate_release_manifest(const Sites& sites, std::string_view running,
                                                 ReleaseManifest manifest,
                                                 std::string_view platform);

// The sentence for a failed request, a colon, a space and the client's text
// without the request's address.
std::string update_error_message(const Error& error, http::client::FailureKind kind,
                                 std::string_view url);

// The whole command: one GET of "/api/version?platform=windows". `client`
// replaces the command's own (tests trust their CA through it).
Result<AppUpdateCheck> check_for_updates(const Sites& sites, std::string_view running,
                                         const http::client::Client* client = nullptr);

}  // namespace ui_update::release_check

template <>
struct json::Record<ui_update::release_check::ReleaseDownload> {
  using T = ui_update::release_check::ReleaseDownload;
  static constexpr std::string_view name = "ReleaseDownload";
  static constexpr auto members =
      std::make_tuple(json::required("platform", &T::platform), json::required("file", &T::file),
                      json::required("size", &T::size), json::required("sha256", &T::sha256),
                      json::defaulted("url", &T::url));
};

template <>
struct json::Record<ui_update::release_check::ReleaseManifest> {
  using T = ui_update::release_check::ReleaseManifest;
  static constexpr std::string_view name = "ReleaseManifest";
  static constexpr auto members = std::make_tuple(
      json::required("version", &T::version), json::required("publishedAt", &T::published_at),
      json::required("announcementUrl", &T::announcement_url),
      json::required("downloads", &T::downloads));
};

template <>
struct json::Record<ui_update::release_check::AppUpdateCheck> {
  using T = ui_update::release_check::AppUpdateCheck;
  static constexpr std::string_view name = "AppUpdateCheck";
  static constexpr auto members = std::make_tuple(
      json::required("status", &T::status), json::required("currentVersion", &T::current_version),
      json::required("release", &T::release));
};
