/*
 * Keeps two kinds of limit: how many calls may hold a seat, per resource and in all, and how many
 * bytes may be held together. Both hand out movable objects whose destructors give the share back.
 * Those objects share ownership of the counts, so they may outlive the object that issued them.
 * take_or_wait() stores a callback when no seat is free, and the next seat given back wakes every
 * stored one.
 */
#include "shell/web/waiting_calls.h"

#include <malloc.h>

#include <utility>

namespace shell::web {

struct WaitingCalls::Counts {
  Counts(std::size_t per_resource, std::size_t total) : per_resource(per_resource), cap(total) {}
  // With mu held.
  std::optional<Seat> take(const std::shared_ptr<Counts>& self, std::string_view resource,
                           Refusal* why);
  // Takes mu itself, unlike take(), so it must not be called with mu held.
  void give_back(const std::string& resource);

  const std::size_t per_resource;
  const std::size_t cap;
  std::mutex mu;
  std::map<std::string, std::size_t, std::less<>> held;  // Guarded by mu
  std::size_t total = 0;                                 // Guarded by mu
  std::vector<std::function<void()>> waiting;            // Guarded by mu
};

WaitingCalls::WaitingCalls(std::size_t per_resource, std::size_t total)
    : counts_(std::make_shared<Counts>(per_resource, total)) {}

WaitingCalls::Seat::Seat(std::shared_ptr<Counts> counts, std::string resource)
    : counts_(std::move(counts)), resource_(std::move(resource)) {}

// The source's counts_ becomes null, so its destructor gives nothing back and the seat is returned
// once.
WaitingCalls::Seat::Seat(Seat&& other) noexcept
    : counts_(std::move(other.counts_)), resource_(std::move(other.resource_)) {}

WaitingCalls::Seat::~Seat() {
  if (counts_) counts_->give_back(resource_);
}

std::optional<WaitingCalls::Seat> WaitingCalls::take(std::string_view resource, Refusal* why) {
  std::lock_guard lock(counts_->mu);
  return counts_->take(counts_, resource, why);
}

std::optional<WaitingCalls::Seat> WaitingCalls::take_or_wait(std::string_view resource,
                                                             std::function<void()> wake) {
  // Under one lock with the take, so that no seat comes back unseen between.
  std::lock_guard lock(counts_->mu);
  std::optional<Seat> seat = counts_->take(counts_, resource, nullptr);
  if (!seat) counts_->waiting.push_back(std::move(wake));
  return seat;
}

// A refusal adds to neither count. An empty resource counts towards the total alone. With 2 per
// resource and 3 in all, a third "a" gets Share; once a "b" is seated, the next call gets Total.
std::optional<WaitingCalls::Seat> WaitingCalls::Counts::take(const std::shared_ptr<Counts>& self,
                                                             std::string_view resource,
                                                             Refusal* why) {
  if (total >= cap) {
    if (why) *why = Refusal::Total;
    return std::nullopt;
  }
  if (!resource.empty()) {
    auto it = held.find(resource);
    if (it == held.end()) it = held.emplace(std::string(resource), 0).first;
    if (it->second >= per_resource) {
      if (why) *why = Refusal::Share;
      return std::nullopt;
    }
    ++it->second;
  }
  ++total;
  return Seat(self, std::string(resource));
}

void WaitingCalls::Counts::give_back(const std::string& resource) {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mu);
    --total;
    woken.swap(waiting);
    if (!resource.empty()) {
      auto it = held.find(resource);
      if (it != held.end() && --it->second == 0) held.erase(it);
    }
  }
  // Run after mu is released, since a wake-up may ask for a seat and lock it again. Each stored
  // one runs once; a caller that still finds no seat must register again.
  for (auto& wake : woken) wake();
}

std::size_t WaitingCalls::held(std::string_view resource) const {
  std::lock_guard lock(counts_->mu);
  auto it = counts_->held.find(resource);
  return it == counts_->held.end() ? 0 : it->second;
}

std::size_t WaitingCalls::total() const {
  std::lock_guard lock(counts_->mu);
  return counts_->total;
}

namespace {

// A body this large leaves free memory that malloc keeps unless told.
constexpr std::size_t kTrimAfter = 4u << 20;

}  // namespace

struct BodyBytes::Count {
  explicit Count(std::size_t total) : cap(total) {}
  const std::size_t cap;
  std::mutex mu;
  std::size_t held = 0;  // Guarded by mu
};

BodyBytes::BodyBytes(std::size_t total) : count_(std::make_shared<Count>(total)) {}

BodyBytes::Held::Held(Held&& other) noexcept
    : count_(std::move(other.count_)), size_(std::exchange(other.size_, 0)) {}

BodyBytes::Held::~Held() {
  if (!count_) return;
  {
    std::lock_guard lock(count_->mu);
    count_->held -= size_;
  }
  // Outside the lock, so trimming does not hold up other holders.
  if (size_ >= kTrimAfter) ::malloc_trim(0);
}

bool BodyBytes::Held::grow(std::size_t more) {
  std::lock_guard lock(count_->mu);
  // Subtracting keeps a huge size from wrapping the sum, and works because held stays within cap.
  // With cap 100 and 90 held, 11 more is refused and 10 fits.
  if (more > count_->cap - count_->held) return false;
  count_->held += more;
  size_ += more;
  return true;
}

std::optional<BodyBytes::Held> BodyBytes::take(std::size_t size) {
  // Starts at zero bytes, so when grow() refuses, its destructor gives back nothing.
  Held held(count_);
  if (!held.grow(size)) return std::nullopt;
  return held;
}

std::size_t BodyBytes::held() const {
  std::lock_guard lock(count_->mu);
  return count_->held;
}

}  // namespace shell::web
