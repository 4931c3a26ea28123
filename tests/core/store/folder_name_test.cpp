/*
 * Checks how normalize_name trims a folder name and refuses an empty or overlong one, without
 * needing a database.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/error/error.h"
#include "core/store/folders.h"

namespace core_store_folder_name_test {

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(FolderNameTest, TrimsAndCountsScalarsAfterTrimming) {
  const struct {
    const char* name;
    std::string entered;
    const char* result;  // stored name, or the user message
  } cases[] = {
      {"blanks", "   ", "文件夹名无效: 名称不能为空"},
      {"empty", "", "文件夹名无效: 名称不能为空"},
      {"ideographic spaces", "\u3000\u3000", "文件夹名无效: 名称不能为空"},
      {"trimmed", "  新闻  ", "新闻"},
      {"inner space kept", " a  b ", "a  b"},
      {"61 CJK", repeat("文", 61), "文件夹名无效: 名称过长（上限 60 字符）"},
      {"61 ascii", repeat("a", 61), "文件夹名无效: 名称过长（上限 60 字符）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store::folders::normalize_name(c.entered);
    EXPECT_EQ(r.ok() ? *r : error::error_message(r.error()), c.result);
  }
  // Each of these characters takes three bytes in UTF-8, so a limit of 60 bytes would wrongly
  // refuse the name.
  const std::string sixty = repeat("文", 60);  // 180 bytes
  EXPECT_EQ(*store::folders::normalize_name(sixty), sixty);
  // Trimming comes before counting: 2 + 60 + 1 = 63 characters are entered, and the remaining 60
  // are accepted.
  EXPECT_EQ(*store::folders::normalize_name("  " + sixty + "\u3000"), sixty);
}

}  // namespace

}  // namespace core_store_folder_name_test
