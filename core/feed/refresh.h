// The refresh of one local feed end to end: conditional fetch (or discovery
// behind a web page), the row's address, title, site and icon upkeep, the new
// articles with their rules and full texts, and the success or failure record
// that drives the due rule. Any thread but the event loop; refresh_feed
// blocks for its requests and statements. Refreshes of the same feed may run
// at once: the store's uniqueness keeps each article single.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "core/error/error.h"
#include "core/feed/discovery.h"
#include "core/feed/fetch.h"
#include "core/json/record.h"
#include "core/store/feeds.h"
#include "core/store/pool.h"

namespace feed::refresh {

// The result of one feed refresh; refresh_feed gives the first two, its
// callers make Failed from an error's user text.
struct NotModified {
  bool operator==(const NotModified&) const = default;
};
struct Fetched {
  std::uint64_t new_articles = 0;
  bool operator==(const Fetched&) const = default;
};
struct Failed {
  std::string error;
  bool operator==(const Failed&) const = default;
};
using RefreshOutcome = std::variant<NotModified, Fetched, Failed>;

// The outcome a pass or command reports for a refresh result.
RefreshOutcome outcome_of(const Result<RefreshOutcome>& result);

// What one icon search starts from, read off the fetched document.
struct IconSearch {
  std::int64_t feed_id = 0;
  std::string feed_url;  // keys the back-off record
  // The feed's own image as written, else the site link, else the address fetched.
  std::optional<std::string> image;
  std::string page;
  // The back-off the search found run out, if there was one.
  std::optional<store::feeds::IconRetry> retry;
};

struct Options {
  // All of a discovery behind a web page.
  std::chrono::steady_clock::duration discovery_deadline = discovery::kDeadline;
  // When set, a due icon search is handed here and the refresh goes on at once, so that no
  // refresh waits on an icon's requests (a lost resolver answer costs seconds).
  std::function<void(IconSearch)> defer_icon_search;
};

// Refreshes `feed`, a snapshot the caller read (never reloaded). Steps and
// their writes, in order:
//   fetch error                     -> failure record, that error
//   304                             -> success record keeping the validators
//   address taken (FeedExists, Db)  -> failure record, that error
//   title/site, icon, articles, rules -> Db returned at once, no record
//   otherwise full texts (parse_mode "fulltext", new articles only), then the
//   success record with the document's validators -> Fetched{new count}.
// A failing failure record returns its own Db error instead. Writes made
// before a later step fails stay.
Result<RefreshOutcome> refresh_feed(const store::Pool& pool, const fetch::SharedHttpClient& client,
                                    const store::Feed& feed, const Options& options = {});

// The address, title and icon steps, for the refresh and its tests.
// Address: nothing for system and account feeds or when both addresses equal
// the stored one; else store::feeds::update_feed_url.
Result<void> maybe_update_address(const store::Pool& pool, const store::Feed& feed,
                                  const discovery::FetchedFeed& fetched);
// Title and site: nothing for an empty document title; both written when
// either differs.
Result<void> maybe_update_title(const store::Pool& pool, const store::Feed& feed,
                                const discovery::FetchedFeed& fetched);
// Icon, only while the feed has none and its back-off (store::feeds::IconRetry)
// has run out: the feed image (absolute URLs only), else the site page's icon
// or favicon. Network trouble only means no icon. A search that finds none
// puts the next one off by icon_retry_delay(misses in a row); one that finds
// an icon clears the back-off.
inline constexpr std::int64_t kIconRetryFirstSeconds = 3600;
inline constexpr std::int64_t kIconRetryMaxSeconds = 7 * 86400;
// One hour after the first miss, doubling with each further one, at most a week.
std::int64_t icon_retry_delay(std::int64_t misses);
// The search runs now, or goes to `defer` when one is given.
Result<void> maybe_find_icon(const store::Pool& pool, const fetch::SharedHttpClient& client,
                             const store::Feed& feed, const discovery::FetchedFeed& fetched,
                             const std::function<void(IconSearch)>& defer = {});
// One icon search, run now: stores the icon found (and ends the back-off), or puts the next
// search off. Gives the icon stored, or none. A search that `cancelled` ends writes nothing.
// Fails with Db.
Result<std::optional<std::string>> run_icon_search(const store::Pool& pool,
                                                   const fetch::SharedHttpClient& client,
                                                   const IconSearch& search,
                                                   const std::function<bool()>& cancelled = {});

}  // namespace feed::refresh

template <>
struct json::Record<feed::refresh::NotModified> {
  static constexpr std::string_view name = "NotModified";
  static constexpr auto members = std::make_tuple();
};
template <>
struct json::Record<feed::refresh::Fetched> {
  static constexpr std::string_view name = "Fetched";
  static constexpr auto members =
      std::make_tuple(json::required("new_articles", &feed::refresh::Fetched::new_articles));
};
template <>
struct json::Record<feed::refresh::Failed> {
  static constexpr std::string_view name = "Failed";
  static constexpr auto members =
      std::make_tuple(json::required("error", &feed::refresh::Failed::error));
};
template <>
struct json::Record<feed::refresh::RefreshOutcome> {
  static constexpr std::string_view name = "RefreshOutcome";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> variants = {"not_modified", "fetched", "failed"};
};
