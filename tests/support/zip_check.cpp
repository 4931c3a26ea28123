/*
 * Runs external ZIP readers on an archive file, recording failures through gtest and also
 * returning a value the caller can compare.
 */
#include "tests/support/zip_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/util/process.h"
#include "tests/support/paths.h"

namespace testing_support {

using namespace std::chrono_literals;

int unzip_test_status(const std::filesystem::path& archive) {
  auto out = util::process::run({"unzip", "-tqq", archive.string()}, 120s);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().text());
  // EXPECT_TRUE does not leave the function, so this return keeps the lines below from
  // dereferencing a failed result.
  if (!out.ok()) return -1;
  EXPECT_EQ(out->exit_code, 0) << out->out << out->err;
  return out->exit_code;
}

std::string python_zip_reading(const std::filesystem::path& archive, bool names_only) {
  std::vector<std::string> argv = {"/usr/bin/python3", fixtures_dir() + "/zip/read_zip.py"};
  if (names_only) argv.push_back("--names");
  argv.push_back(archive.string());
  auto out = util::process::run(argv, 120s);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().text());
  if (!out.ok()) return "null";
  EXPECT_EQ(out->exit_code, 0) << out->err;
  // On exit code 1, say, any partial stdout is dropped for "null", which still parses as JSON.
  return out->exit_code == 0 ? out->out : "null";
}

}  // namespace testing_support
