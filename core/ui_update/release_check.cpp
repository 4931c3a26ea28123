/*
 * Asks the version service for its release manifest and turns the answer into an update status
 * with the downloads for one platform, or into a message for the user. check_for_updates sends the
 * request and reads the JSON; evaluate_release_manifest then validates the manifest, settles the
 * download links and compares versions. release_path_segments decides whether a link is a release
 * page or release file of the configured repository.
 */
#include "core/ui_update/release_check.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/http/http.h"
#include "core/ui_update/compat.h"
#include "core/url/url.h"

namespace ui_update::release_check {
namespace {

Error fail(std::string text) { return Error::ui_update(std::move(text)); }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}
// Slashes and percent signs are not name characters, so a name that passes is a single unescaped
// path piece.
bool is_name(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_name_char);
}
// Takes both letter cases, so comparing such a digest with lower-case hex needs case folding
// first.
bool is_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string without(std::string text, std::string_view needle) {
  // An empty needle is found at 0 forever and erases nothing, so the loop would not end.
  if (needle.empty()) return text;
  // Searching from the start again also catches matches formed by a removal: "aabb" without "ab"
  // becomes "ab", then empty.
  for (std::size_t at; (at = text.find(needle)) != std::string::npos;)
    text.erase(at, needle.size());
  return text;
}

}  // namespace

// Returns the pieces after "/owner/repository/releases/kind/", or nullopt when the link has
// another form. With kind "tag", a path ending in "/releases/tag/v1.2.0" gives {"v1.2.0"}. A
// returned list is never empty, since a path that ends at the prefix leaves an empty piece, which
// is_name refuses.
std::optional<std::vector<std::string>> release_path_segments(const Sites& sites,
                                                              std::string_view text,
                                                              std::string_view kind) {
  auto url = url::parse(text);
  if (!url.ok()) return std::nullopt;
  if (url->scheme() != "https" || url->hostname() != sites.code_host || !url->username().empty() ||
      !url->password().empty() || url->port() || url->query() || url->fragment())
    return std::nullopt;
  const std::string prefix =
      "/" + sites.owner + "/" + sites.repository + "/releases/" + std::string(kind) + "/";
  const std::string& path = url->pathname();
  if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::vector<std::string> pieces;
  std::string_view rest = std::string_view(path).substr(prefix.size());
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (!is_name(piece)) return std::nullopt;
    pieces.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return pieces;
}

Result<AppUpdateCheck> evaluate_release_manifest(const Sites& sites, std::string_view running,
                                                 ReleaseManifest manifest,
                                                 std::string_view platform) {
  // Only the view is shortened: "v1.2.0" is parsed as 1.2.0, while the returned manifest keeps its
  // text. The view points into manifest and must not be used after the move at the end.
  std::string_view published_text = manifest.version;
  while (published_text.starts_with('v')) published_text.remove_prefix(1);
  auto published = compat::parse(published_text);
  if (!published.ok()) return fail("更新清单中的版本号无效");
  const compat::Version current = TRY(compat::parse(running));
  auto link = url::parse(manifest.announcement_url);
  if (!link.ok()) return fail("更新清单中的公告链接无效");
  const auto tag = release_path_segments(sites, manifest.announcement_url, "tag");
  // Either a release page with exactly one piece after "tag", or an HTTPS link on the announcement
  // host.
  const bool official = (tag && tag->size() == 1) ||
                        (link->scheme() == "https" && link->hostname() == sites.announcement_host);
  if (!official) return fail("更新清单中的公告链接不是官网地址");
  if (manifest.downloads.empty()) return fail("更新清单缺少发布文件");
  // Entries of every platform are checked before the list is filtered, so one bad entry refuses
  // the whole manifest.
  for (ReleaseDownload& d : manifest.downloads) {
    const std::string_view file = d.file;
    bool ok = is_name(file) && d.size != 0 && is_hex64(d.sha256);
    if (d.platform == "windows") {
      ok = ok && file.ends_with(".exe");
    } else if (d.platform == "android") {
      ok = ok && file.ends_with(".apk");
    } else if (d.platform == "linux") {
      ok = ok && (file.ends_with(".deb") || file.ends_with(".rpm"));
    } else {
      ok = false;
    }
    if (!ok) return fail("更新清单中的发布文件信息无效");
    if (d.platform == "linux" && !d.url.empty()) {
      // Plain concatenation: download_location has to bring its own trailing separator.
      if (d.url == sites.download_location + d.file) continue;
      const auto asset = release_path_segments(sites, d.url, "download");
      if (!asset) return fail("Linux 安装包链接不是项目的 GitHub Release 地址");
      // The two pieces are the release tag and the file name, and the latter must equal the listed
      // file.
      if (asset->size() != 2 || (*asset)[1] != d.file)
        return fail("Linux 安装包链接与文件名不一致");
      continue;
    }
    // Windows and Android links from the manifest are replaced, whatever they say; a Linux entry
    // gets this link only when its own is empty.
    d.url = sites.download_location + d.file;
  }
  const int order = compat::compare(*published, current);
  // Seen from the running program: published 1.2.0 against running 1.3.0 gives "ahead". Build
  // metadata counts, so 1.2.0+2 is "available" to 1.2.0+1.
  std::string status = order < 0 ? "ahead" : order == 0 ? "current" : "available";
  std::erase_if(manifest.downloads,
                [&](const ReleaseDownload& d) { return d.platform != platform; });
  // The list was not empty before filtering, so this means no file for this platform, and it
  // overrides the version result.
  if (manifest.downloads.empty()) status = "unpublished";
  return AppUpdateCheck{std::move(status), std::string(running), std::move(manifest)};
}

