// Independent readers of the ZIP archives the tests write: Info-ZIP's
// `unzip -t` and Python's zipfile (with PyYAML for Markdown front matter,
// see tests/fixtures/zip/read_zip.py).
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// The exit status of `unzip -tqq archive` (0: every entry tests fine), or -1
// when unzip could not be run.
int unzip_test_status(const std::filesystem::path& archive);

// read_zip.py's JSON text for the archive; records a test failure and returns
// "null" when Python fails.
// With `names_only`, just the JSON array of entry names (quick on large archives).
std::string python_zip_reading(const std::filesystem::path& archive, bool names_only = false);

}  // namespace testing_support
