// The web host's offered downloads: a file the page may fetch by GET from a
// random address. An offer stays open until one transfer has delivered the
// whole file or it lapses, so a HEAD, a Range probe or a cut transfer does
// not spend it; its file (when the offer owns it) is removed once it is
// spent, when it lapses, and when the host goes away with the offer open.
// No HTTP here. Thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace shell::web {

class Downloads {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Downloads(Clock::duration lapse);
  // Removes the owned files of the offers still open.
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // A new offer of `file`, saved by the browser as `file_name`; with
  // `remove_after` the offer owns the file. Gives its id (128 random bits).
  std::string offer(const std::filesystem::path& file, std::string_view file_name,
                    bool remove_after);

  // One transfer of an open offer: the file opened for reading (the caller
  // closes `fd`) and its size. None when the id names no open offer or the
  // file cannot be read.
  struct Transfer {
    int fd = -1;
    std::uint64_t size = 0;
    std::string file_name;
  };
  std::optional<Transfer> begin(std::string_view id);
  // A transfer of `id` has ended; when it delivered the whole file the offer
  // is spent (its file removed when owned). Later ends change nothing.
  void end(std::string_view id, bool whole);

  // Drops the offers that have lapsed, removing their owned files.
  void sweep();
  // Drops every offer, removing the owned files (the host is ending).
  void drop_all();

  // Open offers (tests).
  std::size_t open() const;

 private:
  struct Offer {
    std::filesystem::path file;
    std::string file_name;
    bool remove_after = false;
    Clock::time_point lapses;
  };
  void drop_lapsed();  // Requires mu_

  const Clock::duration lapse_;
  mutable std::mutex mu_;
  std::map<std::string, Offer, std::less<>> offers_;  // Guarded by mu_
};

// "attachment; filename=\"{ASCII stand-in}\"; filename*=UTF-8''{name}", the
// stand-in for browsers that read only the first form.
std::string content_disposition(std::string_view file_name);

}  // namespace shell::web
