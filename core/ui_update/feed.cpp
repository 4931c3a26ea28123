/*
 * Turns a signed text feed into a release that the running program may use, or into the first
 * failing step's message. verify_release_feed decodes the payload once and gives those same bytes
 * to the signature check and then to the JSON reader. The resulting record passes through
 * validate_release and the compatibility check before it is handed out.
 */
#include "core/ui_update/feed.h"

#include <algorithm>

#include "core/ui_update/compat.h"
#include "core/ui_update/package.h"
#include "core/url/url.h"

namespace ui_update::feed {
namespace {

Error fail(std::string text) { return Error::ui_update(std::move(text)); }

}  // namespace

Result<void> validate_release(const Release& release) {
  TRY(compat::parse_shell_range(release.version, release.min_shell, release.max_shell));
  // Upper-case digits fail too, which leaves one spelling per digest.
  const bool digest_ok = release.sha256.size() == 64 &&
                         std::all_of(release.sha256.begin(), release.sha256.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                         });
  if (!digest_ok) return fail("invalid SHA-256 digest (expected 64 lowercase hex characters)");
  if (release.size == 0 || release.size > kMaxPackageSize) return fail("invalid package size");
  auto url = url::parse(release.url);
  if (!url.ok()) return fail("invalid package URL");
  if (url->scheme() != "https" || !url->has_host() || url->hostname().empty() ||
      !url->username().empty() || !url->password().empty() || url->fragment().has_value())
    return fail("package URL must be HTTPS without credentials or fragment");
  return error::ok();
}

Result<Release> verify_release_feed(const SignedFeed& feed, std::string_view public_key,
                                    std::string_view shell_version, std::uint32_t api_level) {
  // 103 characters carry the 64 signature bytes (512 bits / 5, rounded up), so another length is
  // wrong before decoding.
  if (feed.payload.size() > kMaxPayloadText || feed.signature.size() != kSignatureText)
    return fail("invalid feed payload or signature size");
  auto payload = package::base32_decode(feed.payload);
  if (!payload.ok()) return fail("invalid Base32 feed payload");
  // The text limit alone is not exact: 1,677,728 characters decode to 1,048,580 bytes, four more
  // than allowed, so the decoded size needs its own test.
  if (payload->size() > kMaxPayloadBytes) return fail("feed payload size exceeds limit");
  TRY(package::verify_signature(*payload, feed.signature, public_key));

  const std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
  // The record reader would also take an array of the members, so a leading '[' is refused here;
  // blank text falls through to the reader.
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  if (first != std::string_view::npos && text[first] == '[')
    return fail("invalid feed: invalid type: sequence, expected struct Release");
  auto release = json::read_text<Release>(text);
  if (!release.ok()) {
    std::string out = "invalid feed: " + release.error().text();
    if (const auto& at = release.error().json_position())
      out += " at line " + std::to_string(at->line) + " column " + std::to_string(at->column);
    return fail(std::move(out));
  }
  TRY(validate_release(*release));
  TRY(compat::check_compatibility(release->version, release->min_shell, release->max_shell,
                                  release->api_version, shell_version, api_level));
  return std::move(*release);
}

}  // namespace ui_update::feed
