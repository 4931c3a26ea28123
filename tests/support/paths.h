// Where the test programs find the tree's fixtures and the built program. The paths
// are compiled into one source file only: a define on every test file would make a
// clone of the tree at another path miss the compiler cache for all of them.
#pragma once

#include <string>

namespace testing_support {

// tests/fixtures of the source tree, without a trailing slash.
const std::string& fixtures_dir();
// The built tessaloom program; only app_tests has it built first.
const std::string& program_path();

}  // namespace testing_support
