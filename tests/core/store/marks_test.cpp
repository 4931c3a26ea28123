/*
 * Covers marks on articles from two sides: rows read from the database and the argument of a
 * command that adds a mark. The first test decodes stored rows into a mark and into export
 * articles. The second parses JSON text into a NewMark and checks which members may be absent and
 * how refusals are worded.
 */
#include "core/store/marks.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json/args.h"
#include "core/json/reader.h"
#include "core/store/store.h"
#include "tests/support/temp_dir.h"

namespace core_store_marks_test {

namespace {

TEST(MarksTest, MarkAndExportArticleGoldensFromStoredRows) {
  testing_support::TempDir dir;
  auto pool = store::open(dir / "velthorn.db");
  ASSERT_TRUE(pool.ok());
  for (const char* sql :
       {"INSERT INTO feeds (id, url, title, created_at) VALUES (1, 'u', '书', 1)",
        "INSERT INTO articles (id, feed_id, guid, link, title, author, published_at, created_at)"
        " VALUES (4, 1, 'g', 'https://e.org/4', '第一章', 'Lu', 1600000000, 2),"
        " (5, 1, 'h', '', '', '', NULL, 2)"}) {
    ASSERT_TRUE(store::pool::execute(*pool, sql).ok()) << sql;
  }
  // Color and style are not given, so the "#ffd54f" and "marker" expected below come from the
  // column defaults.
  auto mark = store::pool::query_one(
      *pool,
      "INSERT INTO marks (article_id, kind, note, start_path, start_offset, end_path,"
      " end_offset, quote, created_at, updated_at)"
      " VALUES (4, 'note', 'say \"hi\"', '0/2', 3, '0/3', 1, '引文', 10, 11) RETURNING *",
      store::marks::decode_mark);
  ASSERT_TRUE(mark.ok()) << mark.error().text();
  EXPECT_EQ(json::to_json(**mark),
            R"({"id":1,"article_id":4,"kind":"note","color":"#ffd54f","style":"marker",)"
            R"("note":"say \"hi\"","start_path":"0/2","start_offset":3,"end_path":"0/3",)"
            R"("end_offset":1,"quote":"引文","created_at":10,"updated_at":11})");

  auto exported = store::pool::query_all(
      *pool,
      "SELECT a.id, a.title, a.link, a.author, f.title AS feed_title, a.published_at"
      " FROM articles a JOIN feeds f ON f.id = a.feed_id ORDER BY a.id",
      store::marks::decode_marks_export_article);
  ASSERT_TRUE(exported.ok()) << exported.error().text();
  // A NULL publication time becomes an absent value, whereas empty text columns stay empty
  // strings.
  EXPECT_EQ(*exported, (std::vector<store::MarksExportArticle>{
                           {4, "第一章", "https://e.org/4", "Lu", "书", 1600000000},
                           {5, "", "", "", "书", std::nullopt}}));
}

TEST(MarksTest, NewMarkArgumentNeedsItsAnchorAndDefaultsNoteAndQuote) {
  // Wraps the text as the "mark" member of a payload, the shape in which the command's arguments
  // are read, so the messages name both the argument and the command.
  const auto read = [](std::string_view mark) {
    auto value = json::reader::parse(R"({"mark":)" + std::string(mark) + "}");
    EXPECT_TRUE(value.ok()) << mark;
    const json::args::Payload payload(std::move(value).value());
    return json::args::required<store::NewMark>(payload, "add_mark", "mark");
  };
  // The extra "id" is ignored, and the absent note and quote become empty strings.
  auto plain =
      read(R"({"article_id":4,"kind":"highlight","color":"#fff","style":"wavy","start_path":"0",)"
           R"("start_offset":1,"end_path":"0","end_offset":5,"id":99})");
  ASSERT_TRUE(plain.ok()) << plain.reply();
  EXPECT_EQ(plain.value(),
            (store::NewMark{4, "highlight", "#fff", "wavy", "", "0", 1, "0", 5, ""}));
  // An array is accepted as well, with its values taken in member order, so reordering the members
  // of NewMark changes what such input means.
  auto by_position = read(R"([4,"note","#fff","marker","n","0",1,"0",5,"q"])");
  ASSERT_TRUE(by_position.ok()) << by_position.reply();
  EXPECT_EQ(by_position.value(),
            (store::NewMark{4, "note", "#fff", "marker", "n", "0", 1, "0", 5, "q"}));

  const std::string prefix = "invalid args `mark` for command `add_mark`: ";
  // Defaults apply to a missing note but not to an explicit null, and a missing start_offset is
  // refused instead of being read as 0. In the last case four values are given, the note at index
  // 4 is filled in, and start_path at index 5 is the first one lacking, hence "length 5".
  const struct {
    const char* mark;
    const char* reason;
  } refused[] = {
      {R"({"kind":"note"})", "missing field `article_id`"},
      {R"({"article_id":4,"kind":"note","color":"c","style":"s","start_path":"0",)"
       R"("end_path":"0","end_offset":5})",
       "missing field `start_offset`"},
      {R"({"article_id":4,"note":null})", "invalid type: null, expected a string"},
      {R"([4,"note","#fff","marker"])",  // note may run short, start_path may not
       "invalid length 5, expected struct NewMark with 10 elements"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.mark);
    auto r = read(c.mark);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.reply(), prefix + c.reason);
  }
}

}  // namespace

}  // namespace core_store_marks_test
