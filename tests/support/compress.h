// Compressed bodies for tests that check content decoding.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

std::string gzip(std::string_view data);
std::string brotli(std::string_view data);

}  // namespace testing_support
