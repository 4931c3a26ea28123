/*
 * Checks how the JSON of four feed services, Fever, Miniflux, TT-RSS and Google Reader, is decoded
 * into item and feed records with the same fields. Each test hands literal JSON or text to a
 * decoder and compares the fields that come out, so no request is sent and no state is shared.
 * Most cases probe a value of the wrong type or a missing member, which gives an empty or false
 * field rather than an error.
 */
#include "core/account/items.h"

#include <gtest/gtest.h>

#include "core/json/reader.h"

namespace core_account_items_test {

namespace {

// A text that fails to parse is reported and replaced by an empty value, so the test still runs
// its own checks.
json::Value parse(std::string_view text) {
  auto v = json::reader::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

TEST(RemoteItems, EachServiceDecodesItsOwnMembers) {
  auto fever = account::fever::item_from_json(parse(
      R"({"id":42,"feed_id":3,"is_read":1,"is_saved":0,"created_on_time":1700000000,
          "html":"<p>a &amp; b</p>","url":"https://x/1","title":"T"})"));
  EXPECT_EQ(fever.remote_id, "42");
  EXPECT_EQ(fever.remote_feed_id, "3");
  EXPECT_TRUE(fever.read);
  EXPECT_FALSE(fever.starred);
  EXPECT_EQ(fever.published, 1700000000);
  EXPECT_EQ(fever.content_text, "a & b");
  EXPECT_EQ(fever.link, "https://x/1");
  // Only the JSON integer 1 means read; the string "1" and the float 1.0 do not.
  EXPECT_FALSE(account::fever::item_from_json(parse(R"({"is_read":"1"})")).read);
  EXPECT_FALSE(account::fever::item_from_json(parse(R"({"is_read":1.0})")).read);

  auto mf = account::miniflux::entry_from_json(parse(
      R"({"id":7,"feed_id":2,"status":"read","starred":true,"content":"c",
          "published_at":"2024-01-02T11:04:05.123+08:00","published":5})"));
  EXPECT_TRUE(mf.read);
  EXPECT_TRUE(mf.starred);
  // 11:04:05 at +08:00 is 03:04:05 UTC, the fraction is dropped, and published_at wins over the
  // "published" value 5.
  EXPECT_EQ(mf.published, 1704164645);
  EXPECT_FALSE(account::miniflux::entry_from_json(parse(R"({"status":"removed"})")).read);

  auto tt = account::ttrss::headline_from_json(
      parse(R"({"id":9,"feed_id":"4","unread":false,"marked":true,"url":"u","updated":11})"));
  EXPECT_TRUE(tt.read);
  EXPECT_TRUE(tt.starred);
  EXPECT_EQ(tt.link, "");  // "link" replaces "url" even when absent
  EXPECT_EQ(tt.published, 11);
  // Read needs "unread" to be the boolean false; the number 0 does not count.
  EXPECT_FALSE(account::ttrss::headline_from_json(parse(R"({"unread":0})")).read);

  auto gr = account::greader::item_from_json(parse(
      R"({"id":"tag:g/1","origin":{"streamId":"feed/5"},"alternate":[{"href":"h"}],
          "categories":["user/-/state/com.google/reading-list","user/-/state/com.google/read",
                        7,"user/-/state/com.google/starred"],
          "content":{"content":""},"summary":{"content":"s"},"published":3})"));
  EXPECT_EQ(gr.remote_feed_id, "feed/5");
  EXPECT_EQ(gr.link, "h");
  EXPECT_TRUE(gr.read);
  EXPECT_TRUE(gr.starred);
  // An empty "content" still wins over "summary". The number 7 among the categories is passed over
  // without ending the search.
  EXPECT_EQ(gr.content_html, "");
  // This category ends in "read" too, so comparing only the end of the text would be wrong.
  EXPECT_FALSE(account::greader::item_from_json(
                   parse(R"({"categories":["user/-/state/com.google/unread"]})"))
                   .read);
}

TEST(RemoteItems, MinifluxTimesReadOffsetsAndRejectShortText) {
  EXPECT_EQ(account::parse_miniflux_time("2024-01-02T03:04:05Z"), 1704164645);
  // A zone five hours behind UTC adds 5 * 3600 = 18000 seconds.
  EXPECT_EQ(account::parse_miniflux_time("2024-01-02T03:04:05-05:00"), 1704164645 + 18000);
  // A time before 1970 is a valid negative number, which is why failure is nullopt and not -1.
  EXPECT_EQ(account::parse_miniflux_time("1969-12-31T23:59:59Z"), -1);
  EXPECT_EQ(account::parse_miniflux_time("2024-01-02"), std::nullopt);
  EXPECT_EQ(account::parse_miniflux_time("2024-0x-02T03:04:05Z"), std::nullopt);
}

TEST(RemoteItems, FragmentTextJoinsTextNodesWithOneSpace) {
  // The text nodes are "one", a newline and "two"; the newline is kept as a node of its own with a
  // space on each side.
  EXPECT_EQ(account::fragment_text("<p>one</p>\n<p>two</p>"), "one \n two");
  EXPECT_EQ(account::fragment_text("a &lt; b"), "a < b");
  EXPECT_EQ(account::fragment_text(""), "");
}

TEST(RemoteLists, GroupsAreFoundPerService) {
  auto tt = account::ttrss::feeds_from_json(
      parse(R"([{"id":-1},{"id":-4},{"id":0},{"id":"8"},{"id":7,"cat_id":3,"title":"F"},
               {"id":9,"cat_id":9}])"),
      parse(R"([{"id":1,"title":"A"},{"id":3,"title":"C"}])"));
  // Negative ids, 0 and the string "8" are dropped, which leaves 7 and 9. Category 9 is not in the
  // list, so that feed has no group.
  ASSERT_EQ(tt.size(), 2u);
  EXPECT_EQ(tt[0].id, "7");
  EXPECT_EQ(tt[0].group, "C");
  EXPECT_EQ(tt[1].group, "");

  auto fever = account::fever::feeds_from_json(
      parse(R"({"feeds":[{"id":12,"url":"u"},{"id":13},{"id":12.0}]})"),
      parse(
          R"({"groups":[{"id":2,"title":"G"}],"feeds_groups":[{"group_id":2,"feed_ids":"5,12, 13"}]})"));
  // A feed whose id is the float 12.0 stays in the list, but with an empty id.
  ASSERT_EQ(fever.size(), 3u);
  EXPECT_EQ(fever[0].group, "G");
  EXPECT_EQ(fever[1].group, "");  // " 13" is not 13
  EXPECT_EQ(fever[2].id, "");

  auto mf = account::miniflux::feeds_from_json(
      parse(R"([{"id":1,"category":{"title":"Tech"}},{"id":2,"title":true}])"));
  ASSERT_EQ(mf.size(), 2u);
  EXPECT_EQ(mf[0].group, "Tech");
  EXPECT_EQ(mf[1].title, "");

  auto gr = account::greader::feeds_from_json(parse(
      R"({"subscriptions":[{"id":"feed/1","htmlUrl":"s","categories":[{"label":"A"},{"label":"B"}]},
                           {"id":"feed/2","categories":[]}]})"));
  ASSERT_EQ(gr.size(), 2u);
  // With several categories the first label becomes the group.
  EXPECT_EQ(gr[0].group, "A");
  EXPECT_EQ(gr[0].site_url, "s");
  EXPECT_EQ(gr[1].group, "");
}

}  // namespace

}  // namespace core_account_items_test
