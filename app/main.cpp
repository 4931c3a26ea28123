#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "app/lib/deployment.h"
#include "app/lib/setup.h"
#include "core/version.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Tessaloom %s\n", version::kVersion);
    return 0;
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
