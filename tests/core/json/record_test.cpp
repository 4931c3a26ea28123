#include "core/json/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/json/sample_records.h"

namespace core_json_record_test {

namespace {

using sample::Counts;
using sample::FeedDone;
using sample::Folder;
using sample::FolderWithCount;
using sample::NewMark;
using sample::Scope;

// The record reader's text for `text` read as a T, "ok" when it reads.
template <class T>
std::string reason(std::string_view text) {
  const Result<json::Value> document = json::reader::parse(text);
  if (!document.ok()) return "syntax: " + document.error().text();
  const Result<T> read = json::read_value<T>(*document);
  if (read.ok()) return "ok";
  EXPECT_FALSE(read.error().json_position().has_value());
  return read.error().text();
}

// The full failure of read_text, with its position.
template <class T>
std::string text_failure(std::string_view text) {
  const Result<T> read = json::read_text<T>(text);
  if (read.ok()) return "ok";
  const auto& position = read.error().json_position();
  if (!position) return read.error().text() + " without position";
  return read.error().text() + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

TEST(RecordWriteTest, MembersInDeclarationOrderWithNullForNoValue) {
  const Scope scope{std::nullopt, false, 5, "科技", true, std::nullopt};
  EXPECT_EQ(json::to_json(scope),
            R"({"account_id":null,"local_only":false,"feed_id":5,"tag":"科技","unread":true,)"
            R"("since":null})");
  const Counts counts{18446744073709551615u, 4294967295u, 1.0, {0, 255}};
  EXPECT_EQ(json::to_json(counts),
            R"({"total":18446744073709551615,"small":4294967295,"ratio":1.0,"bytes":[0,255]})");
}

TEST(RecordWriteTest, ListsOptionalsAndScalars) {
  EXPECT_EQ(json::to_json(std::vector<Folder>{}), "[]");
  EXPECT_EQ(json::to_json(std::optional<std::int64_t>{}), "null");
  EXPECT_EQ(json::to_json(std::optional<std::int64_t>{-3}), "-3");
  EXPECT_EQ(json::to_json(std::string("a\tb")), R"("a\tb")");
  EXPECT_EQ(json::to_json(std::vector<bool>{true, false}), "[true,false]");
}

TEST(RecordWriteTest, ExtendedRecordIsOneFlatObject) {
  const std::vector<FolderWithCount> folders = {
      {{std::nullopt, 3, "新闻", true}, 7},
      {{2, 4, "a\"b", false}, 0},
  };
  EXPECT_EQ(json::to_json(folders),
            R"([{"account_id":null,"id":3,"name":"新闻","pinned":true,"unread_count":7},)"
            R"({"account_id":2,"id":4,"name":"a\"b","pinned":false,"unread_count":0}])");
}

TEST(RecordWriteTest, TaggedRecordPutsTheTagFirstAndOnlyItsVariantsMembers) {
  const struct {
    FeedDone done;
    const char* written;
  } cases[] = {
      {{1, sample::NotModified{}}, R"({"feed_id":1,"outcome":{"kind":"not_modified"}})"},
      {{2, sample::Fetched{0}}, R"({"feed_id":2,"outcome":{"kind":"fetched","new_articles":0}})"},
      {{3, sample::Failed{"HTTP 状态异常: 404\n\"x\""}},
       R"({"feed_id":3,"outcome":{"kind":"failed","error":"HTTP 状态异常: 404\n\"x\""}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(json::to_json(c.done), c.written);
    const Result<FeedDone> back = json::read_text<FeedDone>(c.written);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, c.done);
  }
}

TEST(RecordWriteTest, AnyValueAndRawTextAreWrittenAsTheyAre) {
  const sample::Envelope envelope{0, json::Value::boolean(false), ""};
  EXPECT_EQ(json::to_json(envelope), R"({"code":0,"data":false,"msg":""})");
  const sample::Event event{"n", json::Raw{R"({"a":[1,2]})"}};
  EXPECT_EQ(json::to_json(event), R"({"name":"n","payload":{"a":[1,2]}})");
}

