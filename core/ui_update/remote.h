// The two network update commands: check the maker's signed release feed,
// and download, check and install the package it names. The updater lock is
// taken only to copy a snapshot before the network work and to import at the
// end, never across a request. Failures are UiUpdate errors with the user
// text. Any thread; each call builds its own HTTP client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error/error.h"
#include "core/http/client.h"
#include "core/json/record.h"
#include "core/ui_update/feed.h"
#include "core/ui_update/updater.h"

namespace ui_update::remote {

inline constexpr std::size_t kMaxFeedBody = 65'536;
inline constexpr std::size_t kMaxPackageBody = 20'971'520;
inline constexpr long kTotalTimeoutMs = 90'000;
inline constexpr long kConnectTimeoutMs = 12'000;

// Deployment settings of the update service.
struct Endpoints {
  std::string feed_url;       // https, path "/api/ui-update"
  std::string download_host;  // the host every package URL must have
  std::string public_key;     // base32 text of the verification key
};

struct UiUpdateCheck {
  std::string status;  // "disabled", "unpublished", "available" or "current"
  std::optional<feed::Release> release;
  std::optional<feed::SignedFeed> feed;
};

struct UpdaterSnapshot {
  std::string shell_version;
  std::uint64_t highest_revision = 0;
  bool enabled = false;
};

// "更新未初始化 / Updates are not initialized" for an empty cell.
Result<UpdaterSnapshot> lock_updater(SharedUpdater& shared);

// The update HTTP client: process-wide proxy, 90 s / 12 s limits,
// User-Agent "Tessaloom-UI-Update".
Result<http::client::Client> http_client();

// The package URL rules: "Invalid update URL", "Invalid update path", or
// "更新下载地址不属于官方资源服务 / Update URL is not on the official download service".
Result<void> validate_package_url(std::string_view url, std::string_view download_host);

Result<UiUpdateCheck> check_ui_update(SharedUpdater& shared, const Endpoints& endpoints,
                                      const http::client::Client* client = nullptr);
// `client` replaces the update client (tests trust their own CA through it).
Result<UiUpdateStatus> download_ui_update(SharedUpdater& shared, const Endpoints& endpoints,
                                          const feed::SignedFeed& feed,
                                          const http::client::Client* client = nullptr);

// The HTTP client's text for a status from 400 to 599.
std::string status_error_text(int status);

}  // namespace ui_update::remote

template <>
struct json::Record<ui_update::remote::UiUpdateCheck> {
  using T = ui_update::remote::UiUpdateCheck;
  static constexpr std::string_view name = "UiUpdateCheck";
  static constexpr auto members =
      std::make_tuple(json::required("status", &T::status), json::required("release", &T::release),
                      json::required("feed", &T::feed));
};
