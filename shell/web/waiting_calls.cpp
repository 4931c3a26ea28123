#include "shell/web/waiting_calls.h"

#include <malloc.h>

#include <utility>

namespace shell::web {

struct WaitingCalls::Counts {
  Counts(std::size_t per_resource, std::size_t total) : per_resource(per_resource), cap(total) {}
  void give_back(const std::string& resource);

  const std::size_t per_resource;
  const std::size_t cap;
  std::mutex mu;
  std::map<std::string, std::size_t, std::less<>> held;  // Guarded by mu
  std::size_t total = 0;                                 // Guarded by mu
};

WaitingCalls::WaitingCalls(std::size_t per_resource, std::size_t total)
    : counts_(std::make_shared<Counts>(per_resource, total)) {}

WaitingCalls::Seat::Seat(std::shared_ptr<Counts> counts, std::string resource)
    : counts_(std::move(counts)), resource_(std::move(resource)) {}

WaitingCalls::Seat::Seat(Seat&& other) noexcept
    : counts_(std::move(other.counts_)), resource_(std::move(other.resource_)) {}

WaitingCalls::Seat::~Seat() {
  if (counts_) counts_->give_back(resource_);
}

std::optional<WaitingCalls::Seat> WaitingCalls::take(std::string_view resource, Refusal* why) {
  Counts& c = *counts_;
  std::lock_guard lock(c.mu);
  if (c.total >= c.cap) {
    if (why) *why = Refusal::Total;
    return std::nullopt;
  }
  if (!resource.empty()) {
    auto it = c.held.find(resource);
    if (it == c.held.end()) it = c.held.emplace(std::string(resource), 0).first;
    if (it->second >= c.per_resource) {
      if (why) *why = Refusal::Share;
      return std::nullopt;
    }
    ++it->second;
  }
  ++c.total;
  return Seat(counts_, std::string(resource));
}

void WaitingCalls::Counts::give_back(const std::string& resource) {
  std::lock_guard lock(mu);
  --total;
  if (resource.empty()) return;
  auto it = held.find(resource);
  if (it != held.end() && --it->second == 0) held.erase(it);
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
  if (size_ >= kTrimAfter) ::malloc_trim(0);
}

bool BodyBytes::Held::grow(std::size_t more) {
  std::lock_guard lock(count_->mu);
  if (more > count_->cap - count_->held) return false;
  count_->held += more;
  size_ += more;
  return true;
}

std::optional<BodyBytes::Held> BodyBytes::take(std::size_t size) {
  Held held(count_);
  if (!held.grow(size)) return std::nullopt;
  return held;
}

std::size_t BodyBytes::held() const {
  std::lock_guard lock(count_->mu);
  return count_->held;
}

}  // namespace shell::web
