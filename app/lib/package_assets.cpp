#include "app/lib/package_assets.h"

#include <string>

#include "shell/content_type.h"

namespace lib {

std::optional<shell::Asset> PackageAssets::get(std::string_view path) {
  const ui_update::SharedUpdater::Serving serving = shared_->serving();
  if (serving.broken) return std::nullopt;
  if (serving.running) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // The package may lack a file the embedded table has: that is a miss.
    const auto& files = serving.running->files;
    const auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return shell::Asset{it->second, shell::content_type_for(path), false};
  }
  return built_in_->get(path);
}

}  // namespace lib
