// The interface package verifier and the release-feed verifier on hostile
// bytes: no crash, no read past a bound, and a package that passes holds
// exactly its manifest's assets within the budget. Each input goes in twice
// over: as it is (the ZIP layer and the signature checks), and signed with the
// tests' key, so that mutations of a manifest or a release reach the checks
// behind the signature: a package is built whose manifest.json is the input up
// to its first NUL, followed by NUL-separated pairs of asset name and content,
// and a feed whose payload is the whole input.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.h"
#include "core/ui_update/feed.h"
#include "core/ui_update/package.h"
#include "core/url/url.h"
#include "core/zip/zip.h"

namespace {

// tests/fixtures/ui_update/test_key.pem: its public key and the seed of its
// private one. A key of the tests only; no build trusts it.
constexpr std::string_view kKey = "YGBAWQF6HSVQ6KXDPUZIATT4CVGPVZRQXAWIPRNQOWLEWL5KCJXA";
constexpr unsigned char kSeed[crypto_sign_SEEDBYTES] = {
    0x88, 0x01, 0x15, 0xc3, 0x01, 0x6d, 0xca, 0x5b, 0x87, 0x7a, 0xc7, 0x2f, 0xff, 0xa3, 0x1c, 0x69,
    0xd9, 0xf5, 0x59, 0x41, 0x55, 0x6b, 0x8d, 0xef, 0xbb, 0xf5, 0x95, 0x6b, 0x18, 0x31, 0x77, 0xe8};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The base32 signature text of `message` under the test key.
std::string sign(std::string_view message) {
  static const std::vector<unsigned char> secret = [] {
    std::vector<unsigned char> pk(crypto_sign_PUBLICKEYBYTES), sk(crypto_sign_SECRETKEYBYTES);
    if (sodium_init() < 0 || crypto_sign_seed_keypair(pk.data(), sk.data(), kSeed) != 0 ||
        ui_update::package::base32_encode(pk) != kKey)
      std::abort();  // the seed no longer matches the key the checks use
    return sk;
  }();
  std::uint8_t signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, bytes_of(message).data(), message.size(), secret.data());
  return ui_update::package::base32_encode(signature);
}

// The package the input describes, signed; nothing when the ZIP writer
// refuses its names (empty, repeated).
std::optional<std::string> signed_package(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\0', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out;
  zip::Writer writer(
      [&out](std::span<const std::uint8_t> bytes) -> Result<void> {
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return error::ok();
      },
      0);
  if (!writer.add("manifest.json", parts[0]).ok()) return std::nullopt;
  if (!writer.add("manifest.sig", sign(parts[0])).ok()) return std::nullopt;
  for (std::size_t i = 1; i + 1 < parts.size(); i += 2)
    if (!writer.add(parts[i], parts[i + 1]).ok()) return std::nullopt;
  if (!writer.finish().ok()) return std::nullopt;
  return out;
}

void check_package(std::span<const std::uint8_t> bytes) {
  auto verified = ui_update::package::verify_package(bytes, kKey, "0.2.4", 1);
  if (!verified.ok()) return;
  const auto& manifest = verified->manifest;
  if (verified->files.size() != manifest.files.size() || !verified->files.contains("index.html"))
    std::abort();
  std::uint64_t total = 0;
  for (const auto& asset : manifest.files) {
    const auto it = verified->files.find(asset.path);
    if (it == verified->files.end() || it->second.size() != asset.size ||
        ui_update::package::sha256_hex(it->second) != asset.sha256)
      std::abort();
    total += asset.size;
  }
  if (total > ui_update::package::kMaxExpandedBytes) std::abort();
}

void check_feed(const ui_update::feed::SignedFeed& feed) {
  auto release = ui_update::feed::verify_release_feed(feed, kKey, "0.2.4", 1);
  if (!release.ok()) return;
  if (release->size == 0 || release->size > ui_update::feed::kMaxPackageSize) std::abort();
  // The address as the URL module reads it ("https:host/…" is one too).
  const auto url = url::parse(release->url);
  if (!url.ok() || url->scheme() != "https" || url->hostname().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_package(bytes);
  if (auto feed = json::read_text<ui_update::feed::SignedFeed>(text); feed.ok()) check_feed(*feed);

  // A package can hold no more than the verifier's limit; a larger input
  // would only be refused for its size.
  if (size <= ui_update::package::kMaxPackageBytes) {
    if (auto package = signed_package(text)) check_package(bytes_of(*package));
  }
  check_feed({ui_update::package::base32_encode(bytes), sign(text)});
  return 0;
}
