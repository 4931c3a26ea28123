#include "core/ai/sse.h"

#include <gtest/gtest.h>

namespace {

using ai::sse::SseEvent;

std::vector<SseEvent> parse_in_pieces(std::string_view body, std::vector<std::size_t> cuts) {
  ai::sse::SseParser parser;
  std::vector<SseEvent> all;
  std::size_t at = 0;
  cuts.push_back(body.size());
  for (std::size_t cut : cuts) {
    for (auto& e : ai::sse::push_bytes(parser, body.substr(at, cut - at))) all.push_back(std::move(e));
    at = cut;
  }
  for (auto& e : ai::sse::finish(parser)) all.push_back(std::move(e));
  return all;
}

// Every field form, CRLF line ends, a character of several bytes and a last
// event without its blank line.
constexpr std::string_view kFixture =
    ": comment\r\n"
    "event: first\r\n"
    "data: one\r\n"
    "data:  two\r\n"
    "\r\n"
    "id: 7\n"
    "retry: 10\n"
    "event: named\n"
    "\n"
    "data:ü€😀\n"
    "data:\n"
    "\n"
    "junk line\n"
    "\n"
    "data: [DONE]\n"
    "\n"
    "data: last";

const std::vector<SseEvent> kWant = {
    {"first", "one\n two"}, {"named", "ü€😀\n"}, {"", "[DONE]"}, {"", "last"}};

TEST(SseReaderTest, EverySplitOfTheBytesGivesTheSameEvents) {
  EXPECT_EQ(parse_in_pieces(kFixture, {}), kWant);
  for (std::size_t i = 0; i <= kFixture.size(); ++i)
    ASSERT_EQ(parse_in_pieces(kFixture, {i}), kWant) << "cut at " << i;
  for (std::size_t i = 0; i <= kFixture.size(); ++i)
    for (std::size_t j = i; j <= kFixture.size(); j += 3)
      ASSERT_EQ(parse_in_pieces(kFixture, {i, j}), kWant) << "cuts at " << i << ", " << j;
  std::vector<std::size_t> bytes;
  for (std::size_t i = 1; i < kFixture.size(); ++i) bytes.push_back(i);
  EXPECT_EQ(parse_in_pieces(kFixture, bytes), kWant);
}

TEST(SseReaderTest, EventsComeOutWithTheChunkThatEndsThem) {
  ai::sse::SseParser parser;
  EXPECT_TRUE(ai::sse::push_bytes(parser, "data: spl").empty());
  EXPECT_EQ(ai::sse::push_bytes(parser, "it\n\ndata: x\r"), (std::vector<SseEvent>{{"", "split"}}));
  EXPECT_TRUE(ai::sse::push_bytes(parser, "\n").empty());
  EXPECT_EQ(ai::sse::finish(parser), (std::vector<SseEvent>{{"", "x"}}));
  EXPECT_TRUE(ai::sse::finish(parser).empty());
  // A lone carriage return ends no line; invalid UTF-8 is replaced per line.
  EXPECT_EQ(parse_in_pieces("data: a\rb\n\ndata: \xff\n\n", {}),
            (std::vector<SseEvent>{{"", "a\rb"}, {"", "\uFFFD"}}));
}

TEST(SseReaderTest, LinesAndEventsOverTheirCapStopTheParser) {
  ai::sse::SseParser parser;
  const std::string big(1024 * 1024, 'x');
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ai::sse::push_bytes(parser, big).empty());
  EXPECT_FALSE(parser.overflowed);
  ai::sse::push_bytes(parser, "xx");
  EXPECT_TRUE(parser.overflowed);
  EXPECT_TRUE(parser.line.empty());

  ai::sse::SseParser many;
  const std::string line = "data: " + std::string(1024 * 1024, 'y') + "\n";
  for (int i = 0; i < 4; ++i) ai::sse::push_bytes(many, line);
  EXPECT_TRUE(many.overflowed);
  EXPECT_TRUE(ai::sse::push_bytes(many, "\n").empty());
  EXPECT_TRUE(ai::sse::finish(many).empty());
}

}  // namespace
