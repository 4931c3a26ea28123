#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/lib/deployment.h"
#include "app/lib/setup.h"
#include "core/version.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(shell::usage_text("tessaloom").c_str(), stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("Tessaloom %s\n", version::kVersion);
      return 0;
    }
  }
  // Checked before anything starts, so a mistyped option never opens the data directory.
  if (const auto refused = shell::refused_argument(args)) {
    std::fprintf(stderr, "tessaloom: unknown option or value: %s\n\n%s", refused->c_str(),
                 shell::usage_text("tessaloom").c_str());
    return 2;
  }
  lib::Deployment deployment;
  deployment.updates.feed_url = TL_UI_UPDATE_FEED_URL;
  deployment.updates.download_host = TL_UI_UPDATE_DOWNLOAD_HOST;
  deployment.updates.public_key = TL_UI_UPDATE_KEY "\n";
  deployment.sites.version_service = TL_VERSION_SERVICE;
  deployment.sites.download_location = TL_DOWNLOAD_LOCATION;
  deployment.sites.announcement_host = TL_ANNOUNCEMENT_HOST;
  deployment.sites.code_host = TL_CODE_HOST;
  deployment.sites.owner = TL_CODE_OWNER;
  deployment.sites.repository = TL_CODE_REPOSITORY;
#ifdef TL_TEST_BUILD
  deployment.test_build = true;
#endif
  const int code = lib::run(argc, argv, deployment);
  // Nothing runs at exit: background tasks may still hold the state, so the
  // process ends here without tearing down what they use. Committed data is
  // already durable in the database.
  std::fflush(nullptr);
  _exit(code);
}
