#include "core/ai/sse.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/util/utf8.h"

namespace ai::sse {
namespace {

std::string_view field_value(std::string_view line, std::size_t name_size) {
  std::string_view rest = line.substr(name_size);
  if (rest.starts_with(' ')) rest.remove_prefix(1);
  return rest;
}

// The line feeds of a buffer, found 64 bytes at a time, so that a short
// line costs a bit scan rather than a call.
class FeedFinder {
 public:
  explicit FeedFinder(std::string_view text) : text_(text) {}

  // The offset of the next line feed, or npos.
  std::size_t next() {
    while (mask_ == 0) {
      if (block_ >= text_.size()) return std::string_view::npos;
      mask_ = feeds_at(block_);
      block_ += 64;
    }
    const auto bit = static_cast<std::size_t>(__builtin_ctzll(mask_));
    mask_ &= mask_ - 1;
    return block_ - 64 + bit;
  }

 private:
  std::uint64_t feeds_at(std::size_t at) const {
    const char* p = text_.data() + at;
#if defined(__SSE2__)
    if (text_.size() - at >= 64) {
      const __m128i feed = _mm_set1_epi8('\n');
      const auto bits = [&](int i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        return static_cast<std::uint64_t>(
            static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, feed))));
      };
      return bits(0) | bits(1) << 16 | bits(2) << 32 | bits(3) << 48;
    }
#endif
    const std::size_t n = std::min<std::size_t>(64, text_.size() - at);
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < n; ++i) mask |= static_cast<std::uint64_t>(p[i] == '\n') << i;
    return mask;
  }

  std::string_view text_;
  std::size_t block_ = 0;
  std::uint64_t mask_ = 0;
};

// The event being collected during one call. Its name and a lone data line
// may still view the caller's chunk, which outlives the call; they are
// copied into the parser only when a second data line joins them or when
// the call returns, so most events are copied once, into the batch.
class Collector {
 public:
  // `room`: how many bytes the call was given, to size the batch.
  Collector(SseParser& parser, SseBatch& out, std::size_t room)
      : parser_(parser), out_(out), room_(room), event_(parser.event), data_(parser.data) {}

  // Applies one decoded line. `lasting`: its bytes stay valid until
  // settle(). Inlined into the loop over a chunk's lines: a call per line
  // was a fifth of the time.
  [[gnu::always_inline]] void line(std::string_view line, bool lasting) {
    if (line.empty()) {
      if (parser_.has_data) dispatch();
      return;
    }
    if (line.front() == ':') return;
    if (line.starts_with("data:")) {
      const std::string_view value = field_value(line, 5);
      if (data_.size() + value.size() + 1 > kMaxEventBytes) {
        parser_.overflowed = true;
        return;
      }
      if (!parser_.has_data) {
        parser_.has_data = true;
        keep(parser_.data, data_, data_owned_, value, lasting);
        return;
      }
      if (!data_owned_) parser_.data.assign(data_);
      parser_.data += '\n';
      parser_.data += value;
      data_ = parser_.data;
      data_owned_ = true;
    } else if (line.starts_with("event:")) {
      keep(parser_.event, event_, event_owned_, field_value(line, 6), lasting);
    }
  }

  // Leaves the unfinished event in the parser, owning its bytes.
  void settle() {
    if (!event_owned_) parser_.event.assign(event_);
    if (!data_owned_) parser_.data.assign(data_);
    event_owned_ = data_owned_ = true;
  }

 private:
  static void keep(std::string& owner, std::string_view& view, bool& owned, std::string_view value,
                   bool lasting) {
    if (lasting) {
      view = value;
      owned = false;
    } else {
      owner.assign(value);
      view = owner;
      owned = true;
    }
  }

  void dispatch() {
    out_.add(event_, data_, room_);
    parser_.event.clear();
    parser_.data.clear();
    event_ = {};
    data_ = {};
    event_owned_ = data_owned_ = true;
    parser_.has_data = false;
  }

  SseParser& parser_;
  SseBatch& out_;
  const std::size_t room_;
  std::string_view event_;
  std::string_view data_;
  bool event_owned_ = true;
  bool data_owned_ = true;
};

// Decodes one raw line (invalid UTF-8 replaced) and applies it; `valid`
// when the caller has checked the bytes already.
[[gnu::always_inline]] inline void take_line(Collector& collector, std::string_view raw,
                                             bool lasting, bool valid) {
  while (raw.ends_with('\r')) raw.remove_suffix(1);
  if (valid || util::utf8::is_valid(raw)) {
    collector.line(raw, lasting);
  } else {
    collector.line(util::utf8::to_valid(raw), false);
  }
}

