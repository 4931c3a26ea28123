#include "core/util/util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <random>
#include <vector>

#include "core/util/utf8.h"

namespace core_util_util_test {

namespace {

class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override { util::test_only_set_clock(nullptr); }
  void set_clock(std::int64_t nanos) {
    util::test_only_set_clock([nanos] { return nanos; });
  }
};

TEST_F(ClockTest, ReadsWholeSecondsAndZeroBeforeTheEpoch) {
  const struct {
    std::int64_t nanos;
    std::int64_t seconds;
  } cases[] = {
      {900'000'000, 0},     // 1970-01-01T00:00:00.9Z
      {-1'000'000'000, 0},  // 1969-12-31T23:59:59Z
      {-1, 0},
      {1'000'000'000LL * 1'000'000'000LL, 1'000'000'000},  // 2001-09-09T01:46:40Z
      {1'000'000'000LL * 1'000'000'000LL + 999'999'999, 1'000'000'000},
  };
  for (const auto& c : cases) {
    set_clock(c.nanos);
    EXPECT_EQ(util::unix_now(), c.seconds) << c.nanos;
  }
}

TEST(CivilTimeTest, AgreesWithGmtime) {
  std::mt19937_64 random(7);
  std::vector<std::int64_t> times = {0,         -1,         86399,        86400,       -86400,
                                     951782400, 4107542399, -62135596800, 253402300799};
  for (int i = 0; i < 2000; ++i)
    times.push_back(static_cast<std::int64_t>(random() % 40'000'000'000ULL) - 20'000'000'000LL);
  for (const std::int64_t t : times) {
    SCOPED_TRACE(t);
    const std::time_t raw = static_cast<std::time_t>(t);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&raw, &tm), nullptr);
    const util::CivilTime c = util::civil_time_utc(t);
    EXPECT_EQ(c.year, tm.tm_year + 1900LL);
    EXPECT_EQ(c.month, static_cast<unsigned>(tm.tm_mon + 1));
    EXPECT_EQ(c.day, static_cast<unsigned>(tm.tm_mday));
    EXPECT_EQ(c.seconds, static_cast<unsigned>(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec));
  }
}

TEST(ToHexTest, LowerCaseTwoDigitsPerByte) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(util::to_hex(bytes), "000fa0ff");
  EXPECT_EQ(util::to_hex(std::vector<std::uint8_t>{}), "");
  EXPECT_EQ(util::to_hex(std::string_view("\x01Z")), "015a");
}

TEST(AsciiCaseTest, FoldsOnlyAToZ) {
  // The neighbours of A and Z and the bytes of "ÉẞK" (U+00C9, U+1E9E, the
  // Kelvin sign) must come out unchanged.
  EXPECT_EQ(util::ascii_lower("@AZ[`az{ Text/HTML"), "@az[`az{ text/html");
  EXPECT_EQ(util::ascii_lower("\xC3\x89\xE1\xBA\x9E\xE2\x84\xAA"),
            "\xC3\x89\xE1\xBA\x9E\xE2\x84\xAA");
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {{"Content-Type", "content-TYPE", true},
               {"ab", "abc", false},
               {"[", "{", false},  // differ by 32 but are not letters
               {"\xC3\x89", "\xC3\xA9", false},
               {"", "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(util::ascii_iequals(c.a, c.b), c.equal);
  }
}

TEST(Utf8Test, InvalidSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(util::utf8::to_valid("a\xff"
                                 "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(util::utf8::to_valid("\xE4\xB8"), "\xEF\xBF\xBD");  // truncated 中
  EXPECT_EQ(util::utf8::to_valid("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(util::utf8::is_valid("中文 \xEF\xBF\xBD"));
  EXPECT_EQ(util::utf8::count_scalars("中文ab"), 4u);
}

// The validator skips ASCII and checks long texts many bytes at a time; the
// decoder goes one sequence at a time. They must agree on every sequence of
// up to four bytes drawn from the edges of the well-formed ranges, wherever
// it sits against the blocks the validator reads, and at the very end.
TEST(Utf8Test, IsValidAgreesWithTheDecoderAtEveryBlockEdge) {
  const auto decodes_cleanly = [](std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t start = pos;
      if (util::utf8::decode(text, pos) == util::utf8::kReplacement &&
          text.substr(start, pos - start) != "\xEF\xBF\xBD")
        return false;
    }
    return true;
  };
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                                 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  // Pieces of four bytes only start at F0: those of shorter leads are
  // shorter pieces followed by more bytes, checked already.
  std::vector<std::string> pieces = {""};
  for (std::size_t length = 1; length <= 4; ++length) {
    const std::size_t before = pieces.size();
    for (std::size_t i = 0; i < before; ++i) {
      if (pieces[i].size() != length - 1) continue;
      if (length == 4 && static_cast<unsigned char>(pieces[i][0]) < 0xF0) continue;
      for (unsigned char b : edges) pieces.push_back(pieces[i] + static_cast<char>(b));
    }
  }
  // A well-formed character of each length leads some texts, so that a
  // piece also follows a sequence rather than ASCII. What comes before the
  // piece is well-formed, so the piece alone decides.
  const std::string leads[] = {"", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
  const std::string tail(40, 'z');
  std::string text;
  for (const std::string& piece : pieces) {
    const bool valid_at_end = decodes_cleanly(piece);
    const bool valid = decodes_cleanly(piece + tail);
    for (const std::size_t at : {0u, 14u, 29u, 31u, 63u, 94u}) {
      for (const std::string& lead : leads) {
        text.assign(at, 'a');
        text += lead;
        text += piece;
        ASSERT_EQ(util::utf8::is_valid(text), valid_at_end) << "at " << at << ": " << text;
        text += tail;
        ASSERT_EQ(util::utf8::is_valid(text), valid) << "at " << at << ": " << text;
      }
    }
  }
}

TEST(Utf8Test, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(util::utf8::trim("\u3000 新闻\t\u00a0"), "新闻");
  EXPECT_EQ(util::utf8::trim("a b"), "a b");
  EXPECT_EQ(util::utf8::trim("\u200b x"), "\u200b x");  // ZERO WIDTH SPACE is not White_Space
  EXPECT_EQ(util::utf8::trim("   "), "");
}

TEST(Utf8Test, AppendWordsPartsWordsByOneSpace) {
  struct Case {
    std::string before, text, after;
  };
  const Case cases[] = {
      {"", "a b c", "a b c"},
      {"", "  a \t\n b  ", "a b"},
      {"x", "a b", "x a b"},
      {"x", " \u3000 ", "x"},
      {"", "", ""},
      {"", "a \u00a0b", "a b"},  // a plain space, then one that is not plain
      {"", "a\u2028b \u3000 c", "a b c"},
      {"", "新闻 标题\u3000正文", "新闻 标题 正文"},
      {"", "a \xff b\xc2", "a \xff b\xc2"},  // broken bytes stay in their words
      {"", "\u200b x", "\u200b x"},          // ZERO WIDTH SPACE is not White_Space
      {"", "end ", "end"},
  };
  for (const Case& c : cases) {
    std::string out = c.before;
    util::utf8::append_words(out, c.text);
    EXPECT_EQ(out, c.after) << c.text;
  }
}

TEST(Utf8Test, FirstScalarsCutsBetweenCharacters) {
  EXPECT_EQ(util::utf8::first_scalars("中文ab", 1), "中");
  EXPECT_EQ(util::utf8::first_scalars("中文ab", 3), "中文a");
  EXPECT_EQ(util::utf8::first_scalars("中文ab", 9), "中文ab");
  EXPECT_EQ(util::utf8::first_scalars("ab", 0), "");
}

TEST(SaturatingArithmetic, ClampsAtBothEnds) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(util::saturating_mul(max, 3600), max);
  EXPECT_EQ(util::saturating_mul(min, 3600), min);
  EXPECT_EQ(util::saturating_mul(-3600, min), max);
  EXPECT_EQ(util::saturating_mul(-2, 3600), -7200);
  EXPECT_EQ(util::saturating_sub(1'700'000'000, min), max);
  EXPECT_EQ(util::saturating_sub(-1'700'000'000, max), min);
  EXPECT_EQ(util::saturating_sub(1'700'000'000, 7200), 1'700'000'000 - 7200);
  EXPECT_EQ(util::saturating_add(1'700'000'000, max), max);
  EXPECT_EQ(util::saturating_add(-1, min), min);
  EXPECT_EQ(util::saturating_add(1'700'000'000, min), 1'700'000'000 + min);
}

}  // namespace

}  // namespace core_util_util_test
