/*
 * Calls add_mark, update_mark, list_marks and delete_mark by name with JSON arguments, as a client
 * would, and compares the replies and the marks table with what is expected. The fixture seeds one
 * feed and two articles for marks to hang on, mark() builds a valid request that each test varies,
 * and reply() folds success and failure into one JSON value. Timestamps come from a clock override
 * held outside the fixture: the constructor pins it, set_now() moves it and the destructor drops
 * it.
 */
#include "app/commands/marks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "core/util/util.h"
#include "tests/app/commands/command_test.h"

namespace app_commands_marks_test {

namespace {

using nlohmann::json;

class MarkCommandsTest : public testing_support::CommandTest {
 protected:
  MarkCommandsTest() {
    commands::marks::register_mark_commands(table_);
    set_now(1'700'000'000);
    sql("INSERT INTO feeds (id, url, title, created_at) VALUES (1, 'https://a.example/f', 'A', 1)");
    sql("INSERT INTO articles (id, feed_id, guid, created_at) VALUES (5, 1, 'g5', 1),"
        " (6, 1, 'g6', 1)");
  }
  // The override outlives the fixture object, so without this reset later tests in the same
  // process would go on seeing the pinned time.
  ~MarkCommandsTest() override { util::test_only_set_clock({}); }

  static void set_now(std::int64_t seconds) {
    // The clock hands out nanoseconds while the tests and the stored columns use seconds:
    // 1'700'000'000 becomes 1.7e18, still below the int64 limit of about 9.2e18.
    util::test_only_set_clock([seconds] { return seconds * 1'000'000'000; });
  }
  static json mark(json changes = json::object()) {
    json m = {{"article_id", 5},   {"kind", "highlight"}, {"color", "#ffd54f"},
              {"style", "marker"}, {"start_path", "0/1"}, {"start_offset", 3},
              {"end_path", "0/2"}, {"end_offset", 7}};
    m.update(changes);
    // The string "<absent>" marks a key to leave out, because null would be sent as a null value,
    // which is a different case. The loop walks changes and erases from m, so its iterator stays
    // valid.
    for (auto it = changes.begin(); it != changes.end(); ++it)
      if (it->is_string() && it->get<std::string>() == "<absent>") m.erase(it.key());
    return m;
  }
  // The reply as parsed JSON, or the failure text prefixed with "failed: ".
  json reply(const std::string& name, const json& args) {
    auto r = call(name, args.dump());
    // A failure's payload is itself a JSON string, so it is parsed before the prefix goes on.
    // Commands with nothing to return reply null, which compares equal to nullptr in the tests
    // below.
    return r.ok ? json::parse(r.json) : json("failed: " + json::parse(r.json).get<std::string>());
  }
  std::int64_t count() { return value<std::int64_t>("SELECT COUNT(*) FROM marks"); }
};

TEST_F(MarkCommandsTest, AddStoresTheMarkAsSentAndRepliesTheRow) {
  // Compares the raw text instead of parsed JSON, so the key order is held too. Negative offsets
  // and the mixed-case colour come back untouched, and the unknown key "extra" is dropped without
  // an error.
  EXPECT_EQ(call("add_mark", json{{"mark", mark({{"note", "n"},
                                                 {"quote", "q"},
                                                 {"color", "#AbC"},
                                                 {"start_offset", -4},
                                                 {"end_offset", -9},
                                                 {"extra", 1}})}}
                                 .dump())
                .json,
            R"({"id":1,"article_id":5,"kind":"highlight","color":"#AbC","style":"marker",)"
            R"("note":"n","start_path":"0/1","start_offset":-4,"end_path":"0/2","end_offset":-9,)"
            R"("quote":"q","created_at":1700000000,"updated_at":1700000000})");
  // Without note and quote both are empty; a blank path is a path.
  const json plain = reply("add_mark", {{"mark", mark({{"note", "<absent>"},
                                                       {"quote", "<absent>"},
                                                       {"kind", "note"},
                                                       {"style", "wavy"},
                                                       {"start_path", " "}})}});
  EXPECT_EQ(plain["note"], "");
  EXPECT_EQ(plain["quote"], "");
  EXPECT_EQ(plain["start_path"], " ");
  EXPECT_EQ(plain["id"], 2);
}

TEST_F(MarkCommandsTest, AddRefusesBadFieldsInOrderAndStoresNothing) {
  // Rows with several bad fields fix the order of the checks: kind, then style, then colour, then
  // anchors. An empty end_path together with "#12" reports the colour, for example, since the
  // anchors come last.
  const struct {
    json changes;
    std::string text;
  } cases[] = {
      {{{"kind", "Highlight"}}, "标记无效: 未知标记类型: Highlight"},
      {{{"kind", "x"}, {"color", "red"}, {"style", ""}}, "标记无效: 未知标记类型: x"},
      {{{"style", ""}, {"color", "red"}}, "标记无效: 未知笔型: "},
      {{{"style", "Marker"}}, "标记无效: 未知笔型: Marker"},
      {{{"start_path", ""}}, "标记无效: 标记锚点为空"},
      {{{"end_path", ""}}, "标记无效: 标记锚点为空"},
      {{{"end_path", ""}, {"color", "#12"}}, "标记无效: 颜色格式非法"},
      {{{"note", nullptr}}, "invalid args `mark` for command `add_mark`: "},
      {{{"start_offset", "<absent>"}},
       "invalid args `mark` for command `add_mark`: missing field `start_offset`"},
      {{{"end_offset", 1.5}}, "invalid args `mark` for command `add_mark`: "},
      {{{"article_id", 999}}, "数据库错误: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes.dump());
    // The conversion to std::string throws on an object, so a mark accepted by mistake stops the
    // test here.
    const std::string text = reply("add_mark", {{"mark", mark(c.changes)}});
    // Only the start is compared, because some rows leave off the tail written by the JSON or
    // database library; rfind from position 0 can match nowhere else.
    EXPECT_EQ(text.rfind("failed: " + c.text, 0), 0u) << text;
  }
  EXPECT_EQ(reply("add_mark", json::object()),
            "failed: invalid args `mark` for command `add_mark`: command add_mark missing "
            "required key mark");
  EXPECT_EQ(count(), 0);
}

TEST_F(MarkCommandsTest, ColourIsAHashAndThreeSixOrEightHexDigits) {
  for (const char* good : {"#abc", "#ABCDEF", "#0a1B2c", "#12345678", "#FFFFFFFF"}) {
    SCOPED_TRACE(good);
    EXPECT_EQ(reply("add_mark", {{"mark", mark({{"color", good}})}})["color"], good);
  }
  // Four digits are refused although CSS allows them, and so are full-width digits, which are not
  // ASCII. Nothing is trimmed: a space on either side makes the colour invalid.
  for (const char* bad : {"", "#", "abc", "#ab", "#abcd", "#abcde", "#abcdef1", "#ggg", "red",
                          " #abc", "#abc ", "#１２３", "#abcdef123"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(reply("add_mark", {{"mark", mark({{"color", bad}})}}),
              "failed: 标记无效: 颜色格式非法");
  }
}

TEST_F(MarkCommandsTest, NotesAreCutToTwoThousandCharactersQuotesNever) {
  const auto repeat = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string quote = repeat("长", 5000);
  // The limit counts code points, not bytes or UTF-16 units: 2002 emoji of four bytes each (8008
  // bytes) are stored as 2000 emoji (8000 bytes).
  const struct {
    std::string note, stored;
  } cases[] = {
      {repeat("a", 2001), repeat("a", 2000)},
      {repeat("中", 2000), repeat("中", 2000)},  // 6000 bytes, whole
      {repeat("中", 2000) + "x", repeat("中", 2000)},
      {repeat("😀", 2002), repeat("😀", 2000)},
  };
  for (const auto& c : cases) {
    const json added = reply("add_mark", {{"mark", mark({{"note", c.note}, {"quote", quote}})}});
    EXPECT_EQ(added["note"], c.stored);
    EXPECT_EQ(added["quote"], quote);
    // Doubling the note keeps its first 2000 characters the same, so the update must cut to the
    // same stored text as the add.
    EXPECT_EQ(reply("update_mark", {{"id", added["id"]},
                                    {"color", "#000"},
                                    {"style", "underline"},
                                    {"note", c.note + c.note}}),
              nullptr);
    EXPECT_EQ(
        value<std::string>("SELECT note FROM marks WHERE id = ?", added["id"].get<std::int64_t>()),
        c.stored);
  }
}

TEST_F(MarkCommandsTest, UpdateChangesColourStyleAndNoteOnly) {
  const json added = reply("add_mark", {{"mark", mark({{"quote", "q"}})}});
  set_now(1'700'000'500);
  EXPECT_EQ(reply("update_mark",
                  {{"id", added["id"]}, {"color", "#123456"}, {"style", "wavy"}, {"note", "why"}}),
            nullptr);
  // Starts from the added row, so a change to any other field, created_at included, shows up as a
  // difference.
  json expected = added;
  expected["color"] = "#123456";
  expected["style"] = "wavy";
  expected["note"] = "why";
  expected["updated_at"] = 1'700'000'500;
  EXPECT_EQ(reply("list_marks", {{"articleId", 5}}), json::array({expected}));

  // The first row has a bad colour and a bad style as well as an unknown id, which shows that the
  // row is looked up before the fields are checked.
  const struct {
    json args;
    std::string text;
  } failures[] = {
      {{{"id", 99}, {"color", "bad"}, {"style", "bad"}, {"note", ""}},
       "failed: 记录不存在: 标记不存在"},
      {{{"id", 1}, {"color", "#fff"}, {"style", "dotted"}, {"note", ""}},
       "failed: 标记无效: 未知笔型: dotted"},
      {{{"id", 1}, {"color", "#ffff"}, {"style", "marker"}, {"note", ""}},
       "failed: 标记无效: 颜色格式非法"},
      {{{"id", 1}, {"color", "#fff"}, {"style", "marker"}},
       "failed: invalid args `note` for command `update_mark`: command update_mark missing "
       "required key note"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.args.dump());
    EXPECT_EQ(reply("update_mark", f.args), f.text);
  }
  EXPECT_EQ(reply("list_marks", {{"articleId", 5}}), json::array({expected}));

  // The stored kind is checked too.
  sql("UPDATE marks SET kind = 'Note' WHERE id = 1");
  // The arguments carry no kind, so this message can come only from the value in the row.
  EXPECT_EQ(reply("update_mark", {{"id", 1}, {"color", "#fff"}, {"style", "marker"}, {"note", ""}}),
            "failed: 标记无效: 未知标记类型: Note");
}

TEST_F(MarkCommandsTest, ListIsPerArticleInCreationOrderAndDeleteIsQuiet) {
  // The first mark gets the latest time, so that order by time and order by id differ: 2 and 3
  // share a second and fall back to id, and 1 comes last.
  set_now(1'700'000'100);
  reply("add_mark", {{"mark", mark({{"quote", "later"}})}});  // id 1
  set_now(1'700'000'000);
  reply("add_mark", {{"mark", mark({{"quote", "first"}})}});   // id 2
  reply("add_mark", {{"mark", mark({{"quote", "second"}})}});  // id 3, same second
  reply("add_mark", {{"mark", mark({{"article_id", 6}})}});    // id 4
  const auto ids = [&](std::int64_t article) {
    std::vector<std::int64_t> out;
    for (const auto& m : reply("list_marks", {{"articleId", article}})) out.push_back(m["id"]);
    return out;
  };
  EXPECT_EQ(ids(5), (std::vector<std::int64_t>{2, 3, 1}));
  EXPECT_EQ(ids(6), (std::vector<std::int64_t>{4}));
  EXPECT_EQ(reply("list_marks", {{"articleId", 12345}}), json::array());

  EXPECT_EQ(reply("delete_mark", {{"id", 3}}), nullptr);
  // Deleting an id that is already gone, or one that cannot exist, still replies null.
  EXPECT_EQ(reply("delete_mark", {{"id", 3}}), nullptr);
  EXPECT_EQ(reply("delete_mark", {{"id", -1}}), nullptr);
  EXPECT_EQ(ids(5), (std::vector<std::int64_t>{2, 1}));
  // Marks go with their article.
  sql("DELETE FROM articles WHERE id = 5");
  EXPECT_EQ(ids(5), (std::vector<std::int64_t>{}));
  // The mark left over is id 4, which belongs to article 6.
  EXPECT_EQ(count(), 1);
}

}  // namespace

}  // namespace app_commands_marks_test
