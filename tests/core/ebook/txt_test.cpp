#include "core/ebook/txt.h"

#include <gtest/gtest.h>

namespace core_ebook_txt_test {

namespace {

TEST(FirstNonblankLineTest, SkipsBlankLinesAndTrims) {
  EXPECT_EQ(ebook::txt::first_nonblank_line("\r\n  \n  Chapter 1  \r\nmore"), "Chapter 1");
  EXPECT_EQ(ebook::txt::first_nonblank_line(" \t\n\n  \n"), std::nullopt);
  EXPECT_EQ(ebook::txt::first_nonblank_line(""), std::nullopt);
  EXPECT_EQ(ebook::txt::first_nonblank_line("\u3000第一章\r\r"), "第一章");
  EXPECT_EQ(ebook::txt::first_nonblank_line("last"), "last");
}

}  // namespace

}  // namespace core_ebook_txt_test
