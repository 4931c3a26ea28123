/*
 * Checks how JSON from each provider is turned into answer text, token counts and model ids, and
 * how stream events are written back out as JSON. One-shot replies are first read into a record
 * with strict rules, then reply_text or reply_usage picks from it. Stream readers take the raw
 * event and give an optional piece, so what they cannot use is passed over without an error.
 * Several inputs go down both paths or have a twin there, which shows where the two differ.
 */
#include "core/ai/reply.h"

#include <gtest/gtest.h>

namespace core_ai_reply_test {

namespace {

// Puts text and parse errors into one string so that a table row can expect either. reply_text is
// called without a namespace and is found through the type of the record.
template <class Resp>
std::string text_of(std::string_view body) {
  auto r = json::read_text<Resp>(body);
  if (!r) return "error: " + r.error().text();
  return reply_text(*r);
}

TEST(ReplyRecordTest, PicksTheAnswerTextOfEachProtocol) {
  using namespace ai;
  // Only the first choice counts: with null content the answer is empty and "2nd" is not used.
  // Unknown fields are ignored, but missing, repeated or wrongly typed known ones fail the whole
  // read.
  const std::pair<std::string, std::string> openai_rows[] = {
      {R"({"choices":[]})", ""},
      {R"({"choices":[{"message":{"content":null}},{"message":{"content":"2nd"}}]})", ""},
      {R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}],"id":"x"})", "a"},
      {R"({"id":"x"})", "error: missing field `choices`"},
      {R"({"choices":[{"index":0}]})", "error: missing field `message`"},
      {R"({"choices":[{"message":{"content":[{"type":"text"}]}}]})",
       "error: invalid type: sequence, expected a string"},
      {R"({"choices":[],"choices":[]})", "error: duplicate field `choices`"},
      {R"({"choices":[]} x)", "error: trailing characters"},
      {R"("x")", "error: invalid type: string \"x\", expected struct Resp"},
  };
  for (const auto& [body, want] : openai_rows) EXPECT_EQ(text_of<openai::Resp>(body), want) << body;

  // output_text wins whenever it is present, even when empty. Otherwise the first part with a text
  // is taken, past items without content, and its blanks are kept.
  const std::pair<std::string, std::string> responses_rows[] = {
      {R"({"output_text":"x","output":[{"content":[{"text":"y"}]}]})", "x"},
      {R"({"output_text":"","output":[{"content":[{"text":"y"}]}]})", ""},
      {R"({"output":[{"type":"reasoning"},{"content":[{"type":"x"},{"text":" Hello "}]},{"content":[{"text":"z"}]}]})",
       " Hello "},
  };
  for (const auto& [body, want] : responses_rows)
    EXPECT_EQ(text_of<responses::Resp>(body), want) << body;

  // The thinking block is passed over and the first text block is the whole answer; "more" is not
  // joined to it.
  const std::pair<std::string, std::string> claude_rows[] = {
      {R"({"content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"Answer"},{"text":"more"}]})",
       "Answer"},
      {R"({"id":"x"})", "error: missing field `content`"},
  };
  for (const auto& [body, want] : claude_rows) EXPECT_EQ(text_of<claude::Resp>(body), want) << body;

  // In the first row the text comes from the second candidate, where the thought is passed over
  // and "A" is taken without "B". If all parts are thoughts, the first of them is used. A content
  // without parts is an error, while a candidate without content gives an empty text.
  const std::pair<std::string, std::string> gemini_rows[] = {
      {R"({"candidates":[{"content":{"parts":[{"text":"first"}]}},{"content":{"parts":[{"text":"plan","thought":true},{"text":"A"},{"text":"B"}]}}]})",
       "A"},
      {R"({"candidates":[{"content":{"parts":[{"text":"p1","thought":true},{"text":"p2","thought":true}]}}]})",
       "p1"},
      {R"({"candidates":[{"content":{"role":"model"}}]})", "error: missing field `parts`"},
      {R"({"candidates":[{"finishReason":"SAFETY"}]})", ""},
      {R"({})", ""},
  };
  for (const auto& [body, want] : gemini_rows) EXPECT_EQ(text_of<gemini::Resp>(body), want) << body;
}

TEST(ReplyRecordTest, CountsMustBeUnsigned32BitIntegers) {
  // 4294967295 is the largest value that fits in 32 bits, and null leaves a count unset.
  auto good = json::read_text<ai::openai::Resp>(
      R"({"choices":[],"usage":{"prompt_tokens":4294967295,"completion_tokens":null}})");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(ai::openai::reply_usage(*good), (ai::TokenUsage{4294967295u, std::nullopt}));
  // A bad count fails the whole reply, answer text included. One above the maximum is refused and
  // does not wrap to 0.
  for (const char* bad : {"-1", "1.5", "4294967296", "\"3\""}) {
    const std::string body = std::string(R"({"choices":[],"usage":{"prompt_tokens":)") + bad + "}}";
    EXPECT_FALSE(json::read_text<ai::openai::Resp>(body).ok()) << bad;
  }
  EXPECT_EQ(ai::gemini::reply_usage(*json::read_text<ai::gemini::Resp>("{}")), ai::TokenUsage{});
}

