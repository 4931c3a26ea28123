/*
 * Runs the digest commands by name against a fresh store and checks their JSON replies along with
 * the rows left in the table. Time comes from a clock the tests set by hand, so expiries can be
 * compared as exact numbers. A digest's lifetime is its range in hours times 3600, counted from
 * the moment of saving, and counted anew when a kept digest is released. Listing also deletes
 * lapsed rows, so a test that wants to inspect or change such a row has to do it before it lists.
 */
#include "app/commands/digests.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/util/util.h"
#include "tests/app/commands/command_test.h"

namespace app_commands_digests_test {

namespace {

using nlohmann::json;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

class DigestCommandsTest : public testing_support::CommandTest {
 protected:
  // The base constructor has already opened the store, so SQL can run here. The clock is fixed
  // before any command reads it, and feed 1 is the one that feedId 1 refers to in the tests.
  DigestCommandsTest() {
    commands::digests::register_digest_commands(table_);
    set_now(kNow);
    sql("INSERT INTO feeds (id, url, title, created_at) VALUES (1, 'https://a.example/f', 'A', 1)");
  }
  // The clock override outlives the fixture, so it is cleared here; otherwise a later test in the
  // same process would run at this test's time.
  ~DigestCommandsTest() override { util::test_only_set_clock({}); }