TEST(RecordReadTest, WhatIsWrittenReadsBack) {
  const std::vector<FolderWithCount> folders = {{{std::nullopt, 3, "新闻", true}, 7},
                                                {{2, 4, "a\"b\\", false}, -1}};
  const Result<std::vector<FolderWithCount>> back =
      json::read_text<std::vector<FolderWithCount>>(json::to_json(folders));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, folders);
  const Counts counts{7, 8, 0.1, {1, 2, 3}};
  EXPECT_EQ(json::read_text<Counts>(json::to_json(counts)).value(), counts);
}

TEST(RecordReadTest, AbsentAndNullOptionalsAndDefaultsReadTheSame) {
  const Scope expected{std::nullopt, false, 5, std::nullopt, false, std::nullopt};
  for (const std::string_view text :
       {R"({"feed_id":5})", R"({"feed_id":5,"tag":null})",
        R"({"feed_id":5,"feedId":7,"extra":{"x":[1]}})", R"([null,false,5,null,false,null])"}) {
    SCOPED_TRACE(text);
    const Result<Scope> read = json::read_text<Scope>(text);
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(*read, expected);
  }
  EXPECT_EQ(json::read_text<Scope>(R"({"feedId":5})").value(), Scope{});
  EXPECT_EQ(json::read_text<Scope>(R"({"feed_id":-1})").value().feed_id, -1);
  EXPECT_EQ(json::read_text<NewMark>(R"({"article_id":1,"kind":"note","start_offset":2})").value(),
            (NewMark{1, "note", "", 2, ""}));
}

