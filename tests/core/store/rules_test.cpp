/*
 * Checks article rules at three levels: listing and compiling stored rows, matching them against
 * texts in memory, and applying them to articles in a real SQLite file. The matching tests build
 * rules through compiled() and fill texts through text_of(), with no database involved. The
 * applying tests share a fixture that pins the clock, inserts one feed and offers helpers to add
 * articles and rules, run them and read the resulting flags back. Where a store failure is needed,
 * the fixture opens a second pool on the same file that refuses one action on one table, so the
 * data must be set up through the ordinary pool first.
 */
#include "core/store/rules.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "core/store/store.h"
#include "core/util/util.h"
#include "tests/core/store/open_store.h"
#include "tests/support/temp_dir.h"

namespace core_store_rules_test {

namespace {

namespace rules = store::rules;
using rules::RuleAction;
using rules::RuleTexts;

// Higher priorities come first and equal ones fall back to ascending id, so rows inserted as 1, 3,
// 2 with priorities 0, 5, 5 are listed as 2, 3, 1. Rule 3 is disabled and must still appear.
TEST(RulesTest, ListsByPriorityThenIdWithDisabledRulesIncludedAndWritesTheirJson) {
  testing_support::TempDir dir;
  auto pool = store::open(dir / "velthorn.db");
  ASSERT_TRUE(pool.ok());
  for (const auto& [id, priority, enabled] :
       {std::tuple{1, 0, 1}, std::tuple{3, 5, 0}, std::tuple{2, 5, 1}}) {
    // The binds follow the column order of the statement (id, enabled, priority), which differs
    // from the order in the tuple.
    ASSERT_TRUE(store::pool::execute(*pool,
                                     "INSERT INTO rules (id, field, match_type, pattern, action,"
                                     " enabled, priority, created_at)"
                                     " VALUES (?, 'title', 'contains', 'Rust', 'star', ?, ?, 9)",
                                     id, enabled, priority)
                    .ok());
  }
  auto rules = store::rules::list(*pool);
  ASSERT_TRUE(rules.ok()) << rules.error().text();
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[0].id, 2);
  EXPECT_EQ((*rules)[1], (store::Rule{3, "title", "contains", "Rust", "star", false, 5, 9}));
  EXPECT_EQ((*rules)[2].id, 1);
  // Compared as text, so the key order and the boolean form of enabled are part of what is
  // checked.
  EXPECT_EQ(json::to_json((*rules)[1]),
            R"({"id":3,"field":"title","match_type":"contains","pattern":"Rust",)"
            R"("action":"star","enabled":false,"priority":5,"created_at":9})");
}

// ---- Compiling and matching ----

std::vector<std::string> keywords_of(std::string_view pattern) {
  // A refused pattern gives an empty list, which fails against the non-empty lists the callers
  // expect. std::get relies on the "keywords" match type having produced the Keywords alternative
  // and would throw on another one.
  auto matcher = rules::RuleMatcher::compile("keywords", pattern);
  if (!matcher) return {};
  return std::get<rules::RuleMatcher::Keywords>(matcher->how).keywords;
}

TEST(RuleMatcherTest, KeywordsAreSplitAtAsciiCommasAndTrimmedOfUnicodeWhiteSpace) {
  // Splits into four pieces, one of them empty. The empty piece is dropped, and the ideographic
  // space and the no-break space are trimmed like ordinary ones, which leaves three keywords.
  EXPECT_EQ(keywords_of(" 苹果 ,, 香蕉\u3000,\u00a0rust "),
            (std::vector<std::string>{"苹果", "香蕉", "rust"}));
  // The full-width comma is not a separator, so the whole text stays one keyword.
  EXPECT_EQ(keywords_of("苹果，香蕉"), (std::vector<std::string>{"苹果，香蕉"}));
}

// A pattern is refused when it is empty for "contains", leaves no keyword after trimming, or is
// not accepted by the regex engine, which also turns down look-ahead. A single space is fine for
// "contains" because that type does not trim, and an empty regex compiles. Match types are
// compared exactly, so "Contains" is unknown.
TEST(RuleMatcherTest, RefusesWhatCannotMatch) {
  const struct {
    const char* match_type;
    const char* pattern;
    bool compiles;
  } cases[] = {
      {"contains", "", false},   {"contains", " ", true},    {"keywords", " , ,\u3000, ", false},
      {"regex", "(Rust", false}, {"regex", "(?=a)b", false}, {"regex", "", true},
      {"Contains", "x", false},  {"like", "x", false},       {"", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.match_type) + " " + c.pattern);
    EXPECT_EQ(rules::RuleMatcher::compile(c.match_type, c.pattern).has_value(), c.compiles);
  }
}

