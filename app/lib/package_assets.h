// The interface's asset provider: while an interface package runs, every
// page, script, style and font comes from that package and only from it;
// otherwise (no updater yet, the built-in interface) from the embedded table.
// It reads the package the updater publishes, never the updater lock, so a
// request never waits for an import or a check. Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/ui_update/updater.h"
#include "shell/shell.h"

namespace lib {

class PackageAssets final : public shell::AssetProvider {
 public:
  PackageAssets(std::shared_ptr<shell::AssetProvider> built_in,
                std::shared_ptr<ui_update::SharedUpdater> shared)
      : built_in_(std::move(built_in)), shared_(std::move(shared)) {}

  // The key as the host gives it; leading "/" are dropped, nothing else is
  // normalised. A broken updater lock answers nothing.
  std::optional<shell::Asset> get(std::string_view path) override;

 private:
  // Constant after construction
  std::shared_ptr<shell::AssetProvider> built_in_;
  std::shared_ptr<ui_update::SharedUpdater> shared_;
};

}  // namespace lib
