#include "core/store/search.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/store.h"
#include "tests/support/temp_dir.h"

namespace core_store_search_test {

namespace {

namespace articles = store::articles;
using Terms = std::vector<std::string>;

TEST(SearchTermsTest, EachWordBecomesOneLiteralPhrase) {
  const struct {
    const char* query;
    Terms terms;
  } cases[] = {
      {" \t\u3000", {}},
      {"alpha  \tbeta", {"\"alpha\"", "\"beta\""}},
      {"\"ab\"", {"\"\"\"ab\"\"\""}},
      {"新闻\u3000科技\u00a0AI", {"\"新闻\"", "\"科技\"", "\"AI\""}},
      {"今天的新闻很多", {"\"今天的新闻很多\""}},
      {"NOT a* OR ^b col:x", {"\"NOT\"", "\"a*\"", "\"OR\"", "\"^b\"", "\"col:x\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(articles::quote_fts_terms(c.query), c.terms);
  }
}

TEST(SearchTermsTest, LikeEscapeDoublesBackslashesBeforeMarkingWildcards) {
  EXPECT_EQ(articles::escape_like(R"(a\%b_c\\)"), R"(a\\\%b\_c\\\\)");
  EXPECT_EQ(articles::escape_like("新闻 50"), "新闻 50");
}

// Long words go to the index, words under three characters (which it cannot match) to LIKE.
TEST(SearchTermsTest, ShortWordsAreMatchedAsSubstrings) {
  const struct {
    const char* query;
    bool fulltext;
    const char* match;
    const char* first_word;
    std::optional<std::string> others;
    // The scan of what the index does not hold yet: the first long word, then every other.
    const char* pattern;
    std::optional<std::string> rest;
  } cases[] = {
      {"engine", true, "\"engine\"", "", std::nullopt, "%engine%", std::nullopt},
      {"新闻", false, "", "新闻", std::nullopt, "%新闻%", std::nullopt},
      {"AI 人工智能 x", true, "\"人工智能\"", "", R"(["%AI%","%x%"])", "%人工智能%",
       R"(["%AI%","%x%"])"},
      {"AI 新闻 5%", false, "", "AI", R"(["%AI%","%5\\%%"])", "%新闻%", std::nullopt},
      {"a b", false, "", "a", R"(["%b%"])", "%a%", std::nullopt},
      {"50%_off engine", true, "\"50%_off\" \"engine\"", "", std::nullopt, R"(%50\%\_off%)",
       R"(["%engine%"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto plan = articles::detail::plan_search(c.query);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->fulltext, c.fulltext);
    EXPECT_EQ(plan->match, c.match);
    EXPECT_EQ(plan->first_word, c.first_word);
    EXPECT_EQ(plan->others, c.others);
    EXPECT_EQ(plan->pattern, c.pattern);
    EXPECT_EQ(plan->rest, c.rest);
  }
  EXPECT_FALSE(articles::detail::plan_search(" \u2003 "));
}

// A common word must stop the substring search after its first rows, and no search may sort
// or read every row of the table before it drops all but a hundred.
TEST(SearchPlanTest, SearchesWalkTheirIndexesInResultOrder) {
  testing_support::TempDir dir;
  auto pool = store::open(dir / "velthorn.db");
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  auto plan = [&](std::string_view text) {
    auto rows = store::pool::query_all(*pool, "EXPLAIN QUERY PLAN " + std::string(text),
                                       store::db::column<std::string>("detail"));
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    std::string joined;
    for (const auto& r : rows.value_or({})) joined += r + "\n";
    return joined;
  };
  const std::string substring = plan(articles::detail::kSubstringSearchSql);
  EXPECT_NE(substring.find("SCAN a USING INDEX idx_articles_search_newest"), std::string::npos)
      << substring;
  EXPECT_EQ(substring.find("TEMP B-TREE"), std::string::npos) << substring;
  const std::string titles = plan(articles::detail::kTitleSearchSql);
  EXPECT_NE(titles.find("SCAN a USING INDEX idx_articles_search_title"), std::string::npos)
      << titles;
  EXPECT_EQ(titles.find("TEMP B-TREE"), std::string::npos) << titles;
  const std::string fulltext = plan(articles::detail::kFulltextSearchSql);
  EXPECT_NE(fulltext.find("idx_articles_search_scope (id=?)"), std::string::npos) << fulltext;
  EXPECT_NE(fulltext.find("SEARCH hits USING AUTOMATIC"), std::string::npos) << fulltext;
  EXPECT_EQ(fulltext.find("\nSCAN a "), std::string::npos) << fulltext;
  EXPECT_EQ(fulltext.find("\nSCAN a\n"), std::string::npos) << fulltext;
  // What the index does not hold yet: walked by id from the newest, each row read once.
  const std::string unindexed = plan(articles::detail::kUnindexedSearchSql);
  EXPECT_NE(unindexed.find("SEARCH a USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)"),
            std::string::npos)
      << unindexed;
  EXPECT_EQ(unindexed.find("TEMP B-TREE"), std::string::npos) << unindexed;
  pool->close();
}

// The unread scope's hits are looked up among the unread articles' own entries, so the read flag
// is never fetched from the table row.
TEST(SearchPlanTest, UnreadFullTextHitsAreLookedUpAmongTheUnreadEntries) {
  testing_support::TempDir dir;
  auto pool = store::open(dir / "velthorn.db");
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  auto rows = store::pool::query_all(
      *pool, "EXPLAIN QUERY PLAN " + std::string(articles::detail::kFulltextUnreadSearchSql),
      store::db::column<std::string>("detail"));
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  std::string plan;
  for (const auto& r : *rows) plan += r + "\n";
  EXPECT_NE(plan.find("idx_articles_search_unread (id=?)"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("\nSCAN a "), std::string::npos) << plan;
  pool->close();
}

}  // namespace

}  // namespace core_store_search_test