TEST(RuleFieldTest, OnlyTheExactTextsParse) {
  for (const char* text : {"title", "content", "author", "feed", "tag"}) {
    EXPECT_TRUE(rules::RuleField::parse(text)) << text;
  }
  // "content_text" and "ai_tag" are column names of the articles table, not rule fields; the
  // fields are called "content" and "tag".
  for (const char* text : {"Title", " title", "title ", "content_text", "ai_tag", ""}) {
    EXPECT_FALSE(rules::RuleField::parse(text)) << text;
  }
  // Parsing and then printing an action must give back the same text, since that text is what the
  // rules table stores.
  for (const char* text : {"mark_read", "star", "mute_feed", "pin"}) {
    EXPECT_EQ(rules::RuleAction::parse(text)->text(), text);
  }
  for (const char* text : {"Star", "mark-read", "unstar", ""}) {
    EXPECT_FALSE(rules::RuleAction::parse(text)) << text;
  }
}

// Goes through rule_from_row, so a test rule is built by the same conversion as a stored one. The
// check is an EXPECT because ASSERT cannot be used in a function that returns a value; after a
// failure the caller gets a default rule and the test carries on, already marked as failed.
rules::CompiledRule compiled(std::string field, std::string match_type, std::string pattern,
                             std::string action = "star", std::int64_t priority = 0,
                             std::int64_t id = 1) {
  auto rule =
      rules::rule_from_row(store::Rule{id, std::move(field), std::move(match_type),
                                       std::move(pattern), std::move(action), true, priority, 0});
  EXPECT_TRUE(rule.has_value());
  return rule ? std::move(*rule) : rules::CompiledRule{};
}

// Returns a reference so that callers can assign to the chosen text in place. A name that is not
// one of the first four ends up at tag, so a misspelt field would silently test the tag.
std::string& text_of(RuleTexts& texts, std::string_view field) {
  if (field == "title") return texts.title;
  if (field == "content") return texts.content;
  if (field == "author") return texts.author;
  if (field == "feed") return texts.feed_title;
  return texts.tag;
}

// Two opposite inputs pin down the field. With the needle only in the rule's own text it must
// match, and with the needle in the other four texts it must not, so a rule that read a wrong or
// an additional field would fail one of the two.
TEST(RuleMatchesTest, EachFieldReadsItsOwnText) {
  for (const char* field : {"title", "content", "author", "feed", "tag"}) {
    SCOPED_TRACE(field);
    RuleTexts only{"", "", "", "", ""};
    text_of(only, field) = "needle";
    RuleTexts others{"needle", "needle", "needle", "needle", "needle"};
    text_of(others, field) = "hay";
    for (const char* match_type : {"contains", "keywords", "regex"}) {
      auto rule = compiled(field, match_type, "needle");
      EXPECT_TRUE(rules::rule_matches(rule, only)) << match_type;
      EXPECT_FALSE(rules::rule_matches(rule, others)) << match_type;
    }
  }
}

