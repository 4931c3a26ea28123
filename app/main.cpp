#include <cstdio>
#include <cstring>

#include "app/lib/setup.h"
#include "core/version.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Tessaloom %s\n", version::kVersion);
    return 0;
  }
  return lib::run(argc, argv);
}
