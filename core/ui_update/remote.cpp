/*
 * Performs the network half of an interface update: it reads the signed feed, and it fetches the
 * package that feed names. Both commands first copy a snapshot out of the shared updater and then
 * talk to the network without its lock; the download takes the lock once more to import. A
 * download passes feed verification, revision, address, size and SHA-256, package verification and
 * a manifest comparison in that order, and the first failure ends it. Checking changes nothing in
 * the updater, so its answer can be out of date when a download is asked for, and the download
 * repeats the checks.
 */
#include "core/ui_update/remote.h"

#include <algorithm>

#include "core/http/http.h"
#include "core/ui_update/compat.h"
#include "core/ui_update/package.h"
#include "core/url/url.h"

namespace ui_update::remote {
namespace {

Error fail(std::string text) { return Error::ui_update(std::move(text)); }

// Slash and percent sign are left out, so a name that passes cannot add a path level or carry an
// escape. The ranges are spelled out so that the locale has no influence.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The update client's own texts carry no address (see update_error_message).
Result<http::client::Response> get(const http::client::Client& client, const std::string& url,
                                   std::size_t limit, http::client::Headers headers) {
  http::client::Request request;
  request.url = url;
  request.headers = std::move(headers);
  request.body_limit = limit;
  auto response = client.send(request);
  if (!response.ok()) return fail(response.error().text());
  // Any other status is returned as a response and left to the caller's size and hash checks.
  if (response->status >= 400 && response->status <= 599)
    return fail(status_error_text(response->status));
  // The limit shows up as a flag on a response that is otherwise ok, so it is tested before the
  // body is used.
  if (response->body_too_large) return fail("Update response is too large");
  return std::move(*response);
}

}  // namespace

// Whatever is not below 500 reads as a server error, so callers filter to 400-599 first. 404
// becomes "client error", 503 "server error".
std::string status_error_text(int status) {
  const char* kind = status < 500 ? "client error" : "server error";
  return "HTTP status " + std::string(kind) + " (" + std::to_string(status) + " " +
         std::string(http::client::reason_phrase(status)) + ")";
}

Result<UpdaterSnapshot> lock_updater(SharedUpdater& shared) {
  auto snapshot = shared.with([](std::optional<Updater>& cell) -> Result<UpdaterSnapshot> {
    if (!cell) return Error::ui_update_paired("更新未初始化 / Updates are not initialized");
    return UpdaterSnapshot{cell->shell_version, cell->lifecycle.highest_revision,
                           cell->lifecycle.enabled};
  });
  // Two layers: the outer result tells whether the lock could be used, the inner one carries the
  // lambda's own answer.
  if (!snapshot.ok()) return snapshot.error();
  return std::move(*snapshot);
}

// The body limit set here is the larger one, for packages; the feed request sets its own smaller
// limit.
Result<http::client::Client> http_client() {
  auto client = http::apply_proxy(http::client::Builder())
                    .total_timeout_ms(kTotalTimeoutMs)
                    .connect_timeout_ms(kConnectTimeoutMs)
                    .user_agent("Tessaloom-UI-Update")
                    .body_limit(kMaxPackageBody)
                    .build();
  if (!client.ok()) return fail(client.error().text());
  return std::move(*client);
}

Result<void> validate_package_url(std::string_view text, std::string_view download_host) {
  auto url = url::parse(text);
  if (!url.ok()) return fail("Invalid update URL");
  constexpr std::string_view kPrefix = "/download/ui/";
  const std::string& path = url->pathname();
  // 13 is the length of the prefix. A path that is just the prefix passes here and fails below,
  // where its name is empty.
  if (path.size() < 13 || path.compare(0, kPrefix.size(), kPrefix) != 0)
    return fail("Invalid update path");
  const std::string_view name = std::string_view(path).substr(kPrefix.size());
  // The host must match exactly, so a subdomain is refused. Nine is the length of ".tlupdate";
  // "a/b.tlupdate" fails because of the slash.
  const bool ok = url->scheme() == "https" && url->hostname() == download_host &&
                  url->username().empty() && url->password().empty() && !url->port() &&
                  !url->query() && !url->fragment() && name.size() >= 9 &&
                  name.ends_with(".tlupdate") &&
                  std::all_of(name.begin(), name.end(), is_name_char);
  if (!ok)
    return Error::ui_update_paired(
        "更新下载地址不属于官方资源服务 / Update URL is not on the official download service");
  return error::ok();
}

// The signed feed goes back beside the verified release because download_ui_update takes the
// signed form and verifies it anew.
Result<UiUpdateCheck> check_ui_update(SharedUpdater& shared, const Endpoints& endpoints,
                                      const http::client::Client* client) {
  const UpdaterSnapshot snapshot = TRY(lock_updater(shared));
  if (!snapshot.enabled) return UiUpdateCheck{"disabled", std::nullopt, std::nullopt};
  // Declared outside the branch because `client` points into it until the request is done.
  std::optional<http::client::Client> own;
  if (client == nullptr) {
    own = TRY(http_client());
    client = &*own;
  }
  http::client::Request request;
  request.url = endpoints.feed_url;
  request.headers = {{"Cache-Control", "no-cache"}};
  request.body_limit = kMaxFeedBody;
  auto response = client->send(request);
  if (!response.ok()) return fail(response.error().text());
  // Tested before the general error range; otherwise a feed that does not exist yet would be
  // reported as a failure.
  if (response->status == 404) return UiUpdateCheck{"unpublished", std::nullopt, std::nullopt};
  if (response->status >= 400 && response->status <= 599)
    return fail(status_error_text(response->status));
  if (response->body_too_large) return fail("Update response is too large");
  auto signed_feed = json::read_text<feed::SignedFeed>(response->body);
  if (!signed_feed.ok()) return fail("Invalid UI update manifest");
  feed::Release release = TRY(feed::verify_release_feed(*signed_feed, endpoints.public_key,
                                                        snapshot.shell_version, compat::kApiLevel));
  TRY(validate_package_url(release.url, endpoints.download_host));
  // Compared with the highest revision ever accepted, not the running one, so a package that was
  // rolled back is not offered again. With 7 accepted, 8 is "available", while 7 and 6 are
  // "current".
  std::string status = release.revision > snapshot.highest_revision ? "available" : "current";
  return UiUpdateCheck{std::move(status), std::move(release), std::move(*signed_feed)};
}

Result<UiUpdateStatus> download_ui_update(SharedUpdater& shared, const Endpoints& endpoints,
                                          const feed::SignedFeed& signed_feed,
                                          const http::client::Client* client) {
  const UpdaterSnapshot snapshot = TRY(lock_updater(shared));
  if (!snapshot.enabled) return fail("UI updates are disabled");
  // Verified again: nothing the interface hands back is trusted.
  const feed::Release release = TRY(feed::verify_release_feed(
      signed_feed, endpoints.public_key, snapshot.shell_version, compat::kApiLevel));
  // The same bound as in state::accept, applied early to spare a useless download. The import
  // repeats it on the live record, which may have moved on since the snapshot.
  if (release.revision <= snapshot.highest_revision)
    return fail("This update has already been accepted");
  TRY(validate_package_url(release.url, endpoints.download_host));
  std::optional<http::client::Client> own;
  if (client == nullptr) {
    own = TRY(http_client());
    client = &*own;
  }
  const http::client::Response response = TRY(get(*client, release.url, kMaxPackageBody, {}));
  const std::string& body = response.body;
  // Both expected values come from the verified feed. The size is compared first, so a body of the
  // wrong length is not hashed.
  if (body.size() != release.size || package::sha256_hex(body) != release.sha256)
    return Error::ui_update_paired("下载文件校验失败 / Download size or SHA-256 does not match");
  // Only a view of response.body, so `response` has to live until the import has finished.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()),
                                            body.size());
  const package::VerifiedPackage verified = TRY(package::verify_package(
      bytes, endpoints.public_key, snapshot.shell_version, compat::kApiLevel));
  const package::Manifest& m = verified.manifest;
  // A package can verify on its own and still be a different one from the release announced, so
  // its manifest must agree with the feed.
  if (m.version != release.version || m.revision != release.revision ||
      m.api_version != release.api_version || m.min_shell != release.min_shell ||
      m.max_shell != release.max_shell || m.notes != release.notes)
    return Error::ui_update_paired(
        "资源包与发布清单不一致 / Package does not match release manifest");
  // The cell is tested again because the lock was free during the download.
  auto imported = shared.with([&](std::optional<Updater>& cell) -> Result<UiUpdateStatus> {
    if (!cell) return fail("Updates are not initialized");
    return import_package(*cell, bytes);
  });
  if (!imported.ok()) return imported.error();
  return std::move(*imported);
}

}  // namespace ui_update::remote
