// The start-up data repairs, driven as store::migrate's step on a store that
// was already opened once with them (so their markers exist unless a test
// removes them).
#include "core/repairs/repairs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "core/secret/secret.h"
#include "core/store/ai.h"
#include "core/store/store.h"
#include "tests/core/store/open_store.h"

namespace core_repairs_repairs_test {

namespace {

// Each test begins with a store that has been opened once and has one feed. It then plants the
// rows a repair looks for and opens the store again, through run_ok or, when the result itself
// matters, through store::migrate directly.
class RepairsTest : public testing_support::OpenStore {
 protected:
  void SetUp() override {
    // The set-up step's first open, which has no sealer yet in this fixture.
    auto first = store::migrate(pool(), repairs::step(nullptr));
    ASSERT_TRUE(first.ok()) << first.error().text();
    // add_article files its rows under feed 1, so this row has to be there first.
    sql("INSERT INTO feeds(id,url,created_at) VALUES(1,'https://f.test',0)");
  }

  void add_article(int id, std::string link, std::string html, int fetched = 0) {
    sql("INSERT INTO articles(id,feed_id,guid,link,content_html,fulltext_fetched,created_at) "
        "VALUES(?,1,?,?,?,?,0)",
        id, "g" + std::to_string(id), link, html, fetched);
  }
  std::optional<std::string> image_of(int id) {
    auto r = store::pool::query_one(pool(), "SELECT image_url FROM articles WHERE id = ?",
                                    store::db::column<std::optional<std::string>>("image_url"), id);
    EXPECT_TRUE(r.ok());
    // There are two layers of optional: the outer is empty when no row matches, the inner when
    // image_url is NULL. Both come back as std::nullopt, so a wrong id looks the same as an
    // article without an image.
    return r.ok() && *r ? **r : std::nullopt;
  }
  // This empties the whole settings table, not just the markers, so a test must call it before it
  // sets values of its own.
  void forget_markers() { sql("DELETE FROM settings"); }
  // A failed ASSERT here returns from run_ok only; the calling test goes on and may report
  // follow-up failures.
  void run_ok() {
    auto r = store::migrate(pool(), repairs::step(&sealer()));
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
};

TEST_F(RepairsTest, FreshStoreHoldsOnlyTheTwoMarkersAndASecondOpenWritesNothing) {
  // The inner ORDER BY fixes the order in which group_concat joins the rows, so the whole table
  // can be compared as one string.
  EXPECT_EQ(value<std::string>("SELECT group_concat(key || '=' || value, ',') FROM "
                               "(SELECT * FROM settings ORDER BY key)"),
            "fts_indexed_through=0,fulltext_4gamers_retry_v2=done,image_backfill_v1=done");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ai_profiles"), 0);

  // Work that each repair would do if its guard did not hold.
  set_setting("ai_provider", "gemini");
  sql("INSERT INTO ai_profiles(name,protocol,created_at) VALUES('x','gemini',0)");
  // The article would attract two repairs at once: it has an image but no image_url, and it is a
  // detail page already marked as fetched. Only the markers keep both away from it.
  add_article(1, "https://4gamers.com.tw/news/detail/1", "<img src=\"a.png\">", 1);
  // A profile beside the legacy rows reads as an earlier version's move: that
  // open marks it done, once.
  run_ok();
  // The log and its triggers come after the run above, whose own marker write is expected and must
  // not be counted. From here on, a write to one of the four tables leaves a row, even if it
  // changes nothing.
  sql("CREATE TABLE writes(what TEXT)");
  for (const char* t : {"settings", "articles", "ai_profiles", "ai_assignments"}) {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      sql(std::string("CREATE TRIGGER w_") + t + op + " AFTER " + op + " ON " + t +
          " BEGIN INSERT INTO writes VALUES('" + t + "'); END");
    }
  }
  run_ok();
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM writes"), 0);
}

struct LegacyCase {
  const char* provider;
  std::optional<std::string> base_url, model, api_key;
  // Expected profile; an empty name means no profile.
  std::string name, protocol, want_base, want_model, want_key;
};

TEST_F(RepairsTest, LegacyProviderBecomesOneProfileWithFiveAssignments) {
  const LegacyCase cases[] = {
      {"claude", "   ", std::nullopt, std::nullopt, "Anthropic", "anthropic",
       "https://api.anthropic.com", "claude-haiku-4-5", ""},
      {"deepseek", " https://d.test/v1 ", "m\"1", " ", "OpenAI Chat", "openai-chat",
       " https://d.test/v1 ", "m\"1", " "},
      {"openai-responses", std::nullopt, "", "k", "OpenAI Responses", "openai-responses",
       "https://api.openai.com/v1", "gpt-5-mini", "k"},
      {"OpenAI", std::nullopt, std::nullopt, std::nullopt, "", "", "", "", ""},
      {" gemini", std::nullopt, std::nullopt, std::nullopt, "", "", "", "", ""},
  };
  for (const LegacyCase& c : cases) {
    SCOPED_TRACE(c.provider);
    sql("DELETE FROM ai_profiles");
    // The pattern also removes ai_legacy_moved_v1. If that marker stayed from the row before, the
    // move would be skipped and the later rows would find no profile.
    sql("DELETE FROM settings WHERE key LIKE 'ai_%'");
    set_setting("ai_provider", c.provider);
    set_setting("ai_base_url", c.base_url);
    set_setting("ai_model", c.model);
    set_setting("ai_api_key", c.api_key);
    run_ok();
    if (c.name.empty()) {
      EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ai_profiles"), 0);
      continue;
    }
    auto profiles = store::ai::list_profiles(pool(), sealer());
    ASSERT_TRUE(profiles.ok());
    ASSERT_EQ(profiles->size(), 1u);
    const auto& p = profiles->front();
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.protocol, c.protocol);
    EXPECT_EQ(p.base_url, c.want_base);
    EXPECT_EQ(p.api_key, c.want_key);
    // list_profiles takes the sealer and returns the key in clear, so the column is read directly
    // to see what is really stored.
    const auto stored = value<std::string>("SELECT api_key FROM ai_profiles WHERE id = ?", p.id);
    // An empty key is stored as empty text and is not sealed. The key " " is not empty and is
    // sealed like any other.
    if (c.want_key.empty()) {
      EXPECT_EQ(stored, "");
    } else {
      EXPECT_TRUE(stored.starts_with(secret::kSealedPrefix)) << stored;
    }
    // The quote in m"1 would break a model list that was put together without escaping.
    EXPECT_EQ(p.models, std::vector<std::string>{c.want_model});
    // Ordering by rowid compares the assignments in the order they were inserted, so both the set
    // of five features and their sequence are fixed here.
    EXPECT_EQ(value<std::string>("SELECT group_concat(feature || ':' || model, ',') FROM "
                                 "(SELECT * FROM ai_assignments WHERE profile_id = ? "
                                 "ORDER BY rowid)",
                                 p.id),
              "summarize:" + c.want_model + ",translate:" + c.want_model + ",selection_translate:" +
                  c.want_model + ",interpret:" + c.want_model + ",classify:" + c.want_model);
    // The move reads the provider row but leaves it in place, also when it made a profile.
    EXPECT_EQ(value<std::string>("SELECT value FROM settings WHERE key = 'ai_provider'"),
              c.provider);
  }
}

TEST_F(RepairsTest, LegacyMoveThatFailsLeavesNoProfileAndFailsTheOpen) {
  set_setting("ai_provider", "openai");
  // The refusal hits the assignments, not the profile. A profile must not remain without its
  // assignments, so the whole move has to be undone and the open has to fail.
  deny(SQLITE_INSERT, "ai_assignments");
  auto r = store::migrate(pool(), repairs::step(&sealer()));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(error::Kind::Db));
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ai_profiles"), 0);
}

