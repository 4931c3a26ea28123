// An incremental server-sent-event reader: bytes go in as the network
// delivers them, whole events come out, and every split of the same bytes
// gives the same events. It keeps only the unfinished line and event, and
// never copies what it has already cut. One parser per stream, one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ai::sse {

// One line, and one event's data, may hold this many bytes; past that the
// parser stops and reports `overflowed`, so a peer cannot exhaust memory.
inline constexpr std::size_t kMaxLineBytes = 4u * 1024 * 1024;
inline constexpr std::size_t kMaxEventBytes = 4u * 1024 * 1024;

struct SseEvent {
  std::string event;  // empty when the stream named none
  std::string data;   // the data lines joined with "\n"
  bool operator==(const SseEvent&) const = default;
};

struct SseParser {
  std::string line;   // bytes of the unfinished line
  std::string event;  // name of the unfinished event
  std::string data;   // its data lines joined so far
  bool has_data = false;
  // A line or an event went over its cap; nothing more is read.
  bool overflowed = false;
};

// Cuts the lines `chunk` completes and returns the events they finish.
std::vector<SseEvent> push_bytes(SseParser& parser, std::string_view chunk);
// The end of the body: a last line without its line feed, and a last event
// without its blank line.
std::vector<SseEvent> finish(SseParser& parser);
// Applies one complete line (without its line end).
void feed_line(SseParser& parser, std::string_view line, std::vector<SseEvent>& out);

}  // namespace ai::sse