TEST(RecordReadTest, FailureTextsNameWhatWasFoundAndExpected) {
  const struct {
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view reason;
  } cases[] = {
      {reason<Scope>, R"({"unread":1})", "invalid type: integer `1`, expected a boolean"},
      {reason<Scope>, R"({"unread":null})", "invalid type: null, expected a boolean"},
      {reason<Scope>, R"({"feed_id":"42"})", R"(invalid type: string "42", expected i64)"},
      {reason<Scope>, R"({"feed_id":42.0})", "invalid type: floating point `42.0`, expected i64"},
      {reason<Scope>, R"({"feed_id":1e20})",
       "invalid type: floating point `100000000000000000000.0`, expected i64"},
      {reason<Scope>, R"({"feed_id":-1.5e-7})",
       "invalid type: floating point `-0.00000015`, expected i64"},
      {reason<Scope>, R"({"feed_id":-0})", "invalid type: floating point `-0.0`, expected i64"},
      {reason<Scope>, R"({"feed_id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {reason<Scope>, R"({"feed_id":[5]})", "invalid type: sequence, expected i64"},
      {reason<Scope>, R"({"tag":{}})", "invalid type: map, expected a string"},
      {reason<Scope>, R"({"tag":true})", "invalid type: boolean `true`, expected a string"},
      {reason<Scope>, R"({"unread":true,"unread":false})", "duplicate field `unread`"},
      {reason<Scope>, "5", "invalid type: integer `5`, expected struct ArticleScope"},
      {reason<Scope>, R"("x\"y\n")",
       R"(invalid type: string "x\"y\n", expected struct ArticleScope)"},
      {reason<Scope>, "[null,true,null,null,false,3,1]",
       "invalid length 7, expected fewer elements in array"},
      {reason<Scope>, "[null]", "invalid length 2, expected struct ArticleScope with 6 elements"},
      {reason<Counts>, R"({"total":-1})", "invalid value: integer `-1`, expected u64"},
      {reason<Counts>, R"({"total":1,"small":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {reason<Counts>, R"({"total":1,"bytes":[1,256]})",
       "invalid value: integer `256`, expected u8"},
      {reason<Counts>, R"({"total":1,"bytes":"AQI="})",
       R"(invalid type: string "AQI=", expected a sequence)"},
      {reason<Counts>, R"({"total":1,"ratio":"1"})", R"(invalid type: string "1", expected f64)"},
      {reason<Counts>, R"({"total":1,"ratio":3})", "ok"},
      {reason<Counts>, "{}", "missing field `total`"},
      {reason<NewMark>, "{}", "missing field `article_id`"},
      {reason<NewMark>, R"({"article_id":1,"kind":"note"})", "missing field `start_offset`"},
      {reason<NewMark>, R"({"kind":null,"article_id":1})", "invalid type: null, expected a string"},
      {reason<NewMark>, R"([1,"highlight"])",
       "invalid length 3, expected struct NewMark with 5 elements"},
      {reason<NewMark>, R"([1,"h","n",4])", "ok"},
      {reason<NewMark>, R"([1,"h","n",4,"q","extra"])",
       "invalid length 6, expected fewer elements in array"},
      {reason<NewMark>, "[1,2]", "invalid type: integer `2`, expected a string"},
      {reason<sample::SignedFeed>, R"({"payload":"a","signature":"b","extra":1})",
       "unknown field `extra`, expected `payload` or `signature`"},
      {reason<sample::SignedFeed>, R"(["a","b"])", "ok"},
      {reason<sample::Release>, R"({"version":"1","notes":"","x":null})",
       "unknown field `x`, expected one of `version`, `notes`, `url`"},
      {reason<sample::Release>, R"({"version":"1","notes":""})", "ok"},
      {reason<sample::Outcome>, R"({"kind":"nope"})",
       "unknown variant `nope`, expected one of `not_modified`, `fetched`, `failed`"},
      {reason<sample::Outcome>, R"({"new_articles":1})", "missing field `kind`"},
      {reason<sample::Outcome>, R"({"kind":"fetched"})", "missing field `new_articles`"},
      {reason<sample::Outcome>, R"({"kind":1})",
       "invalid type: integer `1`, expected variant identifier"},
      {reason<sample::Outcome>, "[]",
       "invalid type: sequence, expected internally tagged enum RefreshOutcome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.read(c.text), c.reason);
  }
}

TEST(RecordReadTest, TextFailuresPointAtTheOffendingPlace) {
  const struct {
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view failure;
  } cases[] = {
      {text_failure<Scope>, R"({"feed_id":"42"})",
       R"(invalid type: string "42", expected i64 at line 1 column 15)"},
      {text_failure<Scope>, R"({"feed_id":[1]})",
       "invalid type: sequence, expected i64 at line 1 column 11"},
      {text_failure<Scope>, "{\n  \"unread\": true,\n  \"unread\" : false\n}",
       "duplicate field `unread` at line 3 column 11"},
      {text_failure<NewMark>, R"({"article_id":1})", "missing field `kind` at line 1 column 16"},
      {text_failure<Counts>, R"({"total":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 29"},
      {text_failure<FeedDone>, R"({"feed_id":1,"outcome":{"kind":"fetched","new_articles":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 59"},
      {text_failure<sample::SignedFeed>, R"({"payload":"a","extra":1})",
       "unknown field `extra`, expected `payload` or `signature` at line 1 column 22"},
      {text_failure<Scope>, R"({"feed_id":})", "expected value at line 1 column 12"},
      {text_failure<Scope>, "{} x", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.read(c.text), c.failure);
  }
}

TEST(RecordReadTest, AnyValueAndRawTextKeepWhatStoodThere) {
  const Result<sample::Envelope> absent = json::read_text<sample::Envelope>(R"({"code":0})");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->data.has_value());
  EXPECT_FALSE(json::read_text<sample::Envelope>(R"({"code":0,"data":null})")->data.has_value());
  const Result<sample::Envelope> given =
      json::read_text<sample::Envelope>(R"({"code":0,"data":false,"msg":"ok"})");
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->data, json::Value::boolean(false));
  EXPECT_EQ(given->msg, "ok");
  const Result<sample::Event> event =
      json::read_text<sample::Event>("{\"name\":\"n\",\"payload\": { \"a\" : [1, 2.50] } }");
  ASSERT_TRUE(event.ok()) << event.error().text();
  EXPECT_EQ(event->payload.text, R"({"a":[1,2.5]})");
}

}  // namespace

}  // namespace core_json_record_test