TEST_F(RepairsTest, LegacyKeyIsSealedAndAnOpenWithoutTheSealerLeavesTheMoveForLater) {
  set_setting("ai_provider", "openai");
  set_setting("ai_api_key", "sk-legacy-123");
  // Without a sealer the key cannot be stored sealed, so the move is put off and the open still
  // succeeds. It must not be marked as done either, or the run below would find nothing to do.
  ASSERT_TRUE(store::migrate(pool(), repairs::step(nullptr)).ok());
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ai_profiles"), 0);

  run_ok();
  const auto stored = value<std::string>("SELECT api_key FROM ai_profiles");
  EXPECT_TRUE(stored.starts_with(secret::kSealedPrefix)) << stored;
  // The prefix alone would not prove much; this makes sure the clear key is not carried along
  // behind it.
  EXPECT_EQ(stored.find("sk-legacy-123"), std::string::npos);
  EXPECT_EQ(sealer().open(stored), "sk-legacy-123");
  // The sealed copy is the only one left.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM settings WHERE key = 'ai_api_key'"), 0);
  EXPECT_EQ(value<std::string>("SELECT value FROM settings WHERE key = 'ai_provider'"), "openai");
}

TEST_F(RepairsTest, DeletedProfilesStayDeletedAndAnEarlierMoveLosesItsClearKey) {
  set_setting("ai_provider", "openai");
  set_setting("ai_api_key", "sk-legacy-123");
  run_ok();
  sql("DELETE FROM ai_profiles");
  // The provider row is still there after the move, so only the marker keeps this open from
  // creating the deleted profile again.
  run_ok();
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ai_profiles"), 0);

  // A store an earlier version moved: a profile, the key row still in clear, no marker.
  sql("DELETE FROM settings WHERE key = 'ai_legacy_moved_v1'");
  set_setting("ai_api_key", "sk-legacy-123");
  // The profile holds the same key as the settings row, in clear and not sealed, which shows that
  // the key was moved.
  sql("INSERT INTO ai_profiles (name, protocol, base_url, api_key, models, created_at) "
      "VALUES ('OpenAI', 'openai', 'https://api.openai.com/v1', 'sk-legacy-123', '[]', 1)");
  run_ok();
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM settings WHERE key = 'ai_api_key'"), 0);
  // The existing profile counts as the result of the move, so no second one is made from the
  // provider row.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ai_profiles"), 1);
}

