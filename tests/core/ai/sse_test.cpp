/*
 * Checks that the parser for server-sent events yields the same events however the byte stream is
 * cut. Chunks go through push_bytes, which returns a batch of the events completed by that chunk,
 * and finish gives out what is still pending; the SseParser carries the state between calls. The
 * helpers copy the batches into one list of owned strings, so that whole runs can be compared.
 * Further tests cover growing buffers, the moment an event appears and the size caps.
 */
#include "core/ai/sse.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace core_ai_sse_test {

namespace {

// An event copied out of the batch that held it.
struct Event {
  std::string event;
  std::string data;
  bool operator==(const Event&) const = default;
};

// GoogleTest finds this function through the namespace of Event and uses it to print readable
// values when a comparison fails.
void PrintTo(const Event& e, std::ostream* os) { *os << "{" << e.event << ", " << e.data << "}"; }

// The copies matter because the batch passed in is often a temporary that is gone before the
// caller reads the events.
std::vector<Event> owned(const ai::sse::SseBatch& batch) {
  std::vector<Event> out;
  for (const ai::sse::SseEvent e : batch)
    out.push_back({std::string(e.event), std::string(e.data)});
  return out;
}

// The cuts are ascending offsets into the body. Its size is added as the last one, so an empty
// list feeds everything at once, and {3} on ten bytes gives pieces of 3 and 7. Equal offsets
// produce an empty chunk, which must do no harm.
std::vector<Event> parse_in_pieces(std::string_view body, std::vector<std::size_t> cuts) {
  ai::sse::SseParser parser;
  std::vector<Event> all;
  std::size_t at = 0;
  cuts.push_back(body.size());
  for (std::size_t cut : cuts) {
    for (auto& e : owned(ai::sse::push_bytes(parser, body.substr(at, cut - at))))
      all.push_back(std::move(e));
    at = cut;
  }
  for (auto& e : owned(ai::sse::finish(parser))) all.push_back(std::move(e));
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

// One space after the colon is dropped, so "data:  two" keeps the other. Data lines are joined by
// a line break, and an empty data line therefore leaves a trailing one.
const std::vector<Event> kWant = {
    {"first", "one\n two"}, {"named", "ü€😀\n"}, {"", "[DONE]"}, {"", "last"}};

// Invalid and cut characters, a name kept over a blank line without data,
// a replaced name and lines of several carriage returns.
constexpr std::string_view kBrokenFixture =
    "event: a\n"
    "\n"
    "data: x\xff y\n"
    "data: \xE4\xB8\n"
    "data:\xF0\x9F\x98\x80\r\r\n"
    "\n"
    "event: b\n"
    "event: c\xC3\n"
    "data\n"
    "data:  \n"
    "\n"
    ":\xff\n"
    "data: \xC3\xA9\xE2\x82";

// The cut character E4 B8 becomes one replacement mark, not two. A bare "data" without a colon
// adds nothing, or the second text would start with a line break.
const std::vector<Event> kBrokenWant = {
    {"a", "x\uFFFD y\n\uFFFD\n😀"}, {"c\uFFFD", " "}, {"", "é\uFFFD"}};

TEST(SseReaderTest, EverySplitOfTheBytesGivesTheSameEvents) {
  const struct {
    std::string_view body;
    const std::vector<Event>& want;
  } cases[] = {{kFixture, kWant}, {kBrokenFixture, kBrokenWant}};
  for (const auto& c : cases) {
    const std::string_view body = c.body;
    SCOPED_TRACE(std::string(body.substr(0, 12)));
    EXPECT_EQ(parse_in_pieces(body, {}), c.want);
    for (std::size_t i = 0; i <= body.size(); ++i)
      ASSERT_EQ(parse_in_pieces(body, {i}), c.want) << "cut at " << i;
    // Two cuts also split the middle of a character or line end into its own chunk. The step of 3
    // for the second cut keeps the number of runs down.
    for (std::size_t i = 0; i <= body.size(); ++i)
      for (std::size_t j = i; j <= body.size(); j += 3)
        ASSERT_EQ(parse_in_pieces(body, {i, j}), c.want) << "cuts at " << i << ", " << j;
    std::vector<std::size_t> bytes;
    for (std::size_t i = 1; i < body.size(); ++i) bytes.push_back(i);
    EXPECT_EQ(parse_in_pieces(body, bytes), c.want);
  }
}

// Replaced bytes take three times their room, and tiny events outnumber the
// batch's first guess: the texts must survive its buffers growing.
TEST(SseReaderTest, ABatchKeepsItsTextsWhileItsBufferGrows) {
  std::string body;
  std::vector<Event> want;
  for (int i = 0; i < 300; ++i) {
    if (i % 2 == 0) {
      // Forty invalid bytes turn into 40 marks of three bytes, so 40 bytes of input need 120 in
      // the batch.
      body += "event: e" + std::to_string(i) + "\ndata: " + std::string(40, '\xff') + "\n\n";
      std::string replaced;
      for (int k = 0; k < 40; ++k) replaced += "\uFFFD";
      want.push_back({"e" + std::to_string(i), replaced});
    } else {
      body += "data:" + std::to_string(i % 10) + "\n\n";
      want.push_back({"", std::to_string(i % 10)});
    }
  }
  EXPECT_EQ(parse_in_pieces(body, {}), want);
  EXPECT_EQ(parse_in_pieces(body, {body.size() / 3, body.size() / 2}), want);
}

TEST(SseReaderTest, EventsComeOutWithTheChunkThatEndsThem) {
  ai::sse::SseParser parser;
  EXPECT_TRUE(ai::sse::push_bytes(parser, "data: spl").empty());
  // The blank line completes "split", while "x" still waits: the next line feed ends just its
  // line, and finish then releases it once.
  EXPECT_EQ(owned(ai::sse::push_bytes(parser, "it\n\ndata: x\r")),
            (std::vector<Event>{{"", "split"}}));
  EXPECT_TRUE(ai::sse::push_bytes(parser, "\n").empty());
  EXPECT_EQ(owned(ai::sse::finish(parser)), (std::vector<Event>{{"", "x"}}));
  EXPECT_TRUE(ai::sse::finish(parser).empty());
  // A lone carriage return ends no line; invalid UTF-8 is replaced per line.
  EXPECT_EQ(parse_in_pieces("data: a\rb\n\ndata: \xff\n\n", {}),
            (std::vector<Event>{{"", "a\rb"}, {"", "\uFFFD"}}));
}

TEST(SseReaderTest, LinesAndEventsOverTheirCapStopTheParser) {
  ai::sse::SseParser parser;
  const std::string big(1024 * 1024, 'x');
  // Four pieces of 1 MiB without a line break build one line of exactly 4 MiB, which is still
  // allowed; the two bytes after that overflow it and the pending line is dropped.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ai::sse::push_bytes(parser, big).empty());
  EXPECT_FALSE(parser.overflowed);
  ai::sse::push_bytes(parser, "xx");
  EXPECT_TRUE(parser.overflowed);
  EXPECT_TRUE(parser.line.empty());

  // Here the lines stay under the cap, but their joined data exceeds that of one event. Afterwards
  // neither the closing blank line nor finish may give out the partial event.
  ai::sse::SseParser many;
  const std::string line = "data: " + std::string(1024 * 1024, 'y') + "\n";
  for (int i = 0; i < 4; ++i) ai::sse::push_bytes(many, line);
  EXPECT_TRUE(many.overflowed);
  EXPECT_TRUE(ai::sse::push_bytes(many, "\n").empty());
  EXPECT_TRUE(ai::sse::finish(many).empty());
}

}  // namespace

}  // namespace core_ai_sse_test
