// The start-up full-text preload: when the user switched it on, the full
// texts of the newest unread articles, fetched one after another once per
// start. Any thread but the event loop; preload_unread blocks for its
// requests.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

#include "core/error/error.h"
#include "core/feed/fetch.h"
#include "core/json/record.h"
#include "core/store/pool.h"

namespace preload {

// The payload of "preload:done".
struct PreloadProgress {
  std::uint64_t total = 0;       // candidates selected
  std::uint64_t downloaded = 0;  // fetched and stored by this run
  std::uint64_t cached = 0;      // already tried before their turn
  std::uint64_t failed = 0;      // tried in this run and failed
  bool operator==(const PreloadProgress&) const = default;
};

// Zeros unless `startup_preload_enabled` is exactly "1". Otherwise the
// `startup_preload_count` newest unread articles (announcement and e-book
// feeds left out, undated last, then by id descending), each re-checked
// before its turn: the switch read again (off stops the run with the counts
// so far), the article reloaded (gone or read: counted in total only;
// already tried: cached), else fetched. A failed fetch gets its tried mark
// taken back so a later attempt may try again. Fails with Db on any store
// failure; articles fetched before keep their full text.
Result<PreloadProgress> preload_unread(const store::Pool& pool,
                                       const feed::fetch::SharedHttpClient& client);

}  // namespace preload

template <>
struct json::Record<preload::PreloadProgress> {
  using P = preload::PreloadProgress;
  static constexpr std::string_view name = "PreloadProgress";
  static constexpr auto members =
      std::make_tuple(json::required("total", &P::total), json::required("downloaded", &P::downloaded),
                      json::required("cached", &P::cached), json::required("failed", &P::failed));
};
