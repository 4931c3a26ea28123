// The web host's calls that hold a worker thread while they wait for their
// answer (commands, scheme requests, event streams). Calls waiting on one
// resource share a cap, and all of them together another that leaves a
// reserve of threads for everything else, so one slow service can never
// take the threads that the page and its other commands need. Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace shell::web {

class WaitingCalls {
 public:
  WaitingCalls(std::size_t per_resource, std::size_t total);
  WaitingCalls(const WaitingCalls&) = delete;
  WaitingCalls& operator=(const WaitingCalls&) = delete;

  // A place held until it is destroyed.
  class Seat {
   public:
    Seat(Seat&& other) noexcept;
    Seat& operator=(Seat&&) = delete;
    ~Seat();

   private:
    friend class WaitingCalls;
    Seat(WaitingCalls* calls, std::string resource);
    WaitingCalls* calls_;
    std::string resource_;
  };

  // A seat for one more call waiting on `resource` (empty: counted only in
  // the total), or none when its share or the total is taken.
  std::optional<Seat> take(std::string_view resource);
  std::size_t held(std::string_view resource) const;
  std::size_t total() const;

 private:
  void give_back(const std::string& resource);

  const std::size_t per_resource_;
  const std::size_t total_cap_;
  mutable std::mutex mu_;
  std::map<std::string, std::size_t, std::less<>> held_;  // Guarded by mu_
  std::size_t total_ = 0;                                 // Guarded by mu_
};

}  // namespace shell::web
