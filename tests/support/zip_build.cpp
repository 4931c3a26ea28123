/*
 * Collects a ZIP archive in memory through a sink that appends each chunk the writer emits to one
 * vector.
 */
#include "tests/support/zip_build.h"

#include <gtest/gtest.h>

#include "core/zip/zip.h"

namespace testing_support {

std::vector<std::uint8_t> zip_of(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::uint8_t> out;
  zip::Writer writer(
      [&](std::span<const std::uint8_t> b) -> Result<void> {
        out.insert(out.end(), b.begin(), b.end());
        return error::ok();
      },
      1700000000);
  // EXPECT rather than ASSERT, which needs a void function; a failed add does not stop the later
  // ones.
  for (const auto& [name, data] : files) EXPECT_TRUE(writer.add(name, data).ok()) << name;
  EXPECT_TRUE(writer.finish().ok());
  return out;
}

}  // namespace testing_support