// Past a cap nothing more is read, and what was held is let go.
void overflow(SseParser& parser) {
  parser.overflowed = true;
  parser.line.clear();
  parser.line.shrink_to_fit();
  parser.data.clear();
  parser.data.shrink_to_fit();
}

// The first line feed of `chunk`, or npos. Tiny chunks, a byte or a few at a
// time, are searched in place: a call costs more than the search.
std::size_t first_feed(std::string_view chunk) {
  if (chunk.size() < 16) {
    for (std::size_t i = 0; i < chunk.size(); ++i)
      if (chunk[i] == '\n') return i;
    return std::string_view::npos;
  }
  const void* hit = std::memchr(chunk.data(), '\n', chunk.size());
  return hit == nullptr ? std::string_view::npos
                        : static_cast<std::size_t>(static_cast<const char*>(hit) - chunk.data());
}

// The lines a chunk completes, the first of which may have begun in an
// earlier chunk and ends at `feed` in this one.
[[gnu::noinline]] SseBatch cut_lines(SseParser& parser, std::string_view chunk, std::size_t feed) {
  SseBatch out;
  Collector collector(parser, out, chunk.size());
  if (feed != std::string_view::npos) {
    take_line(collector, parser.line, false, false);
    parser.line.clear();
    chunk.remove_prefix(feed + 1);
  }
  if (!parser.overflowed && !chunk.empty()) {
    // The complete lines of the chunk checked at once: a line feed never
    // sits inside a character, so each line of valid bytes is valid.
    const void* last = ::memrchr(chunk.data(), '\n', chunk.size());
    const std::size_t last_feed =
        last == nullptr ? std::string_view::npos
                        : static_cast<std::size_t>(static_cast<const char*>(last) - chunk.data());
    if (last_feed != std::string_view::npos) {
      const bool valid = util::utf8::is_valid(chunk.substr(0, last_feed));
      FeedFinder feeds(chunk.substr(0, last_feed + 1));
      std::size_t begin = 0;
      for (std::size_t end = feeds.next(); end != std::string_view::npos; end = feeds.next()) {
        if (end - begin > kMaxLineBytes) {
          parser.overflowed = true;
          break;
        }
        take_line(collector, chunk.substr(begin, end - begin), true, valid);
        if (parser.overflowed) break;
        begin = end + 1;
      }
    }
    const std::string_view rest =
        last_feed == std::string_view::npos ? chunk : chunk.substr(last_feed + 1);
    if (!parser.overflowed) {
      if (rest.size() > kMaxLineBytes)
        parser.overflowed = true;
      else
        parser.line.assign(rest);
    }
  }
  collector.settle();
  if (parser.overflowed) overflow(parser);
  return out;
}

}  // namespace

void SseBatch::add(std::string_view event, std::string_view data, std::size_t room) {
  if (spans_.empty()) {
    // Chat events are rarely under 64 bytes.
    text_.reserve(event.size() + data.size() + room);
    spans_.reserve(1 + room / 64);
  }
  spans_.push_back({text_.size(), event.size(), data.size()});
  text_.append(event);
  text_.append(data);
}

void feed_line(SseParser& parser, std::string_view line, SseBatch& out) {
  Collector collector(parser, out, 0);
  collector.line(line, false);
  collector.settle();
}

SseBatch push_bytes(SseParser& parser, std::string_view chunk) {
  if (parser.overflowed) return {};
  std::size_t feed = std::string_view::npos;
  if (!parser.line.empty()) {
    feed = first_feed(chunk);
    const std::size_t end = feed == std::string_view::npos ? chunk.size() : feed;
    if (parser.line.size() + end > kMaxLineBytes) {
      overflow(parser);
      return {};
    }
    // Small chunks mostly end here: the line goes on.
    parser.line.append(chunk.substr(0, end));
    if (feed == std::string_view::npos) return {};
  }
  return cut_lines(parser, chunk, feed);
}

SseBatch finish(SseParser& parser) {
  SseBatch out;
  if (parser.overflowed) return out;
  Collector collector(parser, out, 0);
  if (!parser.line.empty()) {
    const std::string last = std::move(parser.line);
    parser.line.clear();
    take_line(collector, last, false, false);
  }
  // A blank line ends the last event.
  collector.line({}, false);
  collector.settle();
  return out;
}

}  // namespace ai::sse
