#include "app/commands/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/store/search.h"
#include "core/store/search_index.h"
#include "core/util/process.h"
#include "tests/app/commands/command_test.h"

namespace app_commands_search_test {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Ids = std::vector<std::int64_t>;

// The searches written plainly, one LIKE clause per short word, as the sqlite3 shell runs them.
#define IMAGE_URL                                                                             \
  "CASE COALESCE(f.image_preview, (SELECT value FROM settings WHERE key = 'image_preview'), " \
  "'header') WHEN 'header' THEN COALESCE(a.image_header, a.image_url) "                       \
  "ELSE COALESCE(a.image_url, a.image_header) END AS image_url"
#define SCOPE_FROM_3                                                                         \
  "(?3 IS NULL OR a.feed_id = ?3) AND (?4 = 0 OR a.read = 0) AND (?5 = 0 OR a.starred = 1) " \
  "AND (?6 IS NULL OR a.ai_tag = ?6) AND (?7 IS NULL OR f.folder_id = ?7) "                  \
  "AND (?8 = 0 OR a.last_read_at IS NOT NULL) AND (?9 IS NULL OR f.account_id = ?9) "        \
  "AND (?10 = 0 OR f.account_id IS NULL) AND (?11 IS NULL OR a.published_at >= ?11) "        \
  "AND (f.url NOT LIKE 'ebook://%' OR (?3 IS NOT NULL AND a.feed_id = ?3))"
constexpr const char* kPlainFulltext =
    "SELECT a.id, a.feed_id, f.title AS feed_title, a.title, a.author, a.published_at, a.read, "
    "a.starred, " IMAGE_URL
    ", snippet(articles_fts, 1, '<mark>', '</mark>', '…', 24) AS snippet "
    "FROM articles_fts JOIN articles a ON a.id = articles_fts.rowid "
    "JOIN feeds f ON f.id = a.feed_id WHERE articles_fts MATCH ?1 AND " SCOPE_FROM_3;
constexpr const char* kPlainSubstring =
    "SELECT a.id, a.feed_id, f.title AS feed_title, a.title, a.author, a.published_at, a.read, "
    "a.starred, " IMAGE_URL
    ", substr(a.content_text, max(1, instr(a.content_text, ?3) - 40), "
    "120) AS snippet FROM articles a JOIN feeds f ON f.id = a.feed_id "
    "WHERE (a.title LIKE ?1 ESCAPE '\\' OR a.content_text LIKE ?1 ESCAPE '\\') "
    "AND (?4 IS NULL OR a.feed_id = ?4) AND (?5 = 0 OR a.read = 0) AND (?6 = 0 OR a.starred = 1) "
    "AND (?7 IS NULL OR a.ai_tag = ?7) AND (?8 IS NULL OR f.folder_id = ?8) "
    "AND (?9 = 0 OR a.last_read_at IS NOT NULL) AND (?10 IS NULL OR f.account_id = ?10) "
    "AND (?11 = 0 OR f.account_id IS NULL) AND (?12 IS NULL OR a.published_at >= ?12) "
    "AND (f.url NOT LIKE 'ebook://%' OR (?4 IS NOT NULL AND a.feed_id = ?4))";
constexpr const char* kPlainTitles =
    "SELECT a.id, a.feed_id, f.title AS feed_title, a.title, a.author, a.published_at, a.read, "
    "a.starred, a.pinned, a.summary, " IMAGE_URL
    ", a.last_read_at "
    "FROM articles a JOIN feeds f ON f.id = a.feed_id WHERE a.title LIKE ?1 ESCAPE '\\' "
    "AND " SCOPE_FROM_3
    " ORDER BY a.pinned DESC, a.published_at DESC NULLS LAST, a.id DESC LIMIT ?2";
#undef IMAGE_URL
#undef SCOPE_FROM_3

constexpr const char* kHitKeys[] = {"id",      "feed_id",      "feed_title", "title",
                                    "author",  "published_at", "read",       "starred",
                                    "snippet", "image_url"};
constexpr const char* kListKeys[] = {"id",     "feed_id",      "feed_title", "title",
                                     "author", "published_at", "read",       "starred",
                                     "pinned", "summary",      "image_url",  "last_read_at"};

std::size_t characters(const std::string& s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find(' ', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string sql_literal(const json& v) {
  if (v.is_null()) return "NULL";
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  std::string out = "'";
  for (const char c : v.get<std::string>()) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// A local feed and a book in folder 1, a feed of a remote account, and articles in English and
// Chinese, with hits near and far from the start of the text and characters LIKE and the
// full-text query language treat specially.
class SearchCommandsTest : public testing_support::CommandTest {
 protected:
  SearchCommandsTest() {
    commands::search::register_search_commands(table_);
    sql("INSERT INTO folders (id, name, created_at) VALUES (1, 'one', 1)");
    sql("INSERT INTO accounts (id, kind, name, endpoint, created_at)"
        " VALUES (9, 'miniflux', 'acc', 'http://127.0.0.1', 1)");
    sql("INSERT INTO feeds (id, url, title, created_at, folder_id, account_id) VALUES"
        " (1, 'https://a.example/feed', 'A', 1, 1, NULL),"
        " (2, 'https://b.example/feed', 'B', 1, NULL, 9),"
        " (3, 'ebook://epub/abc', 'Book', 1, 1, NULL)");
    add(10, 1, "Rust storage engines",
        "A survey of storage engines written in Rust, with notes on the engine of each.", 500);
    add(11, 1, "Weekly notes", "engine engine engine; storage comes later.", 400);
    add(12, 2, "人工智能 新闻", "今天的AI新闻：人工智能公司发布了新的模型。", 300);
    add(13, 2, "科技", "新闻摘要：芯片和AI，还有人工智能。", 200, /*read=*/1);
    add(14, 1, "Only AI here", "AI without the other word.", 600);
    add(15, 1, "Odd characters",
        "rates rose 50% while 500 stayed; a_b; path c:\\dir; she said \"hello\".", 100, 0,
        /*pinned=*/1);
    add(16, 1, "Title only zebra", "", std::nullopt);
    add(17, 3, "Chapter", "storage engine in a book", 50);
    add(18, 1, "Case", "ENGINE in capitals and Ai mixed", 700, /*read=*/1);
    add(19, 1, "Far", std::string(99, 'x') + "琵琶 tail", 800);
    add(20, 1, "Near", "123456789琵琶 and more", 900);
    add(21, 1, "Wildcards 100%", "rates 5000 while axb; path c/dir; she said hello", 150);
    sql("UPDATE articles SET image_url = 'first.png', image_header = 'head.png' WHERE id = 10");
  }

  void add(std::int64_t id, std::int64_t feed, const std::string& title, const std::string& text,
           std::optional<std::int64_t> published, int read = 0, int pinned = 0) {
    sql("INSERT INTO articles (id, feed_id, guid, title, author, content_text, summary,"
        " published_at, read, pinned, created_at) VALUES (?, ?, ?, ?, 'Ann', ?, 'sum', ?, ?, ?, 1)",
        id, feed, "g" + std::to_string(id), title, text, published, read, pinned);
  }

  // The reply text as sent, or the failure text prefixed with "failed: ".
  std::string reply(const std::string& name, const std::string& query, const json& scope) {
    auto r = call(name, json{{"query", query}, {"scope", scope}}.dump());
    return r.ok ? r.json : "failed: " + json::parse(r.json).get<std::string>();
  }

  // Rows of `sql` run by the sqlite3 shell on the store's file with positional parameters,
  // written in the reply's member order with flags as booleans.
  ordered_json shell_rows(const std::string& sql, const std::vector<json>& params,
                          const auto& keys) {
    std::vector<std::string> argv = {"sqlite3", "-bail", "-json", (dir_ / "velthorn.db").string(),
                                     ".parameter init"};
    for (std::size_t i = 0; i < params.size(); ++i) {
      argv.push_back("INSERT INTO temp.sqlite_parameters (key, value) VALUES ('?" +
                     std::to_string(i + 1) + "', " + sql_literal(params[i]) + ")");
    }
    argv.push_back(sql);
    auto ran = util::process::run(argv, std::chrono::seconds(30));
    EXPECT_TRUE(ran.ok() && ran->exit_code == 0)
        << (ran.ok() ? ran->err : ran.error().text()) << "\n"
        << sql;
    ordered_json out = ordered_json::array();
    if (!ran.ok() || ran->out.empty()) return out;
    for (const auto& row : ordered_json::parse(ran->out)) {
      ordered_json record;
      for (const std::string key : keys) {
        const bool flag = key == "read" || key == "starred" || key == "pinned";
        record[key] = flag ? ordered_json(row[key].get<int>() != 0) : row[key];
      }
      out.push_back(record);
    }
    return out;
  }

  // search_articles in plain SQL: words of three characters or more as full-text phrases in
  // relevance order, shorter words as LIKE clauses; with short words only, newest first with the
  // excerpt around the first word.
  // The plain statements read the index as it is: it has caught up with the stored rows first.
  ordered_json plain_search(const std::string& query, const json& scope) {
    EXPECT_TRUE(store::search_index::catch_up(pool()).ok());
    std::vector<std::string> long_words, short_words;
    for (const std::string& w : split(query)) {
      (characters(w) >= 3 ? long_words : short_words).push_back(w);
    }
    const auto like = [](const std::string& w) {
      return "%" + store::articles::escape_like(w) + "%";
    };
    const auto s = [&](const char* key) { return scope.contains(key) ? scope[key] : json(); };
    const auto flag = [&](const char* key) { return scope.value(key, false); };
    std::vector<json> params;
    std::string sql;
    std::size_t first_extra = 0;
    if (!long_words.empty()) {
      std::string match;
      for (const std::string& w : long_words) {
        std::string quoted = "\"";
        for (const char c : w) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        match += (match.empty() ? "" : " ") + quoted + "\"";
      }
      params = {match, 100};
      sql = kPlainFulltext;
    } else {
      params = {like(short_words[0]), 100, short_words[0]};
      sql = kPlainSubstring;
      first_extra = 1;
    }
    for (const json& v :
         {s("feed_id"), json(flag("unread")), json(flag("starred")), s("tag"), s("folder_id"),
          json(flag("recent")), s("account_id"), json(flag("local_only")), s("since")}) {
      params.push_back(v);
    }
    for (std::size_t i = first_extra; i < short_words.size(); ++i) {
      params.push_back(like(short_words[i]));
      const std::string n = "?" + std::to_string(params.size());
      sql +=
          " AND (a.title LIKE " + n + " ESCAPE '\\' OR a.content_text LIKE " + n + " ESCAPE '\\')";
    }
    sql += long_words.empty() ? " ORDER BY a.published_at DESC NULLS LAST, a.id DESC LIMIT ?2"
                              : " ORDER BY bm25(articles_fts) LIMIT ?2";
    return shell_rows(sql, params, kHitKeys);
  }

  ordered_json plain_titles(const std::string& query, const json& scope) {
    const auto s = [&](const char* key) { return scope.contains(key) ? scope[key] : json(); };
    const auto flag = [&](const char* key) { return json(scope.value(key, false)); };
    return shell_rows(kPlainTitles,
                      {"%" + store::articles::escape_like(query) + "%", 100, s("feed_id"),
                       flag("unread"), flag("starred"), s("tag"), s("folder_id"), flag("recent"),
                       s("account_id"), flag("local_only"), s("since")},
                      kListKeys);
  }

  static Ids sorted_ids(const ordered_json& rows) {
    Ids ids;
    for (const auto& r : rows) ids.push_back(r["id"].get<std::int64_t>());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

struct Case {
  const char* query;
  json scope;
  Ids ids;  // sorted
};

TEST_F(SearchCommandsTest, SearchAnswersTheRowsOfThePlainStatements) {
  const Case cases[] = {
      {"engine", json::object(), {10, 11, 18}},
      {"engine", {{"feed_id", 3}}, {17}},
      {"engine", {{"unread", true}}, {10, 11}},
      {"storage engine", json::object(), {10, 11}},
      {"zebra", json::object(), {16}},  // title only: the excerpt still comes from the text
      {"新闻", json::object(), {12, 13}},
      {"新闻", {{"sort_asc", true}, {"account_id", 9}}, {12, 13}},
      // LIKE ignores ASCII case, the excerpt's search does not.
      {"AI", json::object(), {12, 13, 14, 15, 18, 19, 21}},
      {"琵琶", json::object(), {19, 20}},
      // Words too short for the index beside a long one, and short words only.
      {"AI 人工智能", json::object(), {12, 13}},
      {"AI 新闻", json::object(), {12, 13}},
      {"AI 琵琶", {{"folder_id", 1}}, {19}},
      // Characters that mean something to LIKE or to the query language match literally.
      {"%", json::object(), {15, 21}},
      {"_", json::object(), {15}},
      {"\\", json::object(), {15}},
      {"\"", json::object(), {15}},
      {"50%", json::object(), {15}},
      {"\"hello\"", json::object(), {15}},
      {"a_ rates", json::object(), {15}},
      {"c:\\dir", json::object(), {15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + (" " + c.scope.dump()));
    ordered_json expected = plain_search(c.query, c.scope);
    EXPECT_EQ(sorted_ids(expected), c.ids);
    // A short word's excerpt is cut and marked after the statement (its own
    // test below); the rows are the statement's.
    bool has_short = false;
    for (const std::string& w : split(c.query)) has_short = has_short || characters(w) < 3;
    ordered_json got = ordered_json::parse(reply("search_articles", c.query, c.scope));
    if (has_short) {
      for (auto& row : expected) row.erase("snippet");
      for (auto& row : got) row.erase("snippet");
    }
    EXPECT_EQ(got.dump(), expected.dump());
  }
}

// A short word's hit is marked and stands about thirty characters into its
// excerpt, which starts and ends at word boundaries where it can and says
// where the text was cut; the hit is found whatever its ASCII case.
TEST_F(SearchCommandsTest, ShortWordExcerptIsCentredOnTheMarkedHit) {
  std::string long_text;
  for (int i = 0; i < 30; ++i) long_text += "word" + std::to_string(i) + " ";
  add(30, 1, "Long", "The summary stands in for the whole text here, " + long_text, 1000);
  add(31, 1, "Title re only", "nothing to see", 990);
  // The long word's excerpt below is the index's.
  ASSERT_TRUE(store::search_index::catch_up(pool()).ok());
  const struct {
    const char* query;
    std::int64_t id;
    std::string snippet;
  } cases[] = {
      {"琵琶", 20, "123456789<mark>琵琶</mark> and more"},
      {"琵琶", 19, "…" + std::string(30, 'x') + "<mark>琵琶</mark> tail"},
      {"re", 30,
       "…in for the whole text he<mark>re</mark>, word0 word1 word2 word3 word4 word5 word6 "
       "word7 word8 word9 word10 word11 word12…"},
      {"RE", 30,
       "…in for the whole text he<mark>re</mark>, word0 word1 word2 word3 word4 word5 word6 "
       "word7 word8 word9 word10 word11 word12…"},
      {"re", 31, "nothing to see"},
      // Beside a long word the index's excerpt gets the short word's marks too.
      {"whole re", 30, "…n for the <mark>whole</mark> text he<mark>re</mark>,…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const json rows = json::parse(reply("search_articles", c.query, json::object()));
    const auto row =
        std::find_if(rows.begin(), rows.end(), [&](const json& r) { return r["id"] == c.id; });
    ASSERT_NE(row, rows.end()) << c.id;
    EXPECT_EQ((*row)["snippet"], c.snippet);
  }
  const json marked = json::parse(reply("search_articles", "  rates  ", json::object()));
  ASSERT_FALSE(marked.empty());
  EXPECT_NE(marked[0]["snippet"].get<std::string>().find("<mark>rates</mark>"), std::string::npos);
}

// The fixture's rows were stored without the index. A search, by a short word as by a long one,
// answers without taking them in and sets the indexer on them; the count follows it to 0.
TEST_F(SearchCommandsTest, IndexStatusCountsWhatTheIndexerHasStillToTakeIn) {
  const auto status = [&] {
    auto r = call("get_search_index_status", "{}");
    return r.ok ? r.json : "failed: " + r.json;
  };
  const std::int64_t stored = value<std::int64_t>("SELECT COUNT(*) FROM articles");
  ASSERT_GT(stored, 0);
  EXPECT_EQ(status(), "{\"pending\":" + std::to_string(stored) + "}");
  EXPECT_EQ(reply("search_articles", "ab", json::object()).front(), '[');  // substring: no index
  state_->indexer->wait_idle();
  EXPECT_EQ(status(), "{\"pending\":0}");
  EXPECT_EQ(reply("search_articles", "engine", json::object()).front(), '[');
  EXPECT_EQ(status(), "{\"pending\":0}");
  state_->store.close();
  EXPECT_EQ(status().rfind("failed: ", 0), 0u);
}

TEST_F(SearchCommandsTest, BlankQueryFindsNothingWithoutTheStore) {
  // A closed pool would fail any statement.
  state_->store.close();
  EXPECT_EQ(reply("search_articles", " \t\u3000", json::object()), "[]");
}

TEST_F(SearchCommandsTest, TitleSearchAnswersTheRowsOfThePlainStatement) {
  const Case cases[] = {
      {"Rust", json::object(), {10}},
      {"", json::object(), {10, 11, 12, 13, 14, 15, 16, 18, 19, 20, 21}},
      {"%", json::object(), {21}},
      {"ai ", json::object(), {14}},  // as sent, untrimmed
      {"notes", {{"feed_id", 1}}, {11}},
      {"Chapter", json::object(), {}},
      {"Chapter", {{"feed_id", 3}}, {17}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + (" " + c.scope.dump()));
    const ordered_json expected = plain_titles(c.query, c.scope);
    EXPECT_EQ(sorted_ids(expected), c.ids);
    EXPECT_EQ(reply("search_titles", c.query, c.scope), expected.dump());
  }
  const json all = json::parse(reply("search_titles", "", json::object()));
  EXPECT_EQ(all[0]["id"], 15);      // pinned first
  EXPECT_EQ(all.back()["id"], 16);  // undated last
}

// The page holds 100 hits; asked with withMore, the reply says whether more were left out, so
// that a full page is not shown as the whole count. Without it the reply is the plain list.
TEST_F(SearchCommandsTest, WithMoreTellsAFullPageFromAllTheHits) {
  const auto page = [&](const char* name, bool with_more) {
    auto r = call(
        name,
        json{{"query", "plenty"}, {"scope", {{"feed_id", 1}}}, {"withMore", with_more}}.dump());
    EXPECT_TRUE(r.ok) << r.json;
    return json::parse(r.json);
  };
  for (const int extra : {0, 1}) {
    for (int i = 0; i < 100 + extra; ++i)
      add(1000 + i, 1, "plenty " + std::to_string(i), "plenty", 1000 + i);
    for (const char* name : {"search_articles", "search_titles"}) {
      SCOPED_TRACE(std::string(name) + (extra ? " 101 hits" : " 100 hits"));
      const json plain = page(name, false);
      ASSERT_TRUE(plain.is_array());
      EXPECT_EQ(plain.size(), 100u);
      const json paged = page(name, true);
      EXPECT_EQ(paged["rows"].size(), 100u);
      EXPECT_EQ(paged["more"], extra == 1);
      EXPECT_EQ(paged["rows"][0].size(), plain[0].size());
    }
    sql("DELETE FROM articles WHERE id >= 1000");
  }
}

TEST_F(SearchCommandsTest, ArgumentsAreCheckedBeforeTheBody) {
  const struct {
    const char* command;
    const char* payload;
    const char* text;
  } cases[] = {
      {"search_articles", R"({"scope":{}})",
       "invalid args `query` for command `search_articles`: command search_articles missing "
       "required key query"},
      {"search_articles", R"({"query":5,"scope":{}})", "invalid args `query`"},
      {"search_titles", R"({"query":"a","scope":{"unread":null}})", "invalid args `scope`"},
      {"search_titles", R"({"query":"a"})", "invalid args `scope`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = call(c.command, c.payload);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(json::parse(r.json).get<std::string>().rfind(c.text, 0), 0u) << r.json;
  }
}

}  // namespace

}  // namespace app_commands_search_test
