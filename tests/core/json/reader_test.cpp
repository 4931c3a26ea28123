#include "core/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "core/json/writer.h"

namespace core_json_reader_test {

namespace {

using json::Value;

// "{text} at line {l} column {c}", the way the failure reaches the interface.
std::string failure_of(std::string_view text) {
  const Result<Value> parsed = json::reader::parse(text);
  if (parsed.ok()) return "accepted";
  const Error& e = parsed.error();
  if (!e.json_position()) return e.text() + " without position";
  return e.text() + " at line " + std::to_string(e.json_position()->line) + " column " +
         std::to_string(e.json_position()->column);
}

TEST(ReaderTest, SyntaxFailuresNameTheFaultAndItsPosition) {
  const struct {
    std::string_view input;
    std::string_view failure;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u00", "EOF while parsing a string at line 1 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1 , }", "trailing comma at line 1 column 10"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[tru", "EOF while parsing a value at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e309]", "number out of range at line 1 column 9"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"{\"k\xe4\":1}", "invalid unicode code point at line 1 column 5"},
      {"[\n  1,\n  2\n  3]", "expected `,` or `]` at line 4 column 3"},
      {"{\n\"a\": 1,\n}", "trailing comma at line 3 column 1"},
      {"[\n", "EOF while parsing a list at line 2 column 0"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(failure_of(c.input), c.failure);
  }
}

TEST(ReaderTest, NestingStopsAfter128Levels) {
  const std::string deepest = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(json::reader::parse(deepest).ok());
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 128; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(128, '}');
    return s;
  }();
  EXPECT_TRUE(json::reader::parse(objects).ok());
  EXPECT_EQ(failure_of(std::string(129, '[') + std::string(129, ']')),
            "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(failure_of("{\"a\":" + objects + "}"), "recursion limit exceeded at line 1 column 641");
}

TEST(ReaderTest, NumbersKeepTheirIntegerOrFloatNature) {
  const struct {
    std::string_view input;
    Value expected;
  } cases[] = {
      {"0", Value::count(0)},
      {"18446744073709551615", Value::count(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", Value::floating(18446744073709551616.0)},
      {"-1", Value::integer(-1)},
      {"-9223372036854775808", Value::integer(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", Value::floating(-9223372036854775809.0)},
      {"1.0", Value::floating(1.0)},
      {"1E2", Value::floating(100.0)},
      {"2.5e-3", Value::floating(0.0025)},
      {"1e-400", Value::floating(0.0)},
      {"0e99999999999", Value::floating(0.0)},
      {"0.000e400", Value::floating(0.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Result<Value> parsed = json::reader::parse(c.input);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(*parsed, c.expected);
  }
  const Result<Value> negative_zero = json::reader::parse("-0");
  ASSERT_TRUE(negative_zero.ok());
  ASSERT_EQ(negative_zero->type(), Value::Type::kFloat);
  EXPECT_TRUE(std::signbit(negative_zero->as_float()));
}

TEST(ReaderTest, StringsDecodeEscapesAndKeepUtf8) {
  const Result<Value> parsed =
      json::reader::parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e2d\ud83d\ude00", "中文😀", "\u0000"])");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  const Value::Array& strings = parsed->as_array();
  EXPECT_EQ(strings[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(strings[1].as_string(), "é中😀");
  EXPECT_EQ(strings[2].as_string(), "中文😀");
  EXPECT_EQ(strings[3].as_string(), std::string(1, '\0'));
}

TEST(ReaderTest, ValuesRememberWhereTheyStood) {
  const std::string_view text = "{\"a\" : [1, true],\n \"a\":\"x\"}";
  const Result<Value> parsed = json::reader::parse(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  const Value::Object& members = parsed->as_object();
  ASSERT_EQ(members.size(), 2u);  // duplicates are kept
  EXPECT_EQ(members[0].key_end, 5u);
  EXPECT_EQ(members[0].value.text_begin(), 7u);
  EXPECT_EQ(members[0].value.text_end(), 16u);
  EXPECT_EQ(members[0].value.as_array()[1].text_end(), 15u);
  EXPECT_EQ(members[1].key_end, 22u);
  EXPECT_EQ(parsed->text_end(), text.size());
  EXPECT_EQ(parsed->find("a")->as_string(), "x");
  const error::JsonPosition second = json::position_at(text, members[1].key_end);
  EXPECT_EQ(second.line, 2u);
  EXPECT_EQ(second.column, 4u);
}

// Documents where our reader and nlohmann must agree; written back by our
// writer, they must read as the same document again.
TEST(ReaderTest, AgreesWithNlohmannOnValidDocuments) {
  const std::string_view documents[] = {
      "null",
      "true",
      " false ",
      "0",
      "-1",
      "12345678901234567890",
      "-9223372036854775808",
      "3.25",
      "-0.5e-3",
      "1E+2",
      "6.02214076e23",
      "\"\"",
      "\"a/b\\/c\"",
      "\"\\u00e9\\ud83d\\ude00 中文 \\\" \\\\ \\t\"",
      "[]",
      "{}",
      "[[],[{}],{\"\":[]}]",
      "{\"id\":1,\"title\":\"T\",\"tags\":[\"x\",\"y\"],\"n\":null,\"f\":1.5,\"ok\":false}",
      "\t[ 1 ,\r\n 2 ]\n",
      "{\"a\":{\"b\":{\"c\":[1,[2,[3]]]}}}",
      "[1.7976931348623157e308, 5e-324, 0.1, 100]",
      "{\"emoji\":\"😀\",\"ctl\":\"\\u0001\\u001f\"}",
  };
  for (const std::string_view document : documents) {
    SCOPED_TRACE(document);
    const Result<Value> ours = json::reader::parse(document);
    ASSERT_TRUE(ours.ok()) << ours.error().text();
    std::string written;
    json::writer::write_value(written, *ours);
    const nlohmann::json expected = nlohmann::json::parse(document);
    EXPECT_EQ(nlohmann::json::parse(written), expected) << written;
    EXPECT_EQ(expected.dump(), nlohmann::json::parse(written).dump());
  }
}

TEST(ReaderTest, AgreesWithNlohmannOnRejectedDocuments) {
  const std::string_view documents[] = {
      "",          "[",         "]",           "{",           "[1,]",     "{\"a\":1,}", "[1 2]",
      "{\"a\" 1}", "{1:2}",     "01",          "1.",          ".5",       "+1",         "1e",
      "-",         "tru",       "nul",         "True",        "NaN",      "Infinity",   "'a'",
      "\"\\x\"",   "\"a\x01\"", "\"\\ud800\"", "\"\\udc00\"", "\"\xff\"", "1 2",        "[]]",
      "{}}",       "/* c */ 1", "[1,,2]",      "\"abc",
  };
  for (const std::string_view document : documents) {
    SCOPED_TRACE(document);
    EXPECT_FALSE(json::reader::parse(document).ok());
    EXPECT_FALSE(nlohmann::json::accept(document));
  }
}

}  // namespace

}  // namespace core_json_reader_test
