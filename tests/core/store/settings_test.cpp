/*
 * Checks how settings are kept as text rows in the settings table and read back as typed values.
 * Most reader tests plant raw text with set_setting and call the typed getter, while writer tests
 * call a setter and look at the raw text through settings::get. Tests driven by a case table share
 * one database across their cases, so they empty the table before each one. Getters return a
 * result around the value, and the leading * unwraps only that result: comparing with nullopt
 * therefore means a successful read that found nothing usable.
 */
#include "core/store/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/store/sync_schedule.h"
#include "tests/core/store/open_store.h"

namespace core_store_settings_test {

namespace {

namespace settings = store::settings;
using std::nullopt;
using std::optional;
using std::string;
using store::ProxyMode;

// Adds nothing to the base fixture; tests that need no database use the plain SettingsValueTest
// suite instead.
class SettingsTest : public testing_support::OpenStore {};

TEST_F(SettingsTest, GetGivesNoneUntilSetAndSetReplaces) {
  EXPECT_EQ(*settings::get(pool_, "never_written"), nullopt);
  ASSERT_TRUE(settings::set(pool_, "k", "one").ok());
  ASSERT_TRUE(settings::set(pool_, "k", "two").ok());
  EXPECT_EQ(*settings::get(pool_, "k"), "two");
  // Reading back "two" would not rule out a second row for the same key, so the rows are counted
  // as well.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM settings WHERE key = 'k'"), 1);
}

TEST_F(SettingsTest, ClearingWritesTextsAndNeverDeletesRows) {
  ASSERT_TRUE(settings::set_proxy_url(pool_, "http://proxy:3128").ok());
  ASSERT_TRUE(settings::set_proxy_url(pool_, nullopt).ok());
  // A cleared url reads as empty text, not as nullopt, which is what a key that was never written
  // gives.
  EXPECT_EQ(*settings::get(pool_, "proxy_url"), "");
  ASSERT_TRUE(settings::set_classify_auto(pool_, false).ok());
  EXPECT_EQ(*settings::get(pool_, "classify_auto"), "0");
  ASSERT_TRUE(settings::set_proxy_mode(pool_, ProxyMode::Off).ok());
  EXPECT_EQ(*settings::get(pool_, "proxy_mode"), "off");
}

TEST_F(SettingsTest, ProxyModeFallsBackOnTheProxyUrl) {
  // "Manual" with a capital does not count as a mode, so those rows end like a missing mode: a
  // non-blank url gives Manual, and a missing or blank one gives Auto. The lowercase "off" and
  // "auto" are decisive even when a url is stored.
  const struct {
    const char* name;
    optional<string> mode, url;
    ProxyMode expected;
  } cases[] = {
      {"capital Manual with url", "Manual", "http://p:1", ProxyMode::Manual},
      {"capital Manual without url", "Manual", nullopt, ProxyMode::Auto},
      {"capital Manual with blank url", "Manual", "   ", ProxyMode::Auto},
      {"off wins over url", "off", "http://p:1", ProxyMode::Off},
      {"auto wins over url", "auto", "http://p:1", ProxyMode::Auto},
      {"no mode, url", nullopt, "http://p:1", ProxyMode::Manual},
      {"nothing", nullopt, nullopt, ProxyMode::Auto},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM settings");
    set_setting("proxy_mode", c.mode);
    set_setting("proxy_url", c.url);
    EXPECT_EQ(*settings::proxy_mode(pool_), c.expected);
  }
}

TEST_F(SettingsTest, RefreshIntervalReadsStrictDecimalsInRange) {
  // Both bounds are inclusive: 60 and 604800 are read, 59 and 604801 are not. One leading plus is
  // allowed, but surrounding spaces, exponents and fractions are refused. The twenty-digit value
  // does not fit in 64 bits and gives none instead of being clamped to the upper bound.
  const struct {
    optional<string> stored;
    optional<std::int64_t> expected;
  } cases[] = {
      {nullopt, nullopt},  {"59", nullopt},
      {"604801", nullopt}, {"60", 60},
      {"+60", 60},         {"604800", 604800},
      {"1800 ", nullopt},  {" 1800", nullopt},
      {"-0", nullopt},     {"-60", nullopt},
      {"", nullopt},       {"+", nullopt},
      {"+-60", nullopt},   {"18e2", nullopt},
      {"1800.0", nullopt}, {"99999999999999999999", nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(no row)"));
    sql("DELETE FROM settings");
    set_setting("feed_refresh_interval", c.stored);
    EXPECT_EQ(*store::sync_schedule::load_refresh_interval(pool_), c.expected);
  }
}

TEST(SettingsValueTest, DecimalReadingCoversTheWholeSignedRange) {
  // The lowest value has a magnitude one above INT64_MAX, so a parser that read the digits as a
  // positive number and then negated it would overflow here.
  EXPECT_EQ(settings::parse_decimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(settings::parse_decimal("+9223372036854775807"), INT64_MAX);
  // One past the maximum gives none; it neither wraps nor saturates.
  EXPECT_EQ(settings::parse_decimal("9223372036854775808"), nullopt);
  EXPECT_EQ(settings::parse_decimal("--1"), nullopt);
  EXPECT_EQ(settings::parse_decimal("-"), nullopt);
  EXPECT_EQ(settings::parse_decimal("007"), 7);
}

TEST_F(SettingsTest, PreloadCountDefaultsOutsideOneToAThousand) {
  // A value out of range falls back to the default and is not moved to the nearest bound: "1001"
  // gives 20, not 1000, and "0" gives 20, not 1.
  const struct {
    optional<string> stored;
    std::int64_t expected;
  } cases[] = {{nullopt, 20}, {"0", 20},   {"1001", 20}, {"1000", 1000},
               {"1", 1},      {"abc", 20}, {"50 ", 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(no row)"));
    sql("DELETE FROM settings");
    set_setting("startup_preload_count", c.stored);
    EXPECT_EQ(*settings::startup_preload_count(pool_), c.expected);
  }
}

TEST_F(SettingsTest, FlagsAreOnOnlyForExactlyOne) {
  // Flags compare the text itself and do not parse a number: "01" is off, although parse_decimal
  // accepts leading zeros.
  const struct {
    optional<string> stored;
    bool on;
  } cases[] = {{"1", true},     {"1 ", false}, {" 1", false},   {"01", false},
               {"true", false}, {"0", false},  {nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(no row)"));
    sql("DELETE FROM settings");
    for (const char* key : {"classify_auto", "close_to_tray", "startup_preload_enabled"})
      set_setting(key, c.stored);
    EXPECT_EQ(*settings::classify_auto(pool_), c.on);
    EXPECT_EQ(*settings::close_to_tray(pool_), c.on);
    EXPECT_EQ(*settings::startup_preload_enabled(pool_), c.on);
  }
}

TEST_F(SettingsTest, ClassifyLabelsReadOnlyAnArrayOfStrings) {
  using Labels = std::vector<string>;
  // One element of the wrong type discards the whole list, so ["a",1] gives no labels rather than
  // "a" alone. Text after the closing bracket does the same, while whitespace around the array is
  // harmless. Order and duplicates are kept.
  const struct {
    optional<string> stored;
    Labels expected;
  } cases[] = {
      {nullopt, {}},      {"[]", {}},
      {"not json", {}},   {"[1]", {}},
      {R"(["a",1])", {}}, {R"({"a":"b"})", {}},
      {"null", {}},       {"", {}},
      {R"(["a"] x)", {}}, {" \n[\"a\", \"b\", \"a\"]\r\n ", {"a", "b", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(no row)"));
    sql("DELETE FROM settings");
    set_setting("classify_labels", c.stored);
    EXPECT_EQ(*settings::classify_labels(pool_), c.expected);
  }
}

TEST_F(SettingsTest, ClassifyLabelsAreWrittenCompactAndInvalidTextLeavesTheRow) {
  const std::vector<string> labels = {"x", "y"};
  ASSERT_TRUE(settings::set_classify_labels(pool_, labels).ok());
  EXPECT_EQ(*settings::get(pool_, "classify_labels"), R"(["x","y"])");

  const std::vector<string> escaped = {"a\"b\\", "科技\t/"};
  ASSERT_TRUE(settings::set_classify_labels(pool_, escaped).ok());
  // In this raw string \t is a backslash and a letter: the tab was escaped on writing, while the
  // slash and the non-ASCII characters stay as they are.
  EXPECT_EQ(*settings::get(pool_, "classify_labels"), R"(["a\"b\\","科技\t/"])");
  EXPECT_EQ(*settings::classify_labels(pool_), escaped);

  // The byte 0xff cannot occur in UTF-8, so this list has no JSON form. One bad label fails the
  // whole call, and the labels stored before it stay readable.
  const std::vector<string> broken = {"ok", "\xff"};
  auto r = settings::set_classify_labels(pool_, broken);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(error::Kind::Json));
  EXPECT_EQ(*settings::classify_labels(pool_), escaped);
}

TEST_F(SettingsTest, TaskPromptIsNoneWhenBlankAndOtherwiseUnchanged) {
  EXPECT_EQ(*settings::task_prompt(pool_, "summary"), nullopt);
  set_setting("prompt_summary", "   ");
  EXPECT_EQ(*settings::task_prompt(pool_, "summary"), nullopt);
  set_setting("prompt_summary", "  简短些 ");
  // Whitespace counts only in deciding whether the prompt is blank; the text itself comes back
  // with its spaces.
  EXPECT_EQ(*settings::task_prompt(pool_, "summary"), "  简短些 ");
}

TEST_F(SettingsTest, XAuthIsStoredProtectedAndBothOrNeither) {
  // The wrapper makes the order of steps visible in the row: " tok\n" ends as "p(tok)", so
  // trimming comes before protection.
  auto protect = [](std::string_view v) -> Result<std::string> {
    return "p(" + std::string(v) + ")";
  };
  ASSERT_TRUE(settings::set_x_auth(pool_, " tok\n", "\tc0 ", protect).ok());
  EXPECT_EQ(*settings::get(pool_, "x_auth_token"), "p(tok)");
  EXPECT_EQ(*settings::get(pool_, "x_ct0"), "p(c0)");

  // The second write fails: the first must not stay done.
  ASSERT_TRUE(store::pool::execute(pool_,
                                   "CREATE TRIGGER no_ct0 BEFORE UPDATE ON settings"
                                   " WHEN NEW.key = 'x_ct0' BEGIN SELECT RAISE(ABORT, 'no'); END")
                  .ok());
  // ABORT undoes only the statement that raised it, so the old token survives only if both writes
  // succeed or fail together. The trigger fires on updates, which is why both rows had to exist
  // first.
  EXPECT_FALSE(settings::set_x_auth(pool_, "new", "new", protect).ok());
  EXPECT_EQ(*settings::get(pool_, "x_auth_token"), "p(tok)");
  EXPECT_EQ(*settings::get(pool_, "x_ct0"), "p(c0)");

  // A protection that fails writes nothing; clearing protects nothing.
  auto failing = [](std::string_view) -> Result<std::string> { return Error::io("no key"); };
  EXPECT_FALSE(settings::set_x_auth(pool_, "a", "b", failing).ok());
  EXPECT_EQ(*settings::get(pool_, "x_auth_token"), "p(tok)");
  // The trigger has to go first, or clearing x_ct0 would be aborted too.
  ASSERT_TRUE(store::pool::execute(pool_, "DROP TRIGGER no_ct0").ok());
  ASSERT_TRUE(settings::set_x_auth(pool_, " ", "", failing).ok());
  EXPECT_EQ(*settings::get(pool_, "x_auth_token"), "");
  EXPECT_EQ(*settings::get(pool_, "x_ct0"), "");
}

TEST_F(SettingsTest, XAuthCountsOnlyAsANonBlankPair) {
  // The setter accepts half a pair and stores it; it is the reader that treats it as no
  // credentials.
  ASSERT_TRUE(
      settings::set_x_auth(pool_, "  token ", "", [](std::string_view v) -> Result<std::string> {
        return std::string(v);
      }).ok());
  EXPECT_EQ(*settings::get(pool_, "x_auth_token"), "token");
  EXPECT_EQ(*settings::x_auth(pool_), nullopt);

  // These rows bypass the setter and its trimming, so the clean pair below shows that the reader
  // trims as well.
  set_setting("x_auth_token", "  token\t");
  set_setting("x_ct0", " ct0 ");
  auto pair = *settings::x_auth(pool_);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->first, "token");
  EXPECT_EQ(pair->second, "ct0");
}

TEST_F(SettingsTest, SpeechOptionsTakeEachMemberOnlyWithItsType) {
  // Members fall back one by one: a missing or wrongly typed voice leaves the speed intact. A
  // whole number such as 2 is accepted as a speed, and JSON that is not an object gives both
  // defaults.
  const struct {
    optional<string> stored;
    string voice;
    double speed;
  } cases[] = {
      {nullopt, "alloy", 1.0},
      {R"({"voice":"nova","speed":1.5})", "nova", 1.5},
      {R"({"voice":3,"speed":"fast"})", "alloy", 1.0},
      {R"({"speed":2})", "alloy", 2.0},
      {"[1]", "alloy", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(no row)"));
    sql("DELETE FROM settings");
    set_setting("speech_options", c.stored);
    auto options = *settings::speech_options(pool_);
    EXPECT_EQ(options.voice, c.voice);
    EXPECT_EQ(options.speed, c.speed);
  }
}

TEST_F(SettingsTest, ImagePreviewDefaultIsStoredTextOrHeader) {
  EXPECT_EQ(*settings::image_preview_default(pool_), "header");
  set_setting("image_preview", "whatever");
  // Any stored text is passed on, without a check against known values.
  EXPECT_EQ(*settings::image_preview_default(pool_), "whatever");
}

TEST(SettingsValueTest, GenericKeysAcceptOnlyTheirValues) {
  // Matching is case-sensitive, and the numeric limits agree with those of the typed readers.
  // "auto" is a mode that proxy_mode() understands, yet it is refused here under the key
  // proxy_mode.
  const struct {
    const char* key;
    const char* value;
    bool accepted;
  } cases[] = {
      {"feed_refresh_interval", "60", true},   {"feed_refresh_interval", "59", false},
      {"feed_sort_mode", "added", true},       {"feed_sort_mode", "Added", false},
      {"feed_sort_dir", "desc", true},         {"feed_sort_dir", "down", false},
      {"lab_integrations", "1", true},         {"startup_preload_enabled", "2", false},
      {"startup_preload_count", "1000", true}, {"startup_preload_count", "0", false},
      {"proxy_mode", "auto", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    EXPECT_EQ(settings::is_accepted_generic_value(c.key, c.value), c.accepted);
  }
  EXPECT_TRUE(settings::is_generic_key("lab_integrations"));
  EXPECT_FALSE(settings::is_generic_key("proxy_url"));
}

TEST_F(SettingsTest, DatabaseFailureIsAnErrorNotADefault) {
  // An empty table would give Auto, so a swallowed database error would look like a normal answer;
  // closing the pool first forces the failure.
  pool_.close();
  auto r = settings::proxy_mode(pool_);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_db());
}

}  // namespace

}  // namespace core_store_settings_test
