#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "app/lib/setup.h"
#include "core/version.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Tessaloom %s\n", version::kVersion);
    return 0;
  }
  const int code = lib::run(argc, argv);
  // Nothing runs at exit: background tasks may still hold the state, so the
  // process ends here without tearing down what they use. Committed data is
  // already durable in the database.
  std::fflush(nullptr);
  _exit(code);
}
