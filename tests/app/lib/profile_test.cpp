/*
 * Pins down how the app identifier follows from a test profile name, how the data directory
 * follows from environment variables, and when the thumbnail cache is emptied. The first two
 * functions take their input as arguments, so no test here changes the real environment; the cache
 * test works on real files in a TempDir.
 */
#include "app/lib/profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/lib/thumb_cache.h"
#include "tests/support/temp_dir.h"

namespace app_lib_profile_test {

namespace {

TEST(ProfileTest, TestProfileRule) {
  const std::string base = "com.velthorn.app";
  // An unusable name gives the plain base identifier, not an error.
  const struct {
    const char* value;
    std::string identifier;
  } cases[] = {
      {nullptr, base}, {"a", base + ".qa-a"}, {"Run-7", base + ".qa-Run-7"},
      {"", base},      {"qa_1", base},        {"qa.1", base},
      {" a", base},    {"qé", base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(lib::profile::identifier(c.value), c.identifier);
  }
  // 48 characters is the longest name accepted; a 49th makes the whole name unusable instead of
  // being cut off.
  const std::string len48(48, 'x'), len49(49, 'x');
  EXPECT_EQ(lib::profile::identifier(len48.c_str()), base + ".qa-" + len48);
  EXPECT_EQ(lib::profile::identifier(len49.c_str()), base);
}

TEST(ProfileTest, DataDirFollowsXdgThenHome) {
  std::map<std::string, std::string> env;
  // The returned pointer refers to the string inside env, so it holds only until that entry
  // changes.
  auto lookup = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  EXPECT_FALSE(lib::profile::data_dir("id", lookup).ok());
  env["HOME"] = "/home/u";
  EXPECT_EQ(*lib::profile::data_dir("id", lookup), "/home/u/.local/share/id");
  env["XDG_DATA_HOME"] = "relative";  // not absolute: ignored
  EXPECT_EQ(*lib::profile::data_dir("id", lookup), "/home/u/.local/share/id");
  env["XDG_DATA_HOME"] = "/data";
  EXPECT_EQ(*lib::profile::data_dir("id", lookup), "/data/id");
}

TEST(ThumbCacheTest, EmptiesTheCacheOnlyAbove800Entries) {
  testing_support::TempDir dir;
  const auto cache = dir / "thumb_cache";
  lib::prune_thumb_cache(cache);  // missing: nothing happens
  std::filesystem::create_directory(cache);
  // 799 files and "sub" make 800 entries, which are kept. The 801st removes the whole directory,
  // not just the surplus.
  for (int i = 0; i < 799; ++i) std::ofstream(cache / (std::to_string(i) + ".jpg")) << "x";
  std::filesystem::create_directory(cache / "sub");  // directories count too
  lib::prune_thumb_cache(cache);
  EXPECT_TRUE(std::filesystem::exists(cache / "sub"));
  std::ofstream(cache / "801.jpg") << "x";
  lib::prune_thumb_cache(cache);
  EXPECT_FALSE(std::filesystem::exists(cache));
}

}  // namespace

}  // namespace app_lib_profile_test
