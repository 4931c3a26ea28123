#include "core/json/writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/json/value.h"

namespace core_json_writer_test {

namespace {

using json::writer::write_decimal;
using json::writer::write_text;

std::string decimal(double value) {
  std::string out;
  write_decimal(out, value);
  return out;
}

std::string text(std::string_view value) {
  std::string out;
  write_text(out, value);
  return out;
}

TEST(WriterTest, WritesWholeNumbersAndFlags) {
  std::string out;
  json::writer::write_integer(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  json::writer::write_integer(out, -1);
  out += ' ';
  json::writer::write_count(out, std::numeric_limits<std::uint64_t>::max());
  out += ' ';
  json::writer::write_flag(out, true);
  out += ' ';
  json::writer::write_flag(out, false);
  out += ' ';
  json::writer::write_null(out);
  EXPECT_EQ(out, "-9223372036854775808 -1 18446744073709551615 true false null");
}

TEST(WriterTest, DecimalsUseShortestDigitsInTheirLayout) {
  const struct {
    double value;
    const char* written;
  } cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e16"},
      {1.2345678901234567e16, "1.2345678901234568e16"},
      {1e20, "1e20"},
      {1.5e300, "1.5e300"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e-7, "1e-7"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(decimal(c.value), c.written);
  }
}

TEST(WriterTest, DecimalsReadBackToTheSameValue) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    const std::string written = decimal(value);
    double back = 0;
    const auto r = std::from_chars(written.data(), written.data() + written.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << written;
    ASSERT_EQ(r.ptr, written.data() + written.size()) << written;
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << written;
  }
}

TEST(WriterTest, TextEscapesOnlyQuotesBackslashesAndControls) {
  const struct {
    const char* name;
    std::string_view input;
    std::string_view written;
  } cases[] = {
      {"mixed", "a\"b\\c\td\x01\xe4\xb8\xad\xe6\x96\x87", "\"a\\\"b\\\\c\\td\\u0001中文\""},
      {"named", "\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"other controls", std::string_view("\0\x0b\x1f", 3), "\"\\u0000\\u000b\\u001f\""},
      {"kept", "/\x7f\xf0\x9f\x98\x80\xc3\xa9", "\"/\x7f😀é\""},
      {"empty", "", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.input), c.written);
  }
}

TEST(WriterTest, IllFormedUtf8BecomesReplacementCharacters) {
  const struct {
    const char* name;
    std::string_view input;
    std::string_view written;
  } cases[] = {
      {"stray byte",
       "a\xff"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"cut sequence", "\xe4\xb8", "\"\xEF\xBF\xBD\""},
      {"cut then ascii", "\xe4\xb8q", "\"\xEF\xBF\xBDq\""},
      {"surrogate", "\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong", "\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.input), c.written);
  }
}

TEST(WriterTest, ValuesAreCompactAndKeepMemberOrderAndDuplicates) {
  using json::Value;
  const Value document = Value::object({
      {"b", Value::array({Value::integer(-1), Value::count(2), Value::floating(3.0)}), 0},
      {"a", Value(), 0},
      {"b", Value::object({{"x\"", Value::string("\n"), 0}}), 0},
      {"e", Value::array({}), 0},
      {"t", Value::boolean(true), 0},
  });
  std::string out;
  json::writer::write_value(out, document);
  EXPECT_EQ(out, R"({"b":[-1,2,3.0],"a":null,"b":{"x\"":"\n"},"e":[],"t":true})");
}

}  // namespace

}  // namespace core_json_writer_test
