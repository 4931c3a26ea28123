#include "shell/web/waiting_calls.h"

#include <malloc.h>

#include <utility>

namespace shell::web {

WaitingCalls::WaitingCalls(std::size_t per_resource, std::size_t total)
    : per_resource_(per_resource), total_cap_(total) {}

WaitingCalls::Seat::Seat(WaitingCalls* calls, std::string resource)
    : calls_(calls), resource_(std::move(resource)) {}

WaitingCalls::Seat::Seat(Seat&& other) noexcept
    : calls_(std::exchange(other.calls_, nullptr)), resource_(std::move(other.resource_)) {}

WaitingCalls::Seat::~Seat() {
  if (calls_) calls_->give_back(resource_);
}

std::optional<WaitingCalls::Seat> WaitingCalls::take(std::string_view resource, Refusal* why) {
  std::lock_guard lock(mu_);
  if (total_ >= total_cap_) {
    if (why) *why = Refusal::Total;
    return std::nullopt;
  }
  if (!resource.empty()) {
    auto it = held_.find(resource);
    if (it == held_.end()) it = held_.emplace(std::string(resource), 0).first;
    if (it->second >= per_resource_) {
      if (why) *why = Refusal::Share;
      return std::nullopt;
    }
    ++it->second;
  }
  ++total_;
  return Seat(this, std::string(resource));
}

void WaitingCalls::give_back(const std::string& resource) {
  std::lock_guard lock(mu_);
  --total_;
  if (resource.empty()) return;
  auto it = held_.find(resource);
  if (it != held_.end() && --it->second == 0) held_.erase(it);
}

std::size_t WaitingCalls::held(std::string_view resource) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(resource);
  return it == held_.end() ? 0 : it->second;
}

std::size_t WaitingCalls::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

namespace {

// A body this large leaves free memory that malloc keeps unless told.
constexpr std::size_t kTrimAfter = 4u << 20;

}  // namespace

BodyBytes::BodyBytes(std::size_t total) : total_cap_(total) {}

BodyBytes::Held::Held(Held&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), size_(std::exchange(other.size_, 0)) {}

BodyBytes::Held::~Held() {
  if (bytes_) bytes_->give_back(size_);
}

bool BodyBytes::Held::grow(std::size_t more) {
  if (!bytes_->add(more)) return false;
  size_ += more;
  return true;
}

std::optional<BodyBytes::Held> BodyBytes::take(std::size_t size) {
  Held held(this);
  if (!held.grow(size)) return std::nullopt;
  return held;
}

bool BodyBytes::add(std::size_t size) {
  std::lock_guard lock(mu_);
  if (size > total_cap_ - held_) return false;
  held_ += size;
  return true;
}

void BodyBytes::give_back(std::size_t size) {
  {
    std::lock_guard lock(mu_);
    held_ -= size;
  }
  if (size >= kTrimAfter) ::malloc_trim(0);
}

std::size_t BodyBytes::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace shell::web
