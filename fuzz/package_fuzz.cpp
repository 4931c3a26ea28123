// The interface package verifier and the release-feed verifier on hostile
// bytes: no crash, no read past a bound, and a package that passes holds
// exactly its manifest's assets within the budget. The key is the test key
// (tests/fixtures/ui_update/test_key.pem) that signed the seeds, so mutations
// reach past the signature only where they leave the manifest alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/json/record.h"
#include "core/ui_update/feed.h"
#include "core/ui_update/package.h"

namespace {

constexpr std::string_view kKey = "YGBAWQF6HSVQ6KXDPUZIATT4CVGPVZRQXAWIPRNQOWLEWL5KCJXA";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto verified = ui_update::package::verify_package(bytes, kKey, "0.2.4", 1); verified.ok()) {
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

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto feed = json::read_text<ui_update::feed::SignedFeed>(text); feed.ok()) {
    if (auto release = ui_update::feed::verify_release_feed(*feed, kKey, "0.2.4", 1);
        release.ok()) {
      if (release->size == 0 || release->size > ui_update::feed::kMaxPackageSize) std::abort();
      if (!release->url.starts_with("https://")) std::abort();
    }
  }
  return 0;
}
