/*
 * Holds the two macro paths as strings, built on first call, returned by reference.
 */
#include "tests/support/paths.h"

namespace testing_support {

const std::string& fixtures_dir() {
  static const std::string dir = TL_FIXTURES_DIR;
  return dir;
}

const std::string& program_path() {
  static const std::string path = TL_PROGRAM;
  return path;
}

}  // namespace testing_support
