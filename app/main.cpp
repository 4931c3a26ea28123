#include <cstdio>

#include "core/version.h"

int main() {
  std::printf("Tessaloom %s\n", version::kVersion);
  return 0;
}
