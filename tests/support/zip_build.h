// Small in-memory archives for reader tests: each file deflated, in order.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// The archive of `files` (name, content); a writer failure is a test failure.
std::vector<std::uint8_t> zip_of(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace testing_support
