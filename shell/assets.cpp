/*
 * Serves the embedded interface files by path and defines the interface's content security policy.
 * One provider, built on the first request and shared by its callers, indexes the embedded table.
 * A lookup copies the bytes out still gzipped, and a path it does not know gives nothing.
 */
#include <map>
#include <string>

#include "shell/embedded.h"
#include "shell/shell.h"

namespace shell {
namespace {

class EmbeddedAssets final : public AssetProvider {
 public:
  EmbeddedAssets() {
    // The table ends at an entry with a null path. Of two entries with one path, emplace keeps the
    // first.
    for (const embedded::Entry* e = embedded::kEntries; e->path; ++e) index_.emplace(e->path, e);
  }

  std::optional<Asset> get(std::string_view path) override {
    auto it = index_.find(path);
    if (it == index_.end()) return std::nullopt;
    const embedded::Entry& e = *it->second;
    return Asset{std::string(reinterpret_cast<const char*>(e.gzip), e.size), e.mime, true};
  }

 private:
  // The transparent comparator lets get search by string_view without building a string.
  std::map<std::string, const embedded::Entry*, std::less<>> index_;  // Constant after construction
};

}  // namespace

const char* const kInterfaceCsp =
    "default-src 'self'; script-src 'self'; worker-src 'self' blob:; style-src 'self' "
    "'unsafe-inline'; img-src 'self' https: http: data: ebook: viruvi: rssthumb:; font-src "
    "'self' data:; connect-src 'self' ipc: http://ipc.localhost http://ebook.localhost ebook:; "
    "media-src 'self' blob: https: http: viruvi:; frame-src https: http:";

std::shared_ptr<AssetProvider> embedded_assets() {
  static const std::shared_ptr<AssetProvider> provider = std::make_shared<EmbeddedAssets>();
  return provider;
}

}  // namespace shell