  // The clock counts nanoseconds in a signed 64-bit value, so seconds above kMax / 1'000'000'000
  // would overflow the product.
  static void set_now(std::int64_t seconds) {
    util::test_only_set_clock([seconds] { return seconds * 1'000'000'000; });
  }
  // The reply as parsed JSON, or the failure text prefixed with "failed: ".
  json reply(const std::string& name, const json& args = json::object()) {
    // A failure arrives as a JSON string, so it is parsed before the prefix goes on. A command
    // that answers nothing yields null, which is why the tests compare success with nullptr.
    auto r = call(name, args.dump());
    return r.ok ? json::parse(r.json) : json("failed: " + json::parse(r.json).get<std::string>());
  }
  json save(std::int64_t hours, bool keep = false, json feed = nullptr,
            const std::string& content = "digest") {
    return reply(
        "save_digest",
        {{"feedId", feed}, {"rangeHours", hours}, {"content", content}, {"keepForever", keep}});
  }
  // Calling this changes the table, because list_digests purges what has lapsed. The array check
  // keeps a failed reply from throwing in the loop: the test is marked failed and gets an empty
  // list.
  std::vector<std::int64_t> listed() {
    const json rows = reply("list_digests");
    EXPECT_TRUE(rows.is_array()) << rows;
    std::vector<std::int64_t> ids;
    if (rows.is_array())
      for (const auto& r : rows) ids.push_back(r["id"]);
    return ids;
  }
  // Reads the table directly, so lapsed rows are counted too and none are purged.
  std::int64_t count() { return value<std::int64_t>("SELECT COUNT(*) FROM digests"); }
};

TEST_F(DigestCommandsTest, SaveStoresTheTrimmedTextWithTheFeedTitleAndExpiry) {
  EXPECT_EQ(call("save_digest",
                 R"({"feedId":1,"rangeHours":72,"content":"\u3000 Today\n\t","keepForever":false})")
                .json,
            R"({"id":1,"feed_id":1,"feed_title":"A","range_hours":72,"content":"Today",)"
            R"("created_at":1700000000,"expires_at":1700259200,"keep_forever":false})");
  // Here feedId is left out, and in the next save it is null; both mean a digest of all feeds,
  // with a null feed_id and an empty title.
  EXPECT_EQ(call("save_digest", R"({"rangeHours":24,"content":"all","keepForever":true})").json,
            R"({"id":2,"feed_id":null,"feed_title":"","range_hours":24,"content":"all",)"
            R"("created_at":1700000000,"expires_at":null,"keep_forever":true})");
  const json null_feed = save(1, false, nullptr);
  EXPECT_EQ(null_feed["feed_id"], nullptr);
  EXPECT_EQ(null_feed["feed_title"], "");
  // The title is a copy taken at saving.
  sql("UPDATE feeds SET title = 'Renamed' WHERE id = 1");
  for (const json& row : reply("list_digests"))
    EXPECT_EQ(row["feed_title"], row["id"] == 1 ? "A" : "") << row;
}

TEST_F(DigestCommandsTest, SaveRefusesEmptyTextUnknownFeedsAndBadArguments) {
  const struct {
    json args;
    std::string text;
  } cases[] = {
      {{{"rangeHours", 1}, {"content", " \n\t\u3000\r\n"}, {"keepForever", false}},
       "failed: 摘要内容为空，不保存"},
      {{{"rangeHours", 1}, {"content", ""}, {"keepForever", true}}, "failed: 摘要内容为空，不保存"},
      {{{"feedId", 77}, {"rangeHours", 1}, {"content", "x"}, {"keepForever", false}},
       "failed: 数据库错误: "},
      {{{"content", "x"}, {"keepForever", false}},
       "failed: invalid args `rangeHours` for command `save_digest`: command save_digest missing "
       "required key rangeHours"},
      {{{"feedId", "1"}, {"rangeHours", 1}, {"content", "x"}, {"keepForever", false}},
       "failed: invalid args `feedId` for command `save_digest`: "},
      {{{"rangeHours", 1}, {"content", "x"}, {"keepForever", 0}},
       "failed: invalid args `keepForever` for command `save_digest`: "},
      {{{"rangeHours", 1}, {"content", nullptr}, {"keepForever", false}},
       "failed: invalid args `content` for command `save_digest`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const std::string text = reply("save_digest", c.args);
    // Only the start of the failure text is compared, so rows whose expected text ends in a colon
    // leave the database's or decoder's own wording open.
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
  }
  // A refusal must come without a row left behind.
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(reply("set_digest_keep", {{"id", 1}}),
            "failed: invalid args `keep` for command `set_digest_keep`: command set_digest_keep "
            "missing required key keep");
}

// Huge and negative ranges clamp instead of overflowing, and the stored expiry stays an integer
// through the keep switch, so the list keeps decoding.
TEST_F(DigestCommandsTest, ExtremeRangesSaturateAndEveryListStillReads) {
  // kMax / 3600 * 3600 falls 1807 short of kMax, so that product fits but adding kNow overflows;
  // one hour more and the product itself overflows. At the low end the product clamps to kMin, and
  // adding the positive kNow is then in range.
  const struct {
    std::int64_t hours;
    std::int64_t expires;
  } cases[] = {
      {kMax, kMax},             // both clamp
      {kMax / 3600 + 1, kMax},  // the product overflows
      {kMax / 3600, kMax},      // the product fits, the sum does not
      {kMin, kNow + kMin},      // the product clamps, the sum fits
      {-1, kNow - 3600},        // lapsed at once
      {0, kNow},                // due this second
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hours);
    sql("DELETE FROM digests");
    const json saved = save(c.hours);
    EXPECT_EQ(saved["expires_at"], c.expires) << saved;
    // Kept, then given back its lifetime: the database never computes the product.
    EXPECT_EQ(reply("set_digest_keep", {{"id", saved["id"]}, {"keep", true}}), nullptr);
    // The clock has not moved since the save, so the renewed expiry must equal the first one.
    EXPECT_EQ(reply("set_digest_keep", {{"id", saved["id"]}, {"keep", false}}), nullptr);
    // SQLite turns an integer sum that overflows into a floating-point value, which would show up
    // here as "real".
    EXPECT_EQ(value<std::string>("SELECT typeof(expires_at) FROM digests"), "integer");
    // Read before the list below, which deletes the row in the cases that have already lapsed.
    EXPECT_EQ(value<std::int64_t>("SELECT expires_at FROM digests"), c.expires);
    const json rows = reply("list_digests");
    ASSERT_TRUE(rows.is_array()) << rows;
    EXPECT_EQ(rows.size(), c.expires >= kNow ? 1u : 0u);
  }
}

TEST_F(DigestCommandsTest, ListPurgesOnlyLapsedDigestsNewestFirst) {
  const std::int64_t zero = save(0)["id"];        // lapses once the second is over
  const std::int64_t kept = save(0, true)["id"];  // never lapses
  EXPECT_EQ(listed().size(), 2u);                 // due this second, so still listed
  set_now(kNow + 10);
  const std::int64_t hour = save(1)["id"];
  const std::int64_t edge = save(-1)["id"];  // expires before it was saved
  // Saved at kNow + 10 with a range of -1 hour: kNow + 10 - 3600 = kNow - 3590. No listing may
  // come between this save and the update below, or the row would be purged.
  EXPECT_EQ(value<std::int64_t>("SELECT expires_at FROM digests WHERE id = ?", edge), kNow - 3590);
  sql("UPDATE digests SET expires_at = ? WHERE id = ?", kNow + 10, edge);  // due exactly now
  // A digest lapses only after its expiry second has passed, so edge is still listed at kNow + 10.
  // Hour and edge were created in the same second, and the one saved first leads.
  EXPECT_EQ(listed(), (std::vector<std::int64_t>{hour, edge, kept}));
  set_now(kNow + 11);
  EXPECT_EQ(listed(), (std::vector<std::int64_t>{hour, kept}));
  set_now(kNow + 10 + 3600 + 1);
  EXPECT_EQ(listed(), (std::vector<std::int64_t>{kept}));
  set_now(kMax / 1'000'000'000);  // the latest the clock seam can read
  EXPECT_EQ(listed(), (std::vector<std::int64_t>{kept}));
  // Shows that the lapsed row was deleted and not merely left out of the reply.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM digests WHERE id = ?", zero), 0);
  EXPECT_EQ(reply("delete_digest", {{"id", kept}}), nullptr);
  // Deleting an id that no longer exists still succeeds.
  EXPECT_EQ(reply("delete_digest", {{"id", kept}}), nullptr);
  EXPECT_EQ(reply("list_digests"), json::array());
}

TEST_F(DigestCommandsTest, KeepSwitchStartsAFreshLifetimeFromNow) {
  const std::int64_t id = save(72)["id"];
  // The digest expired on day 3, but nothing has listed since, so the row is still there for the
  // keep switch to rescue on day 5.
  set_now(kNow + 5 * 86400);
  EXPECT_EQ(reply("set_digest_keep", {{"id", id}, {"keep", true}}), nullptr);
  json row = reply("list_digests")[0];
  EXPECT_EQ(row["keep_forever"], true);
  EXPECT_EQ(row["expires_at"], nullptr);
  set_now(kNow + 9 * 86400);
  EXPECT_EQ(reply("set_digest_keep", {{"id", id}, {"keep", false}}), nullptr);
  row = reply("list_digests")[0];
  EXPECT_EQ(row["keep_forever"], false);
  // Counted from the release on day 9. Counted from created_at, the expiry would be day 3 and the
  // list would have purged the row.
  EXPECT_EQ(row["expires_at"], kNow + 9 * 86400 + 72 * 3600);
  EXPECT_EQ(row["created_at"], kNow);
  // An unknown id is accepted, and the count below shows that no row was made for it.
  EXPECT_EQ(reply("set_digest_keep", {{"id", 999}, {"keep", false}}), nullptr);
  EXPECT_EQ(count(), 1);
  // A feed's digests go with it; those of all feeds stay.
  save(1, true, 1);
  EXPECT_EQ(count(), 2);
  // Plain SQL with no command involved, so it is the database itself that removes the feed's
  // digests, even one kept forever.
  sql("DELETE FROM feeds WHERE id = 1");
  EXPECT_EQ(count(), 1);
}

}  // namespace

}  // namespace app_commands_digests_test
