// Seats for the web host's requests that wait for an answer on an open
// connection (commands, media fetches, event streams): each kind has its own
// set, so none can take the seats another needs. Within a set, calls waiting
// on one resource (a command's service, a media host) share a cap, and all
// of them together another, so one slow service leaves seats for the rest.
// A seat holds no thread: it bounds the connections and the work queued
// behind them. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::web {

class WaitingCalls {
 public:
  WaitingCalls(std::size_t per_resource, std::size_t total);
  WaitingCalls(const WaitingCalls&) = delete;
  WaitingCalls& operator=(const WaitingCalls&) = delete;

  struct Counts;
  // A place held until it is destroyed; it may outlive its WaitingCalls
  // (a call's answer may come after the host has gone).
  class Seat {
   public:
    Seat(Seat&& other) noexcept;
    Seat& operator=(Seat&&) = delete;
    ~Seat();

   private:
    friend class WaitingCalls;
    friend struct Counts;
    Seat(std::shared_ptr<Counts> counts, std::string resource);
    std::shared_ptr<Counts> counts_;
    std::string resource_;
  };

  enum class Refusal { Share, Total };
  // A seat for one more call waiting on `resource` (empty: counted only in
  // the total), or none when its share or the total is taken; `why` then
  // tells which.
  std::optional<Seat> take(std::string_view resource, Refusal* why = nullptr);
  // As take(); when refused, `wake` runs once (on the thread that gives a
  // seat back, so it must not block) after the next seat of any resource
  // comes back.
  std::optional<Seat> take_or_wait(std::string_view resource, std::function<void()> wake);
  std::size_t held(std::string_view resource) const;
  std::size_t total() const;

 private:
  const std::shared_ptr<Counts> counts_;
};

// The bytes of request bodies held in memory at once, across connections: a
// body is refused when it would pass the total, and a large one's memory is
// handed back to the system once it goes. Thread-safe.
class BodyBytes {
 public:
  explicit BodyBytes(std::size_t total);
  BodyBytes(const BodyBytes&) = delete;
  BodyBytes& operator=(const BodyBytes&) = delete;

  struct Count;
  // Bytes held until destroyed; it may outlive its BodyBytes.
  class Held {
   public:
    Held(Held&& other) noexcept;
    Held& operator=(Held&&) = delete;
    ~Held();
    // Holds `more` bytes as well; false (holding what it held) past the total.
    bool grow(std::size_t more);

   private:
    friend class BodyBytes;
    explicit Held(std::shared_ptr<Count> count) : count_(std::move(count)) {}
    std::shared_ptr<Count> count_;
    std::size_t size_ = 0;
  };

  // `size` bytes held, or none when they would pass the total.
  std::optional<Held> take(std::size_t size);
  std::size_t held() const;

 private:
  const std::shared_ptr<Count> count_;
};

}  // namespace shell::web
