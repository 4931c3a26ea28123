// An incremental server-sent-event reader: bytes go in as the network
// delivers them, whole events come out, and every split of the same bytes
// gives the same events. It keeps only the unfinished line and event, never
// moves bytes it has already cut, and copies an event's texts once, into the
// batch that returns it. One parser per stream, one thread.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace ai::sse {

// One line, and one event's data, may hold this many bytes; past that the
// parser stops and reports `overflowed`, so a peer cannot exhaust memory.
inline constexpr std::size_t kMaxLineBytes = 4u * 1024 * 1024;
inline constexpr std::size_t kMaxEventBytes = 4u * 1024 * 1024;

// One event. Its texts view the batch it came from: they live as long as
// the batch does and no event is added to it.
struct SseEvent {
  std::string_view event;  // empty when the stream named none
  std::string_view data;   // the data lines joined with "\n"
  bool operator==(const SseEvent&) const = default;
};

// The events of one call, in order. Their texts share one buffer owned by
// the batch, so a batch costs two allocations rather than two per event,
// and none when it holds no event.
class SseBatch {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = SseEvent;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = SseEvent;

    iterator() = default;
    SseEvent operator*() const { return (*batch_)[index_]; }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const iterator&) const = default;

   private:
    friend class SseBatch;
    iterator(const SseBatch* batch, std::size_t index) : batch_(batch), index_(index) {}
    const SseBatch* batch_ = nullptr;
    std::size_t index_ = 0;
  };

  std::size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  SseEvent operator[](std::size_t i) const {
    const Span& s = spans_[i];
    const char* at = text_.data() + s.at;
    return {{at, s.event_size}, {at + s.event_size, s.data_size}};
  }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, spans_.size()}; }

  // Copies one event in after the others. `room`: the text the whole batch
  // may come to, so that the first event sizes the buffers once.
  void add(std::string_view event, std::string_view data, std::size_t room = 0);

 private:
  // Offsets, not views: the buffer moves as it grows.
  struct Span {
    std::size_t at;
    std::size_t event_size;
    std::size_t data_size;
  };
  std::string text_;
  std::vector<Span> spans_;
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
SseBatch push_bytes(SseParser& parser, std::string_view chunk);
// The end of the body: a last line without its line feed, and a last event
// without its blank line.
SseBatch finish(SseParser& parser);
// Applies one complete line (without its line end).
void feed_line(SseParser& parser, std::string_view line, SseBatch& out);

}  // namespace ai::sse