// The request URL is cut out of the error text, so the user sees only the sentence and the cause.
std::string update_error_message(const Error& error, http::client::FailureKind kind,
                                 std::string_view url) {
  const char* sentence =
      kind == http::client::FailureKind::Timeout ? "连接超时，请检查网络或应用代理设置"
      : kind == http::client::FailureKind::Connect ? "无法连接更新服务，请检查网络或应用代理设置"
                                                   : "无法读取更新服务响应";
  return std::string(sentence) + ": " + without(error.text(), url);
}

Result<AppUpdateCheck> check_for_updates(const Sites& sites, std::string_view running,
                                         const http::client::Client* client) {
  // Declared outside the block because client points into it until the request is done.
  std::optional<http::client::Client> own;
  if (client == nullptr) {
    auto built = http::apply_proxy(http::client::Builder())
                     .total_timeout_ms(20'000)
                     .connect_timeout_ms(8'000)
                     .user_agent("Tessaloom/" + std::string(running))
                     .body_limit(kMaxBody)
                     .build();
    if (!built.ok()) return fail(built.error().text());
    own = std::move(*built);
    client = &*own;
  }
  http::client::Request request;
  request.url = sites.version_service + "/api/version?platform=windows";
  request.headers = {{"cache-control", "no-cache"}, {"accept", "application/json"}};
  // Without the body of a failed response, the service's own message could not be shown below.
  request.read_body_on_error = true;
  // Unsigned and from the network: bounded like the update commands' bodies.
  request.body_limit = kMaxBody;
  request.error_body_limit = kMaxBody;
  http::client::FailureInfo info;
  auto response = client->send(request, &info);
  if (!response.ok()) return fail(update_error_message(response.error(), info.kind, request.url));
  if (response->status >= 200 && response->status <= 299) {
    if (response->body_too_large) return fail("更新服务返回了无效的版本清单");
    auto manifest = json::read_text<ReleaseManifest>(response->body);
    if (!manifest.ok()) return fail("更新服务返回了无效的版本清单");
    // The platform must match the one in the request's query.
    return evaluate_release_manifest(sites, running, std::move(*manifest), "windows");
  }
  if (!response->body_too_large) {
    // With exceptions turned off, bad JSON yields a discarded value that is not an object, so
    // control falls through to the plain status line. "message" wins over "error", and values that
    // are not strings are passed over.
    const auto body = nlohmann::json::parse(response->body, nullptr, false);
    if (body.is_object()) {
      if (auto m = body.find("message"); m != body.end() && m->is_string())
        return fail(m->get<std::string>());
      if (auto e = body.find("error"); e != body.end() && e->is_string())
        return fail(e->get<std::string>());
    }
  }
  return fail("更新服务返回 HTTP " + std::to_string(response->status) + " " +
              std::string(http::client::reason_phrase(response->status)));
}

}  // namespace ui_update::release_check