// "contains" and "keywords" ignore case beyond ASCII, as the umlaut and Greek rows show, while
// "regex" is case-sensitive unless the pattern says (?i). An empty text can still match a regex
// such as "^$", but not a "contains" or "keywords" rule.
TEST(RuleMatchesTest, MatchesByTypeWithItsCaseRules) {
  const struct {
    const char* field;
    const char* match_type;
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"title", "contains", "GRÜSSE ÜBER", "viele grüsse über alles", true},
      {"title", "contains", "ΟΔΟΣ", "μια οδος εδω", true},  // final sigma in both
      {"title", "contains", " ", "a b", true},
      {"title", "contains", " ", "ab", false},
      {"title", "contains", "x", "", false},
      {"title", "keywords", "苹果, 香蕉\u3000", "今天吃香蕉了", true},
      {"content", "keywords", "苹果，香蕉", "香蕉", false},
      {"content", "keywords", "苹果，香蕉", "有苹果，香蕉和梨", true},
      {"author", "keywords", "RUST, Go", "i like rust", true},
      {"author", "keywords", "rust, go", "python", false},
      {"title", "regex", "^Rust", "rust 1.80", false},
      {"title", "regex", "(?i)^Rust", "rust 1.80", true},
      {"title", "regex", "Rust", "Learn Rust today", true},  // not anchored
      {"title", "regex", "^\\d+$", "١٢٣", true},             // Unicode digits
      {"title", "regex", "end$", "the end\n", false},        // "$" is the very end
      {"title", "regex", "(?m)end$", "the end\nnext", true},
      {"feed", "regex", "^科技", "科技新闻", true},
      {"tag", "regex", "^$", "", true},
      {"tag", "contains", " ", "", false},
      {"tag", "keywords", "a", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.match_type) + " " + c.pattern + " in " + c.text);
    // The texts not named by the case stay empty, so a match can come only from the field under
    // test.
    RuleTexts texts;
    text_of(texts, c.field) = c.text;
    EXPECT_EQ(rules::rule_matches(compiled(c.field, c.match_type, c.pattern), texts), c.matches);
  }
}

// The list is deliberately not sorted by priority. Rule 2 (priority 9) gives mark_read first, then
// the priority 5 rules 1, 5 and 6 give star, mute_feed and pin in list order. Rule 3 repeats
// mark_read at priority 1 and adds nothing.
TEST(DistinctActionsTest, HighestPriorityFirstEachActionOnceEqualPrioritiesInTheGivenOrder) {
  const RuleTexts texts{"Rust 发布", "", "", "", ""};
  std::vector<rules::CompiledRule> list;
  list.push_back(compiled("title", "contains", "rust", "star", 5, 1));
  list.push_back(compiled("title", "contains", "发布", "mark_read", 9, 2));
  list.push_back(compiled("title", "contains", "Rust", "mark_read", 1, 3));
  // Has the highest priority of the list, so pin would move to the front if rules that do not
  // match were counted.
  list.push_back(compiled("title", "contains", "Go", "pin", 20, 4));  // does not match
  list.push_back(compiled("title", "regex", "R", "mute_feed", 5, 5));
  list.push_back(compiled("title", "keywords", "x, rust", "pin", 5, 6));
  EXPECT_EQ(
      rules::distinct_actions(list, texts),
      (std::vector<RuleAction>{
          {RuleAction::MarkRead}, {RuleAction::Star}, {RuleAction::MuteFeed}, {RuleAction::Pin}}));
  EXPECT_TRUE(rules::distinct_actions(list, RuleTexts{"Python", "", "", "", ""}).empty());
}

// Rule 6 has priority 9 and still comes after rule 1 with priority 0: compile_rules filters the
// rows but does not sort them.
TEST(CompileRulesTest, KeepsEnabledValidRowsInOrder) {
  const std::vector<store::Rule> rows = {
      {1, "title", "contains", "a", "star", true, 0, 0},
      {2, "title", "contains", "a", "star", false, 0, 0},    // disabled
      {3, "title", "contains", "a", "archive", true, 0, 0},  // unknown action
      {4, "Title", "contains", "a", "star", true, 0, 0},     // unknown field
      {5, "title", "regex", "(", "star", true, 0, 0},        // does not compile
      {6, "tag", "keywords", "a", "pin", true, 9, 0},
  };
  std::vector<std::int64_t> ids;
  for (const auto& rule : rules::compile_rules(rows)) ids.push_back(rule.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 6}));
  EXPECT_TRUE(rules::rule_from_row(rows[1]).has_value());  // enabled is not looked at there
}

// ---- Applying to stored articles ----

