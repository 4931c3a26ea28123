/*
 * Checks which user-supplied patterns compile, how size limits apply and where a dollar sign
 * matches. Refusal shows up as a null pointer from compile_user, so the tables and limit checks
 * compare against null.
 */
#include "core/util/regex.h"

#include <gtest/gtest.h>

#include <string>

namespace core_util_regex_test {

namespace {

using util::regex::Regex;

TEST(UserPatternTest, RefusesWhatDoesNotCompileOrNeedsBacktracking) {
  // The pair brackets the default nesting limit: 250 levels compile and 251 do not.
  const std::string nested = std::string(251, '(') + "a" + std::string(251, ')');
  const std::string shallow = std::string(250, '(') + "a" + std::string(250, ')');
  const struct {
    std::string pattern;
    bool compiles;
  } cases[] = {
      {"(Rust", false},
      {"a{2,1}", false},
      {"(?=a)b", false},
      {"(?!a)b", false},
      {"(?<=a)b", false},
      {"(?<!a)b", false},
      {"(*pla:a)b", false},
      {"(a)\\1", false},
      {"(?<n>a)\\k<n>", false},
      {"(?P<n>a)(?P=n)", false},
      {"(?>a+)b", false},
      {"(a|(?R))", false},
      {"(a)(?1)", false},
      {"(a)(?-1)", false},
      {"(?(1)a|b)", false},
      {"(?C1)a", false},
      {"(*FAIL)", false},
      {"\\Q(?=\\E", false},
      {nested, false},
      {shallow, true},
      // Escaped and bracketed parentheses are plain characters.
      {"\\(?=", true},
      {"[(?=]", true},
      {"[](?=]", true},
      {"(?-i)a(?P<name>b)(?<other>c)(?:d)(?i:e)(?#note)", true},
      {"", true},
  };
  for (const auto& c : cases) {
    // Trims the trace, as the nested pattern is 503 characters long.
    SCOPED_TRACE(c.pattern.substr(0, 24));
    EXPECT_EQ(Regex::compile_user(c.pattern) != nullptr, c.compiles);
  }
}

TEST(UserPatternTest, CompiledSizeLimitHolds) {
  const std::string pattern = "(abc|def|ghi){1,200}";
  ASSERT_NE(Regex::compile_user(pattern), nullptr);
  // Nesting stays at 250, so the refusal comes from the byte limit alone: these 20 characters of
  // pattern need more than 1024 bytes once compiled.
  EXPECT_EQ(Regex::compile_user(pattern, {.nesting = 250, .compiled_bytes = 1024}), nullptr);
}

TEST(UserPatternTest, DollarIsTheVeryEndUnlessMultiLine) {
  // A user pattern's dollar does not match before a trailing newline, whereas the directly
  // constructed Regex at the end of this test does accept "the end\n".
  EXPECT_FALSE(Regex::compile_user("end$")->find("the end\n"));
  EXPECT_TRUE(Regex::compile_user("end$")->find("the end"));
  EXPECT_TRUE(Regex::compile_user("(?m)end$")->find("the end\nnext"));
  // Fixed patterns keep their own rule.
  EXPECT_TRUE(Regex("end$").find("the end\n"));
}

}  // namespace

}  // namespace core_util_regex_test
