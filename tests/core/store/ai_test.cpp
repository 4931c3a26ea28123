/*
 * Checks the store behind the AI features on a real database: cached results, provider profiles
 * with their model lists and sealed keys, the assignment of features to profiles, and results kept
 * per article. Profiles and assignments are put in with plain SQL, so that a test can also store
 * values the store's functions would not write, and are then read through those functions. Looking
 * up a feature brings its assignment and profile together into one endpoint, whose key may be
 * absent if it cannot be unsealed. The clock follows now_, which makes stored times exact.
 */
#include "core/store/ai.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/secret/secret.h"
#include "core/store/store.h"
#include "core/util/util.h"
#include "tests/core/store/open_store.h"
#include "tests/support/temp_dir.h"

namespace core_store_ai_test {

namespace {

namespace ai = store::ai;
namespace db = store::db;
using ai::AiAssignment;
using ai::AiProfile;
using ai::FeatureEndpoint;
using Models = std::vector<std::string>;

class AiStoreTest : public testing_support::OpenStore {
 protected:
  void SetUp() override {
    // Seconds in now_ become the nanoseconds the clock callback must return. The value is read at
    // each call, so assigning now_ is enough to move time.
    util::test_only_set_clock([this] { return now_ * 1'000'000'000; });
  }
  // Removes the callback while the fixture it points to still exists.
  void TearDown() override { util::test_only_set_clock(nullptr); }

  // The key is stored as given, without sealing, and models is raw text that need not be valid
  // JSON. created_at is 100 plus the id, so profile 1 has 101.
  void add_profile(std::int64_t id, std::string_view api_key = "", std::string_view models = "[]") {
    sql("INSERT INTO ai_profiles(id,name,protocol,base_url,api_key,models,created_at) "
        "VALUES(?,?,'anthropic','https://api.test/v1',?,?,?)",
        id, "profile " + std::to_string(id), api_key, models, 100 + id);
  }
  void assign(std::string_view feature, std::int64_t profile, std::string_view model) {
    sql("INSERT INTO ai_assignments(feature,profile_id,model) VALUES(?,?,?)", feature, profile,
        model);
  }
  // Takes the sealer as an argument so that a test can read the same rows under a key that does
  // not fit.
  std::vector<AiProfile> profiles(const secret::Sealer& with) {
    auto list = ai::list_profiles(pool(), with);
    EXPECT_TRUE(list.ok()) << list.error().text();
    return list.value_or({});
  }

  std::int64_t now_ = 1'000;
};

TEST_F(AiStoreTest, CacheKeepsTheFirstKindModelAndTimeAndTakesTheNewResult) {
  // A miss is a good result holding nullopt. The fallback "?" appears only on an error, so a
  // failed read cannot pass for a miss.
  EXPECT_EQ(ai::cache_get(pool(), "k").value_or("?"), std::nullopt);
  ASSERT_TRUE(ai::cache_put(pool(), "k", "summary", "m1", "first").ok());
  now_ = 2'000;
  // A second put under the same key replaces only the result. Kind, model and the time 1000 stay
  // those of the first put, although this one comes at 2000.
  ASSERT_TRUE(ai::cache_put(pool(), "k", "translate", "m2", "second").ok());
  EXPECT_EQ(ai::cache_get(pool(), "k").value_or(std::nullopt), "second");
  EXPECT_EQ(value<std::string>("SELECT kind || '/' || model || '/' || created_at FROM ai_cache"),
            "summary/m1/1000");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ai_cache"), 1);

  ASSERT_TRUE(ai::cache_put(pool(), "empty", "summary", "m1", "").ok());
  EXPECT_EQ(ai::cache_get(pool(), "empty").value_or(std::nullopt), "");  // a hit, not a miss
}

TEST_F(AiStoreTest, FeatureResolvesToItsProfileAndModelUntilTheProfileGoes) {
  add_profile(1, "clear-key");
  assign("summarize", 1, "claude-haiku-4-5");
  // A feature without an assignment gives an empty optional and not an error.
  auto missing = ai::feature_assignment(pool(), sealer(), "translate");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  auto found = ai::feature_assignment(pool(), sealer(), "summarize");
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(*found,
            (FeatureEndpoint{"anthropic", "clear-key", "https://api.test/v1", "claude-haiku-4-5"}));

  // Once its profile is gone the feature reads as unassigned, so callers need no separate case for
  // it.
  sql("DELETE FROM ai_profiles WHERE id=1");
  auto gone = ai::feature_assignment(pool(), sealer(), "summarize");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

TEST_F(AiStoreTest, ProfilesListInIdOrderWithTheirModels) {
  // Inserted as 3, 1, 2 so that the order of the result can only come from the id. The model list
  // keeps its order and its repeated "b", and text that is not JSON reads as no models instead of
  // failing the profile.
  add_profile(3, "", R"(["b","a","b"])");
  add_profile(1, "", "not json");
  add_profile(2);
  auto list = profiles(sealer());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (AiProfile{1, "profile 1", "anthropic", "https://api.test/v1", "", {}, 101}));
  EXPECT_EQ(list[1].id, 2);
  EXPECT_EQ(list[2].id, 3);
  EXPECT_EQ(list[2].models, (Models{"b", "a", "b"}));
}

TEST_F(AiStoreTest, UndecodableProfileFailsTheWholeList) {
  add_profile(1);
  add_profile(2);
  // Unlike a bad model list, a time that is not an integer fails the whole read, and the error
  // names the column.
  sql("UPDATE ai_profiles SET created_at=2.5 WHERE id=2");
  auto list = ai::list_profiles(pool(), sealer());
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(list.error().is_db());
  EXPECT_NE(list.error().text().find("created_at"), std::string::npos) << list.error().text();
}

// Parsing is all or nothing: ["a",1] gives an empty list and not just "a". Whitespace around the
// array is allowed, but anything else after it makes the text invalid.
TEST(AiModelsTest, ParsesOnlyAnArrayOfStrings) {
  struct Case {
    const char* text;
    Models models;
  } cases[] = {
      {"[]", {}},
      {R"(["a","b"])", {"a", "b"}},
      {" \n\t[\"x\" , \"é\"]\r\n ", {"x", "é"}},
      {R"(["a",1])", {}},
      {"[1]", {}},
      {R"({"a":"b"})", {}},
      {"null", {}},
      {"", {}},
      {R"(["a"] x)", {}},
      {R"(["a"],)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ai::parse_models(c.text), c.models);
  }
}

TEST_F(AiStoreTest, SetProfileModelsWritesACompactArrayAndRefusesAnUnknownId) {
  add_profile(1, "", R"(["old"])");
  ASSERT_TRUE(ai::set_profile_models(pool(), 1, Models{}).ok());
  EXPECT_EQ(value<std::string>("SELECT models FROM ai_profiles WHERE id=1"), "[]");

  // Covers quotes, a backslash, text outside ASCII and a repeated name. Only the quotes and the
  // backslash are escaped, no spaces are written, and reading gives back the same list.
  const Models models{"gpt-5-mini", "say \"hi\"\\", "模型", "gpt-5-mini"};
  ASSERT_TRUE(ai::set_profile_models(pool(), 1, models).ok());
  EXPECT_EQ(value<std::string>("SELECT models FROM ai_profiles WHERE id=1"),
            R"(["gpt-5-mini","say \"hi\"\\","模型","gpt-5-mini"])");
  EXPECT_EQ(profiles(sealer())[0].models, models);

  // An unknown id is reported as not found, and the count below shows that no profile was created
  // for it.
  auto unknown = ai::set_profile_models(pool(), 42, Models{"x"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().is_not_found());
  EXPECT_EQ(error::error_message(unknown.error()), "记录不存在: 42");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ai_profiles"), 1);
}

TEST_F(AiStoreTest, ListAssignmentsReturnsEveryRow) {
  add_profile(1);
  add_profile(2);
  assign("translate", 2, "m2");
  assign("summarize", 1, "m1");
  auto list = ai::list_assignments(pool());
  ASSERT_TRUE(list.ok()) << list.error().text();
  // Sorted here because the test does not depend on the order in which the store returns the rows.
  std::sort(list->begin(), list->end(),
            [](const AiAssignment& a, const AiAssignment& b) { return a.feature < b.feature; });
  EXPECT_EQ(*list, (std::vector<AiAssignment>{{"summarize", 1, "m1"}, {"translate", 2, "m2"}}));
}

TEST_F(AiStoreTest, SavingAnArticleResultReplacesPerKindAndLanguage) {
  // The article has to exist: the last line shows that a result for article 99, which does not, is
  // refused.
  sql("INSERT INTO feeds(id,url,created_at) VALUES(1,'https://f.test',0)");
  sql("INSERT INTO articles(id,feed_id,guid,created_at) VALUES(5,1,'g',0)");
  ASSERT_TRUE(ai::save_article_result(pool(), 5, "translate", "en", "first").ok());
  now_ = 3'000;
  // Same article, kind and language, so the row from time 1000 is replaced and carries 3000. The
  // Japanese result differs in language and gets its own row.
  ASSERT_TRUE(ai::save_article_result(pool(), 5, "translate", "en", "second").ok());
  ASSERT_TRUE(ai::save_article_result(pool(), 5, "translate", "ja", "third").ok());
  auto rows = store::pool::query_all(
      pool(),
      "SELECT lang || '=' || result || '@' || updated_at AS r FROM article_ai_results "
      "WHERE article_id=5 ORDER BY lang",
      db::column<std::string>("r"));
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, (std::vector<std::string>{"en=second@3000", "ja=third@3000"}));
  EXPECT_FALSE(ai::save_article_result(pool(), 99, "summary", "", "x").ok());
}

TEST_F(AiStoreTest, LookupsSearchThePrimaryKey) {
  auto conn = pool().acquire();
  ASSERT_TRUE(conn.ok());
  // EXPLAIN QUERY PLAN does not run the query, so the tables may be empty. Each step must be a
  // SEARCH, which in the join covers the profile as well as the assignment.
  for (const char* sql : {"EXPLAIN QUERY PLAN SELECT result FROM ai_cache WHERE key = ?",
                          "EXPLAIN QUERY PLAN SELECT p.protocol, p.api_key, p.base_url, a.model "
                          "FROM ai_assignments a "
                          "JOIN ai_profiles p ON p.id = a.profile_id WHERE a.feature = ?"}) {
    SCOPED_TRACE(sql);
    auto plan = db::query_all(**conn, sql, db::column<std::string>("detail"), "x");
    ASSERT_TRUE(plan.ok()) << plan.error().text();
    for (const std::string& step : *plan) EXPECT_TRUE(step.starts_with("SEARCH")) << step;
  }
}

// ---- API keys at rest ----

TEST_F(AiStoreTest, ApiKeyIsSealedAtRestAndReadsBackClear) {
  add_profile(1);
  assign("summarize", 1, "m");
  const std::string key = "sk-live-0123456789";
  ASSERT_TRUE(ai::set_profile_api_key(pool(), sealer(), 1, key).ok());
  std::string stored = value<std::string>("SELECT api_key FROM ai_profiles WHERE id=1");
  EXPECT_TRUE(stored.starts_with(secret::kSealedPrefix)) << stored;
  // Looks for the digits of the key, so a prefix put in front of clear text would not be enough to
  // pass.
  EXPECT_EQ(stored.find("0123456789"), std::string::npos);

  EXPECT_EQ(profiles(sealer())[0].api_key, key);
  auto endpoint = ai::feature_assignment(pool(), sealer(), "summarize");
  ASSERT_TRUE(endpoint.ok() && endpoint->has_value());
  EXPECT_EQ(ai::api_key_or_reask(**endpoint).value_or(""), key);

  // An empty key is stored as an empty string and not sealed, so that clearing a key leaves the
  // column empty.
  ASSERT_TRUE(ai::set_profile_api_key(pool(), sealer(), 1, "").ok());
  EXPECT_EQ(value<std::string>("SELECT api_key FROM ai_profiles WHERE id=1"), "");
  auto unknown = ai::set_profile_api_key(pool(), sealer(), 7, key);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().is_not_found());
}

TEST_F(AiStoreTest, KeySealedUnderALostKeyReadsAbsentAndTheFeatureAsksAgain) {
  add_profile(1);
  add_profile(2, "legacy-clear-key");
  assign("summarize", 1, "m");
  ASSERT_TRUE(ai::set_profile_api_key(pool(), sealer(), 1, "sk-secret-value").ok());

  // The second directory gives a sealer with another key, under which the sealed value cannot be
  // opened while the clear one still reads.
  testing_support::TempDir other_install;
  auto other = secret::init(other_install.path(), secret::KeyStorage::FileOnly);
  ASSERT_TRUE(other.ok());
  auto list = profiles(*other);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].api_key, std::nullopt);
  EXPECT_EQ(list[1].api_key, "legacy-clear-key");

  // The feature stays assigned and only its key is missing, which lets the caller ask for the key
  // again instead of treating the feature as not set up.
  auto endpoint = ai::feature_assignment(pool(), *other, "summarize");
  ASSERT_TRUE(endpoint.ok() && endpoint->has_value());
  EXPECT_EQ((*endpoint)->api_key, std::nullopt);
  auto reask = ai::api_key_or_reask(**endpoint);
  ASSERT_FALSE(reask.ok());
  EXPECT_TRUE(reask.error().is(error::Kind::Ai));
  EXPECT_EQ(reask.error().text(), secret::kReenterText);
}

}  // namespace

}  // namespace core_store_ai_test