// The clear key row is the only copy of a key no protocol took: profiles
// made by hand since do not make it moved.
TEST_F(RepairsTest, LegacyKeyThatWasNeverMovedStaysBesideOtherProfiles) {
  struct Case {
    const char* name;
    const char* provider;
    const char* profile_key;  // the key of the profile made by hand, sealed
    bool key_row_stays;
  };
  // The key row goes only when a profile holds the same key. In the second case the provider is
  // one the move knows, yet a profile already exists: none is added, and since its key is another
  // one, the row has to stay.
  const Case cases[] = {
      {"no protocol, another key", "OpenAI", "sk-other", true},
      {"known protocol, another key", "openai", "sk-other", true},
      {"no protocol, the same key", "OpenAI", "sk-legacy-123", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM ai_profiles");
    sql("DELETE FROM settings WHERE key IN ('ai_legacy_moved_v1', 'ai_provider', 'ai_api_key')");
    set_setting("ai_provider", c.provider);
    set_setting("ai_api_key", "sk-legacy-123");
    // The profile's key is stored sealed, so it can be matched with the clear row only after it
    // has been opened.
    sql("INSERT INTO ai_profiles (name, protocol, base_url, api_key, models, created_at) "
        "VALUES ('Mine', 'anthropic', 'https://a.test', ?, '[]', 1)",
        *sealer().seal(c.profile_key));
    run_ok();
    // The second open checks that the outcome holds: a key row that was spared once must not be
    // removed the next time.
    run_ok();
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM settings WHERE key = 'ai_api_key'"),
              c.key_row_stays ? 1 : 0);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ai_profiles"), 1);
  }
}

TEST_F(RepairsTest, ImageBackfillTakesTheFirstUsableImageOnceAndMarksItselfDone) {
  // The open in SetUp already wrote image_backfill_v1, so without this the backfill would skip the
  // new articles.
  forget_markers();
  add_article(1, "https://site.test/a/post", "<p><img src=\"pic.png\"></p>");
  add_article(2, "", "<img src=\" rel.png \">");
  add_article(3, "https://site.test/", "<img src=\"data:image/png;base64,AA\">");
  add_article(4, "https://site.test/", "<IMG SRC=\"upper.png\">");
  run_ok();
  // The source is resolved against the article's link: pic.png beside /a/post becomes /a/pic.png.
  // Article 2 has no link to resolve against, so its source is only trimmed. A data: source is not
  // usable and leaves the column NULL.
  EXPECT_EQ(image_of(1), "https://site.test/a/pic.png");
  EXPECT_EQ(image_of(2), "rel.png");
  EXPECT_EQ(image_of(3), std::nullopt);
  EXPECT_EQ(value<std::string>("SELECT value FROM settings WHERE key = 'image_backfill_v1'"),
            "done");
}

TEST_F(RepairsTest, FullTextRetryClearsOnlyTheNewsSiteDetailPages) {
  forget_markers();
  add_article(1, "https://www.4gamers.com.tw/news/detail/12345", "", 1);
  add_article(2, "https://WWW.4Gamers.com.tw/news/detail/9", "", 1);
  add_article(3, "http://4gamers.com.tw/news/detail/7", "", 1);
  add_article(4, "https://www.4gamers.com.tw/news/list", "", 1);
  add_article(5, "https://m.4gamers.com.tw/news/detail/1", "", 1);
  add_article(6, "not a link", "", 1);
  run_ok();
  // One digit per article in id order. The first three are cleared: the host counts with or
  // without www, in either letter case, and over http or https. The list page, the m. host and the
  // text that is no URL keep their mark.
  EXPECT_EQ(
      value<std::string>(
          "SELECT group_concat(fulltext_fetched, '') FROM (SELECT * FROM articles ORDER BY id)"),
      "000111");
  EXPECT_EQ(
      value<std::string>("SELECT value FROM settings WHERE key = 'fulltext_4gamers_retry_v2'"),
      "done");
}

TEST_F(RepairsTest, FullTextRetryThatFailsClearsNothingAndLeavesNoMarker) {
  forget_markers();
  add_article(1, "https://www.4gamers.com.tw/news/detail/1", "", 1);
  add_article(2, "https://www.4gamers.com.tw/news/detail/2", "", 1);
  // The trigger lets article 1 through and aborts the update at article 2, so the repair fails
  // after part of its work may already be done.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON articles WHEN new.id = 2 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_FALSE(store::migrate(pool(), repairs::step(nullptr)).ok());
  // A sum of 2 means both marks are still set, so a change to article 1 was rolled back with the
  // failed one.
  EXPECT_EQ(value<std::int64_t>("SELECT SUM(fulltext_fetched) FROM articles"), 2);
  // With no marker left, the next open tries the repair again.
  EXPECT_EQ(
      value<std::int64_t>("SELECT COUNT(*) FROM settings WHERE key = 'fulltext_4gamers_retry_v2'"),
      0);
}

}  // namespace

}  // namespace core_repairs_repairs_test
