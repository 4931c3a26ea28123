/*
 * Builds signed interface packages and release feeds in memory, using an Ed25519 key pair derived
 * from a seed. package() passes two generated files to package_of(), which lists sizes and SHA-256
 * hashes in a JSON manifest, signs that and zips everything. feed() signs release JSON with the
 * same key. A failed libsodium start or ZIP write aborts the process.
 */
#include "tests/support/ui_packages.h"

#include <sodium.h>

#include "core/ui_update/package.h"
#include "core/zip/zip.h"

namespace testing_support {

TestSigner::TestSigner(unsigned char seed) {
  if (sodium_init() < 0) std::abort();
  // The same seed gives the same key pair on every run.
  unsigned char seed_bytes[32] = {seed};
  crypto_sign_seed_keypair(pk_, sk_, seed_bytes);
  key_text_ = ui_update::package::base32_encode(std::span<const std::uint8_t>(pk_, 32)) + "\n";
}

std::string TestSigner::sign(std::string_view message) const {
  std::vector<std::uint8_t> sig(64);
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), sk_);
  return ui_update::package::base32_encode(sig);
}

// Revision 3, for example, gives an index.html of "<p>rev 3</p>" and an app.js of "app(3)".
std::string TestSigner::package(std::uint64_t revision, const std::string& version,
                                const std::string& notes) const {
  return package_of({{"index.html", "<p>rev " + std::to_string(revision) + "</p>"},
                     {"assets/app.js", "app(" + std::to_string(revision) + ")"}},
                    revision, version, notes);
}

std::string TestSigner::package_of(const std::vector<std::pair<std::string, std::string>>& files,
                                   std::uint64_t revision, const std::string& version,
                                   const std::string& notes) const {
  // Version, notes and paths are inserted without JSON escaping, so they must not need any.
  std::string manifest = R"({"schema":1,"version":")" + version + R"(","revision":)" +
                         std::to_string(revision) +
                         R"(,"minShell":"0.2.0","maxShell":"1.0.0","apiVersion":1,"notes":")" +
                         notes + R"(","files":[)";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) manifest += ",";
    manifest += R"({"path":")" + files[i].first + R"(","size":)" +
                std::to_string(files[i].second.size()) + R"(,"sha256":")" +
                ui_update::package::sha256_hex(files[i].second) + "\"}";
  }
  manifest += "]}";
  std::string out;
  zip::Writer writer(
      [&](std::span<const std::uint8_t> b) -> Result<void> {
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
        return error::ok();
      },
      0);
  // The signature covers the exact manifest bytes stored beside it, so the text must not change
  // between the two calls.
  bool ok =
      writer.add("manifest.json", manifest).ok() && writer.add("manifest.sig", sign(manifest)).ok();
  for (const auto& [path, data] : files) ok = ok && writer.add(path, data).ok();
  if (!ok || !writer.finish().ok()) std::abort();
  return out;
}

std::string TestSigner::feed(const std::string& release_json) const {
  // The payload is the encoded JSON, but the signature is over the raw text, before base32.
  const std::string payload = ui_update::package::base32_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(release_json.data()), release_json.size()));
  return R"({"payload":")" + payload + R"(","signature":")" + sign(release_json) + "\"}";
}

}  // namespace testing_support
