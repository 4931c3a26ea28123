// The addresses of the maker's services and the interface verification key:
// build-time settings (CMake cache variables, see CMakeLists.txt), handed
// from main() to the set-up step and published as a managed state.
#pragma once

#include <string>

#include "core/ui_update/release_check.h"
#include "core/ui_update/remote.h"

namespace lib {

struct Deployment {
  // Endpoints of the interface updates, with the 52-character base32 key.
  ui_update::remote::Endpoints updates;
  // The version service and the sites its answer may point to.
  ui_update::release_check::Sites sites;
  // A build for the browser and desktop tests: honours their test-only
  // environment settings (the watchdog's delay).
  bool test_build = false;
};

}  // namespace lib