class ApplyRulesTest : public testing_support::OpenStore {
 protected:
  // The clock is set in nanoseconds, while last_read_at is later expected in seconds, as
  // 1'700'000'000. The feed title matters too, because rules on the "feed" field match against it.
  ApplyRulesTest() {
    util::test_only_set_clock([] { return std::int64_t{1'700'000'000} * 1'000'000'000; });
    feed_ = value<std::int64_t>(
        "INSERT INTO feeds (url, title, created_at) VALUES ('https://f.test/rss', '科技新闻', 1) "
        "RETURNING id");
  }
  // The clock override is set through a free function and not held by the fixture, so it has to be
  // cleared here or it would reach tests that run later in the same process.
  ~ApplyRulesTest() override { util::test_only_set_clock({}); }

  // Articles are unique by feed and guid, so each call takes a new guid: "g1", "g2" and so on.
  std::int64_t article(const std::string& title, const std::string& content = "") {
    return value<std::int64_t>(
        "INSERT INTO articles (feed_id, guid, title, content_text, created_at) "
        "VALUES (?, ?, ?, ?, 1) RETURNING id",
        feed_, "g" + std::to_string(++guids_), title, content);
  }
  // Adds the rule the regular way, with its checks. On failure the test is marked as failed and
  // the returned id is 0.
  std::int64_t rule(const char* field, const char* match_type, const char* pattern,
                    const char* action, std::int64_t priority = 0) {
    auto added = rules::add(pool(), field, match_type, pattern, action, priority);
    EXPECT_TRUE(added.ok()) << added.error().text();
    return added.ok() ? added->id : 0;
  }
  // A row as an older version or a hand edit may have left it, unchecked.
  void stored_rule(const char* field, const char* match_type, const char* pattern,
                   const char* action, int enabled = 1) {
    // Writes straight to the table, past the checks of rules::add, and leaves the priority at its
    // column default of 0.
    sql("INSERT INTO rules (field, match_type, pattern, action, enabled, created_at) "
        "VALUES (?, ?, ?, ?, ?, 1)",
        field, match_type, pattern, action, enabled);
  }
  Result<std::int64_t> apply(const std::vector<std::int64_t>& ids) {
    return rules::apply_to_articles(pool(), ids);
  }
  Result<std::int64_t> apply(const store::Pool& pool, const std::vector<std::int64_t>& ids) {
    return rules::apply_to_articles(pool, ids);
  }
  // "read starred pinned" flags of one article, e.g. "100".
  std::string flags(std::int64_t id) {
    // In SQL, || joins its operands as text, so read 1, starred 0 and pinned 1 become "101".
    return value<std::string>("SELECT read || starred || pinned FROM articles WHERE id = ?", id);
  }
  int muted() { return value<int>("SELECT muted FROM feeds WHERE id = ?", feed_); }

  // A second pool of one connection on the same file, whose every statement goes
  // through SQLite's authorizer: `deny` refuses one action on one table.
  struct Denial {
    int action;
    std::string table;
  };
  // An authorizer belongs to a single connection, so the pool is limited to one; statements on
  // another connection would escape the denial. The rule is copied into denial_ because SQLite
  // keeps the pointer it is given, while the argument is a temporary at the call sites. A second
  // call in the same test would also change what the first pool denies.
  store::Pool denying_pool(const Denial& deny) {
    store::pool::Options options;
    options.path = (dir_ / "velthorn.db").string();
    options.max_connections = 1;
    auto pool = store::open(options);
    EXPECT_TRUE(pool.ok());
    denial_ = deny;
    auto conn = pool->acquire();
    EXPECT_TRUE(conn.ok());
    // Installed after the pool is open, so that opening the store is not subject to it. SQLite
    // consults the authorizer while preparing a statement, and SQLITE_DENY makes the prepare fail.
    sqlite3_set_authorizer(
        (*conn)->raw(),
        [](void* self, int action, const char* table, const char*, const char*, const char*) {
          const Denial& d = *static_cast<const Denial*>(self);
          // For some action codes SQLite passes a null name here, and comparing a std::string with
          // null is undefined, hence the check before the comparison.
          return action == d.action && table != nullptr && d.table == table ? SQLITE_DENY
                                                                            : SQLITE_OK;
        },
        &denial_);
    return std::move(pool).value();
  }

  std::int64_t feed_ = 0;
  int guids_ = 0;
  Denial denial_{};
};

// The rust article is pinned by the first rule and marked read by the regex, giving "101". The
// security article is starred for one keyword in its content, giving "010". The third matches
// nothing, so the count is 2, the number of articles and not of actions.
TEST_F(ApplyRulesTest, RunsTheChosenActionsAndCountsTheArticlesThatHadAny) {
  rule("title", "contains", "RUST", "pin", 5);
  rule("title", "regex", "(?i)rust", "mark_read", 1);
  rule("content", "keywords", "安全, 漏洞", "star", 3);
  rule("title", "contains", "rust", "pin", 0);  // the same action again adds nothing
  const std::int64_t rust = article("Rust 1.80");
  const std::int64_t security = article("公告", "修复了一个安全问题");
  const std::int64_t other = article("Go 1.23");
  // The remote copies of the rust article get their read state queued, not their pin.
  sql("INSERT INTO accounts (id, kind, name, endpoint, created_at) "
      "VALUES (1, 'miniflux', 'm', 'https://rss.test', 1)");
  sql("INSERT INTO account_articles (account_id, remote_id, article_id) VALUES (1, 'r7', ?)", rust);

  // An id without an article is skipped: it is neither an error nor counted.
  auto count = apply({rust, security, other, 9999});  // 9999 was deleted meanwhile
  ASSERT_TRUE(count.ok()) << count.error().text();
  EXPECT_EQ(*count, 2);
  EXPECT_EQ(flags(rust), "101");
  EXPECT_EQ(value<std::int64_t>("SELECT last_read_at FROM articles WHERE id = ?", rust),
            1'700'000'000);
  EXPECT_EQ(flags(security), "010");
  EXPECT_EQ(flags(other), "000");
  EXPECT_EQ(muted(), 0);
  EXPECT_EQ(value<std::string>("SELECT group_concat(remote_id || ':' || field || '=' || value) "
                               "FROM account_pending_states"),
            "r7:read=1");
}

// All three articles share the feed, so the mute rule matches each and the count is 3, even though
// "second" gets no flag of its own. Muting does not stop the star rule from reaching "first" and
// "third".
TEST_F(ApplyRulesTest, MuteFeedLeavesTheOtherArticlesToTheirRules) {
  rule("feed", "contains", "科技", "mute_feed");
  rule("title", "keywords", "first, third", "star");
  std::vector<std::int64_t> ids;
  for (const char* title : {"first", "second", "third"}) ids.push_back(article(title));
  auto count = apply(ids);
  ASSERT_TRUE(count.ok()) << count.error().text();
  EXPECT_EQ(*count, 3);
  EXPECT_EQ(muted(), 1);
  EXPECT_EQ(flags(ids[0]), "010");
  EXPECT_EQ(flags(ids[1]), "000");
  EXPECT_EQ(flags(ids[2]), "010");
}

TEST_F(ApplyRulesTest, DisabledAndInvalidRulesNeverActAndABadPatternDisablesOnlyItsRule) {
  const std::int64_t disabled = rule("title", "contains", "news", "pin");
  // Goes through set_enabled, so this row was a valid rule before it was switched off.
  ASSERT_TRUE(rules::set_enabled(pool(), disabled, false).ok());
  stored_rule("title", "regex", "(news", "mark_read");  // no longer compiles
  stored_rule("title", "contains", "news", "archive");
  stored_rule("Title", "contains", "news", "pin");
  stored_rule("title", "contains", "", "pin");
  rule("title", "contains", "news", "star");
  const std::int64_t id = article("news of the day");
  auto count = apply({id});
  ASSERT_TRUE(count.ok()) << count.error().text();
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(flags(id), "010");
  auto listed = rules::list(pool());
  ASSERT_TRUE(listed.ok());
  // One disabled rule, four rows written directly and one working rule make six.
  EXPECT_EQ(listed->size(), 6u);  // every row stays listed
}

TEST_F(ApplyRulesTest, WithoutAnyUsableRuleNoArticleIsRead) {
  stored_rule("title", "contains", "a", "star", 0);
  stored_rule("title", "regex", "(?=a)", "star");
  const std::int64_t id = article("a");
  // Reading an article would fail on this pool.
  store::Pool pool = denying_pool({SQLITE_READ, "articles"});
  // Success with a count of 0 shows that apply returned before touching the articles table. The
  // article was inserted, and its flags are read, through the ordinary pool, which has no denial.
  auto count = apply(pool, {id});
  ASSERT_TRUE(count.ok()) << count.error().text();
  EXPECT_EQ(*count, 0);
  EXPECT_EQ(flags(id), "000");
}

TEST_F(ApplyRulesTest, EachRegexIsCompiledOncePerCallNotPerArticle) {
  rule("title", "regex", "^a", "star");
  rule("content", "regex", "b$", "pin");
  rule("title", "contains", "a", "mark_read");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(article("a" + std::to_string(i), "b"));
  // Read only after the rules are added, since rules::add checks regex patterns too and its
  // compiles must not count. Two regex rules over eight articles would give 16 if compiled per
  // article; the expected difference is 2.
  const std::uint64_t before = rules::test_only_regex_compile_count();
  auto count = apply(ids);
  ASSERT_TRUE(count.ok()) << count.error().text();
  EXPECT_EQ(*count, 8);
  EXPECT_EQ(rules::test_only_regex_compile_count() - before, 2u);
  EXPECT_EQ(flags(ids[7]), "111");
}

// Actions run by priority, so for the first article the pin (9) succeeds, the mute (5) is refused
// and the star (1) is never reached. The pin stays, because there is no rollback across actions,
// and the second article is not started.
TEST_F(ApplyRulesTest, FirstStoreFailureEndsTheCallAndKeepsWhatWasApplied) {
  rule("title", "contains", "x", "pin", 9);
  rule("title", "contains", "x", "mute_feed", 5);
  rule("title", "contains", "x", "star", 1);
  const std::int64_t first = article("x1");
  const std::int64_t second = article("x2");
  store::Pool pool = denying_pool({SQLITE_UPDATE, "feeds"});
  auto count = apply(pool, {first, second});
  ASSERT_FALSE(count.ok());
  const std::string message = error::error_message(count.error());
  EXPECT_TRUE(message.starts_with("数据库错误: ")) << message;
  EXPECT_NE(message.find("not authorized"), std::string::npos) << message;
  EXPECT_EQ(flags(first), "001");  // pinned before the mute failed, never starred
  EXPECT_EQ(flags(second), "000");
  EXPECT_EQ(muted(), 0);
}

// Here loading the rules already fails, so nothing is applied. Repeating the call on the ordinary
// pool stars the article, which proves that the rule and the article were fine and the denial
// caused the error.
TEST_F(ApplyRulesTest, NewArticlesStepFailsWithTheStoreError) {
  rule("title", "contains", "x", "star");
  const std::int64_t id = article("x");
  store::Pool pool = denying_pool({SQLITE_READ, "rules"});
  auto applied = rules::apply_to_new_articles(pool, std::vector<std::int64_t>{id});
  ASSERT_FALSE(applied.ok());
  EXPECT_TRUE(applied.error().is_db()) << applied.error().text();
  EXPECT_EQ(flags(id), "000");
  EXPECT_TRUE(rules::apply_to_new_articles(pool_, std::vector<std::int64_t>{id}).ok());
  EXPECT_EQ(flags(id), "010");
}

// Several rows are wrong in more than one way, and the message shows which check comes first. An
// unknown match type wins over an empty pattern, and a bad regex wins over an unknown action. A
// blank pattern is reported as empty, while " , " is not blank but holds no keyword and is
// reported as invalid.
TEST_F(ApplyRulesTest, AddChecksFieldThenPatternThenActionAndStoresNothingOnFailure) {
  const struct {
    const char* field;
    const char* match_type;
    const char* pattern;
    const char* action;
    const char* message;
  } cases[] = {
      {"title ", "nope", "", "nope", "规则无效: 未知字段: title "},
      {"title", "nope", "p", "nope", "规则无效: 未知匹配方式: nope"},
      {"title", "nope", "", "star", "规则无效: 未知匹配方式: nope"},
      {"title", "contains", "", "star", "规则无效: 匹配表达式为空"},
      {"title", "keywords", " \t", "star", "规则无效: 匹配表达式为空"},
      {"title", "regex", "(a", "nope", "规则无效: 匹配表达式无效: (a"},
      {"title", "keywords", " ,，", "star", ""},  // one keyword: the full-width comma
      {"title", "keywords", " , ", "star", "规则无效: 匹配表达式无效:  , "},
      {"title", "contains", "a", "Pin", "规则无效: 未知动作: Pin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto added = rules::add(pool(), c.field, c.match_type, c.pattern, c.action, 0);
    // An empty message stands for success.
    EXPECT_EQ(added.ok() ? "" : error::error_message(added.error()), c.message);
  }
  // The single row comes from the one case that is expected to succeed.
  EXPECT_EQ(value<int>("SELECT COUNT(*) FROM rules"), 1);
}

}  // namespace

}  // namespace core_store_rules_test
