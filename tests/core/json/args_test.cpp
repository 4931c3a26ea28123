/*
 * Checks how a command's arguments are read from a JSON payload and how failures turn into the
 * reply text the caller sees. Most tests parse a literal with nlohmann, convert it to the
 * project's own value type and ask for an argument by command name and key. The replies are
 * compared word for word, so a change in their wording has to be made here too. The last tests
 * cover the conversion itself, with its number kinds, member order and depth limit.
 */
#include "core/json/args.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/from_nlohmann.h"
#include "tests/core/json/sample_records.h"

namespace core_json_args_test {

namespace {

using json::args::Payload;

// Malformed text makes the parser throw, so a mistake in a test's literal fails that test and is
// not taken for an argument error.
Payload payload(std::string_view text) {
  return Payload(json::from_nlohmann(nlohmann::json::parse(text)).value());
}

TEST(ArgsTest, ReadsArgumentsByTheirKeys) {
  const Payload call = payload(R"({"articleId":5,"read":true,"scope":{"feed_id":3}})");
  const auto article_id = json::args::required<std::int64_t>(call, "set_read", "articleId");
  ASSERT_TRUE(article_id.ok()) << article_id.reply();
  EXPECT_EQ(article_id.value(), 5);
  EXPECT_TRUE(json::args::required<bool>(call, "set_read", "read").value());
  EXPECT_EQ(json::args::required<sample::Scope>(call, "list_articles", "scope").value().feed_id, 3);
}

// A missing key and an explicit null are both a success without a value, not a failure. The last
// check makes sure that a present negative number comes through unchanged.
TEST(ArgsTest, OptionalArgumentsAbsentOrNullHaveNoValue) {
  for (const std::string_view text : {"{}", R"({"folderId":null})"}) {
    SCOPED_TRACE(text);
    const auto folder_id = json::args::optional<std::int64_t>(payload(text), "move", "folderId");
    ASSERT_TRUE(folder_id.ok()) << folder_id.reply();
    EXPECT_FALSE(folder_id.value().has_value());
  }
  EXPECT_EQ(
      json::args::optional<std::int64_t>(payload(R"({"folderId":-2})"), "move", "folderId").value(),
      -2);
}

TEST(ArgsTest, FailuresBecomeTheCommandsReplyText) {
  const auto required_id = [](std::string_view text) {
    return json::args::required<std::int64_t>(payload(text), "set_read", "articleId").reply();
  };
  EXPECT_EQ(required_id(R"({"read":true})"),
            "invalid args `articleId` for command `set_read`: command set_read missing required "
            "key articleId");
  // An array payload has no keys, so it is reported as a missing key and not as a wrong type.
  EXPECT_EQ(required_id("[5]"),
            "invalid args `articleId` for command `set_read`: command set_read missing required "
            "key articleId");
  // Null counts as absent only for optional arguments. For a required one the key is present and
  // its value has the wrong type, so the message differs from that for a missing key.
  EXPECT_EQ(required_id(R"({"articleId":null})"),
            "invalid args `articleId` for command `set_read`: invalid type: null, expected i64");
  EXPECT_EQ(
      json::args::optional<std::int64_t>(payload(R"({"folderId":"7"})"), "move_feed", "folderId")
          .reply(),
      R"(invalid args `folderId` for command `move_feed`: invalid type: string "7", expected i64)");
  // The fault lies in the member `unread`, yet the reply names the argument `scope`: failures
  // inside a record are reported under the argument that holds it.
  EXPECT_EQ(json::args::required<sample::Scope>(payload(R"({"scope":{"unread":null}})"),
                                                "list_articles", "scope")
                .reply(),
            "invalid args `scope` for command `list_articles`: invalid type: null, expected a "
            "boolean");
  EXPECT_EQ(json::args::required<sample::SignedFeed>(payload(R"({"feed":["a","b","c"]})"),
                                                     "download_ui_update", "feed")
                .reply(),
            "invalid args `feed` for command `download_ui_update`: invalid length 3, expected "
            "fewer elements in array");
}

// A bytes payload has no keys to look up, so even an optional argument fails here instead of
// counting as absent.
TEST(ArgsTest, BytesPayloadRefusesEveryArgument) {
  const Payload bytes = Payload::raw_bytes();
  const std::string expected =
      "invalid args `dataBase64` for command `import_opml`: command import_opml expected a value "
      "for key dataBase64 but the IPC call used a bytes payload";
  EXPECT_EQ(json::args::required<std::string>(bytes, "import_opml", "dataBase64").reply(),
            expected);
  EXPECT_EQ(json::args::optional<std::string>(bytes, "import_opml", "dataBase64").reply(),
            expected);
}

TEST(ArgsTest, ParsedPayloadKeepsTheLastOfRepeatedKeys) {
  // nlohmann replaces a repeated key, so no duplicate-field failure can arise.
  const auto scope = json::args::required<sample::Scope>(
      payload(R"({"scope":{"unread":true,"unread":false,"feed_id":1}})"), "list_articles", "scope");
  ASSERT_TRUE(scope.ok()) << scope.reply();
  EXPECT_FALSE(scope.value().unread);
}

TEST(FromNlohmannTest, KeepsNumberKindsAndMemberOrder) {
  using json::Value;
  // Parsed as ordered_json because the default nlohmann type sorts members by key, which would put
  // "a" first and hide whether the conversion keeps the source order.
  const Value converted =
      json::from_nlohmann(
          nlohmann::ordered_json::parse(
              R"({"z":1,"i":-1,"f":1.5,"s":"中","b":true,"n":null,"a":[{}],"big":18446744073709551615})"))
          .value();
  // Non-negative whole numbers become counts and negative ones integers. The last member is the
  // largest unsigned 64-bit value, which a signed integer could not hold and a double would round.
  const Value expected = Value::object({
      {"z", Value::count(1), 0},
      {"i", Value::integer(-1), 0},
      {"f", Value::floating(1.5), 0},
      {"s", Value::string("中"), 0},
      {"b", Value::boolean(true), 0},
      {"n", Value(), 0},
      {"a", Value::array({Value::object({})}), 0},
      {"big", Value::count(18446744073709551615u), 0},
  });
  EXPECT_EQ(converted, expected);
}

// 128 levels must still convert and 100,000 must give an error, not exhaust the stack. The text is
// parsed before the conversion sees it, so the refusal comes from from_nlohmann and not from the
// parser.
TEST(FromNlohmannTest, RefusesNestingDeeperThanTheReader) {
  const auto nested = [](int levels) {
    return nlohmann::json::parse(std::string(levels, '[') + std::string(levels, ']'));
  };
  EXPECT_TRUE(json::from_nlohmann(nested(128)).ok());
  const Result<json::Value> deep = json::from_nlohmann(nested(100'000));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded");
}

}  // namespace

}  // namespace core_json_args_test
