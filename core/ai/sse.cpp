#include "core/ai/sse.h"

#include <cstring>

#include "core/util/utf8.h"

namespace ai::sse {
namespace {

std::string_view field_value(std::string_view line, std::size_t name_size) {
  std::string_view rest = line.substr(name_size);
  if (rest.starts_with(' ')) rest.remove_prefix(1);
  return rest;
}

// Decodes one raw line (invalid UTF-8 replaced) and applies it; `valid`
// when the caller has checked the bytes already.
void take_line(SseParser& parser, std::string_view raw, std::vector<SseEvent>& out,
               bool valid = false) {
  while (raw.ends_with('\r')) raw.remove_suffix(1);
  if (valid || util::utf8::is_valid(raw)) {
    feed_line(parser, raw, out);
  } else {
    const std::string valid = util::utf8::to_valid(raw);
    std::string_view line = valid;
    while (line.ends_with('\r')) line.remove_suffix(1);
    feed_line(parser, line, out);
  }
}

void dispatch(SseParser& parser, std::vector<SseEvent>& out) {
  out.push_back(SseEvent{std::move(parser.event), std::move(parser.data)});
  parser.event.clear();
  parser.data.clear();
  parser.has_data = false;
}

}  // namespace

void feed_line(SseParser& parser, std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) {
    if (parser.has_data) dispatch(parser, out);
    return;
  }
  if (line.front() == ':') return;
  if (line.starts_with("event:")) {
    parser.event = field_value(line, 6);
  } else if (line.starts_with("data:")) {
    const std::string_view value = field_value(line, 5);
    if (parser.data.size() + value.size() + 1 > kMaxEventBytes) {
      parser.overflowed = true;
      return;
    }
    if (parser.has_data) parser.data += '\n';
    parser.data += value;
    parser.has_data = true;
  }
}

std::vector<SseEvent> push_bytes(SseParser& parser, std::string_view chunk) {
  std::vector<SseEvent> out;
  // Big chunks hold many events; chat events are rarely under 64 bytes.
  if (chunk.size() >= 4096) out.reserve(chunk.size() / 64);
  // The complete lines of the chunk checked at once: a line feed never sits
  // inside a character, so each line of valid bytes is valid.
  const std::size_t last_feed = chunk.rfind('\n');
  std::size_t valid_until = 0;
  if (parser.line.empty() && last_feed != std::string_view::npos &&
      util::utf8::is_valid(chunk.substr(0, last_feed)))
    valid_until = last_feed;
  const char* const base = chunk.data();
  while (!chunk.empty() && !parser.overflowed) {
    const void* hit = std::memchr(chunk.data(), '\n', chunk.size());
    if (hit == nullptr) {
      if (parser.line.size() + chunk.size() > kMaxLineBytes) {
        parser.overflowed = true;
        break;
      }
      parser.line.append(chunk);
      break;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(hit) - chunk.data());
    if (parser.line.empty()) {
      // The whole line is inside this chunk: no copy.
      if (end > kMaxLineBytes) {
        parser.overflowed = true;
        break;
      }
      const auto offset = static_cast<std::size_t>(chunk.data() - base);
      take_line(parser, chunk.substr(0, end), out, offset + end <= valid_until);
    } else {
      if (parser.line.size() + end > kMaxLineBytes) {
        parser.overflowed = true;
        break;
      }
      parser.line.append(chunk.substr(0, end));
      take_line(parser, parser.line, out);
      parser.line.clear();
    }
    chunk.remove_prefix(end + 1);
  }
  if (parser.overflowed) {
    parser.line.clear();
    parser.line.shrink_to_fit();
    parser.data.clear();
    parser.data.shrink_to_fit();
  }
  return out;
}

std::vector<SseEvent> finish(SseParser& parser) {
  std::vector<SseEvent> out;
  if (parser.overflowed) return out;
  if (!parser.line.empty()) {
    const std::string last = std::move(parser.line);
    parser.line.clear();
    take_line(parser, last, out);
  }
  if (parser.has_data) dispatch(parser, out);
  return out;
}

}  // namespace ai::sse