TEST(StreamReaderTest, TextOfEachProtocolsEvents) {
  using ai::claude::read_stream_event;
  EXPECT_EQ(ai::openai::read_stream_chunk(R"({"choices":[{"delta":{"content":"a\"b"}}]})"), "a\"b");
  // An empty piece is still a piece; nullopt means that the event carries no text at all.
  EXPECT_EQ(ai::openai::read_stream_chunk(R"({"choices":[{"delta":{"content":""}}]})"), "");
  EXPECT_EQ(ai::openai::read_stream_chunk(R"({"choices":[{"delta":{"role":"assistant"}}]})"),
            std::nullopt);
  EXPECT_EQ(ai::openai::read_stream_chunk("not json"), std::nullopt);
  EXPECT_EQ(ai::responses::read_stream_event("response.output_text.delta", R"({"delta":"x"})"),
            "x");
  // The event name decides, even when the data has a usable delta.
  EXPECT_EQ(ai::responses::read_stream_event("response.created", R"({"delta":"x"})"), std::nullopt);
  EXPECT_EQ(
      read_stream_event("content_block_delta", R"({"delta":{"type":"text_delta","text":"t"}})"),
      "t");
  // For Claude the event name and the type of the delta must both fit.
  EXPECT_EQ(read_stream_event("content_block_delta",
                              R"({"delta":{"type":"input_json_delta","text":"t"}})"),
            std::nullopt);
  EXPECT_EQ(read_stream_event("error", R"({"delta":{"type":"text_delta","text":"t"}})"),
            std::nullopt);
  const char* gemini =
      R"({"candidates":[{"content":{"parts":[{"text":"a","thought":true},{"text":"b"},{"text":"c"}]}}]})";
  // Streaming joins all parts that are not thoughts, giving "bc", while the one-shot reader stops
  // at the first and gives "b".
  EXPECT_EQ(ai::gemini::read_stream_chunk(gemini), "bc");
  EXPECT_EQ(text_of<ai::gemini::Resp>(gemini), "b");
  // A chunk of nothing but thoughts gives no piece, whereas a one-shot reply falls back to the
  // first thought.
  EXPECT_EQ(ai::gemini::read_stream_chunk(
                R"({"candidates":[{"content":{"parts":[{"text":"a","thought":true}]}}]})"),
            std::nullopt);
  EXPECT_EQ(ai::gemini::read_stream_chunk(R"({"candidates":[{"content":{"role":"model"}}]})"),
            std::nullopt);
}

TEST(ModelListTest, SortsAndDropsDuplicatesAndTheGeminiPrefix) {
  auto ids = json::read_text<ai::IdList>(
      R"({"data":[{"id":"b"},{"id":"a","object":"model"},{"id":"b"}]})");
  ASSERT_TRUE(ids.ok());
  // The ids come out sorted and without repeats, whatever order the provider sent: b, a, b becomes
  // a, b.
  EXPECT_EQ(ai::model_ids(*ids), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(json::read_text<ai::IdList>(R"({"data":[{"object":"model"}]})").error().text(),
            "missing field `id`");
  auto gemini = json::read_text<ai::GeminiList>(
      R"({"models":[{"name":"models/gemini-2.5-flash"},{"name":"tuned"}],"nextPageToken":"x"})");
  ASSERT_TRUE(gemini.ok());
  // The prefix is cut only where it is present, so "tuned" stays whole.
  EXPECT_EQ(ai::model_ids(*gemini), (std::vector<std::string>{"gemini-2.5-flash", "tuned"}));
}

TEST(StreamEventTest, ChannelMessagesAreCompactAndTagged) {
  // The tag comes first, without blanks between members. Quotes and newlines in the text are
  // escaped, so a message stays on one line.
  EXPECT_EQ(json::to_json(ai::AiStreamEvent{ai::StreamDelta{"say \"hi\"\n"}}),
            R"({"type":"delta","text":"say \"hi\"\n"})");
  EXPECT_EQ(json::to_json(ai::AiStreamEvent{ai::StreamDone{}}), R"({"type":"done"})");
  // An error carries its text under "message" where a delta uses "text", and Chinese characters
  // are written as they are.
  EXPECT_EQ(json::to_json(ai::AiStreamEvent{ai::StreamError{"连接中断，请重试"}}),
            R"({"type":"error","message":"连接中断，请重试"})");
}

}  // namespace

}  // namespace core_ai_reply_test
